import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { h, nextTick } from 'vue'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import Notification from '../../src/pages/Notification.vue'
import LocalNotification from '../../src/pages/LocalNotification.vue'
import { makeBridge } from '../fixtures/bridge.js'

let mounted = []

async function mountCard(path, answers) {
  // The card pages' other commands answer null.
  const bridge = makeBridge({ answers, otherwise: () => null })
  window.__KERNO__ = bridge
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/notification', component: Notification },
      { path: '/local_notification', component: LocalNotification },
    ],
  })
  router.push(path)
  await router.isReady()
  const el = document.createElement('div')
  document.body.appendChild(el)
  const wrapper = mount({ render: () => h(RouterView) }, { global: { plugins: [router] }, attachTo: el })
  const card = { wrapper, router, el, bridge, text: (sel) => el.querySelector(sel)?.textContent.trim() }
  card.closes = () => bridge.invoked('close_notification_window')
  card.unmount = () => {
    wrapper.unmount()
    el.remove()
    mounted = mounted.filter((c) => c !== card)
  }
  mounted.push(card)
  return card
}

// Lets the promises a step started settle, with the timers standing still.
async function flush() {
  await flushPromises()
  await nextTick()
}

async function advance(ms) {
  await vi.advanceTimersByTimeAsync(ms)
  await flush()
}

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  for (const c of [...mounted]) c.unmount()
  vi.useRealTimers()
  vi.restoreAllMocks()
  delete window.__KERNO__
})

describe('notification card', () => {
  it('shows its defaults until it has read the query, then the card', async () => {
    // The texts the page first rendered, as the query replaced them.
    const before = []
    const watcher = new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'characterData') before.push(r.oldValue.trim())
        for (const n of r.removedNodes ?? []) before.push(n.textContent.trim())
      }
    })
    watcher.observe(document.body, { subtree: true, childList: true, characterData: true, characterDataOldValue: true })
    const card = await mountCard('/notification?title=%E9%87%91%20%E4%BB%B7&body=b%27s&type=k&contentId=9')
    await nextTick()
    await flush()
    watcher.disconnect()
    expect(before).toEqual(expect.arrayContaining(['通知', '您有一条新的消息']))
    expect(card.text('.title')).toBe('金 价')
    expect(card.text('.body')).toBe("b's")
    expect(card.el.querySelector('.card-icon')).toBeNull()
    const spj = card.el.querySelector('.body').getAttribute('data-vessa-spj')
    expect(JSON.parse(spj)).toEqual({ contentType: 'k', contentId: '9' })
  })

  it.each([
    ['absent', '', 5000],
    ['empty', '&duration=', 5000],
    ['given', '&duration=1200', 1200],
    ['0', '&duration=0', null],
    ['not a number', '&duration=abc', null],
    ['beyond the longest timer', '&duration=2147483648', 2147483647],
  ])('closes by time when the duration is %s', async (_, query, closesAt) => {
    const card = await mountCard(`/notification?title=t${query}`)
    await advance(closesAt === null ? 1e7 : closesAt - 1)
    expect(card.el.querySelector('.closing')).toBeNull()
    if (closesAt === null) return
    await advance(1)
    expect(card.el.querySelector('.closing')).not.toBeNull()
    await advance(219)
    expect(card.closes()).toEqual([])
    await advance(1)
    expect(card.closes()).toEqual([{ cmd: 'close_notification_window', args: { deactivate: false } }])
  })

  it('pauses while the pointer is on it and gets its full duration back when it leaves', async () => {
    const card = await mountCard('/notification?title=t&duration=1000')
    const root = card.el.querySelector('[data-card]')
    await advance(900)
    root.dispatchEvent(new Event('mouseenter'))
    await advance(5000)
    root.dispatchEvent(new Event('mouseleave'))
    await advance(999)
    expect(card.el.querySelector('.closing')).toBeNull()
    await advance(1)
    expect(card.el.querySelector('.closing')).not.toBeNull()
  })

  it('asks once to be closed, whatever asks how often', async () => {
    const card = await mountCard('/notification?title=t&duration=1000')
    card.el.querySelector('.icon-button.close').click()
    card.el.querySelector('.icon-button.close').click()
    await advance(1000) // the timer is stopped by the first close
    card.bridge.deliver('notify:clear', null)
    await advance(1000)
    expect(card.closes()).toEqual([{ cmd: 'close_notification_window', args: { deactivate: true } }])
  })

  it('closes on either card event, whatever the payload', async () => {
    for (const [event, payload] of [
      ['notify:hide', 'some other id'],
      ['notify:clear', null],
    ]) {
      const card = await mountCard('/notification?title=t&duration=0')
      card.bridge.deliver(event, payload)
      await advance(220)
      expect(card.closes()).toHaveLength(1)
      card.unmount()
    }
  })

  it('hides its content when the close fails', async () => {
    const card = await mountCard('/notification?title=t', { close_notification_window: new Error('隐藏窗口失败: x') })
    card.el.querySelector('.icon-button.close').click()
    await advance(220)
    expect(card.el.querySelector('.content')).toBeNull()
  })

  it('a title click goes to the main page first and then closes', async () => {
    let answer
    const card = await mountCard('/notification?title=t&duration=0', {
      navigate_to_tab_on_main: () => new Promise((_, reject) => (answer = reject)),
    })
    await nextTick()
    card.el.querySelector('.title').click()
    await advance(1000)
    expect(card.el.querySelector('.closing')).toBeNull()
    answer('未找到主窗口') // a failure is ignored
    await advance(220)
    expect(card.bridge.invoked().map((i) => i.cmd)).toEqual(['navigate_to_tab_on_main', 'close_notification_window'])
    expect(card.closes()[0].args).toEqual({ deactivate: false })
  })

  it('stops everything when it goes away', async () => {
    const removed = vi.spyOn(document, 'removeEventListener')
    const card = await mountCard('/notification?title=t&duration=1000')
    card.el.querySelector('.icon-button.more').click()
    await nextTick()
    expect(card.bridge.listeners.size).toBe(2)
    const { bridge } = card
    card.unmount()
    expect(bridge.listeners.size).toBe(0)
    expect(removed.mock.calls.some(([type, , capture]) => type === 'mousedown' && capture === true)).toBe(true)
    await advance(10000)
    expect(bridge.invoked()).toEqual([])
  })

  it('a pending close does not run after the page went away', async () => {
    const card = await mountCard('/notification?title=t')
    card.el.querySelector('.icon-button.close').click()
    const { bridge } = card
    card.unmount()
    await advance(1000)
    expect(bridge.invoked()).toEqual([])
  })
})

describe('local card', () => {
  it('rereads the query when it changes and starts over', async () => {
    const card = await mountCard('/local_notification?title=A&body=x&btn=go&duration=1000')
    await nextTick()
    expect(card.text('.title')).toBe('A')
    expect(card.text('.action')).toBe('go')
    card.el.querySelector('.close').click()
    await advance(220)
    expect(card.closes()).toHaveLength(1)
    // A later card in the same page; a duration left out keeps the one in force.
    await card.router.push('/local_notification?title=B&body=y')
    await flush()
    expect(card.text('.title')).toBe('B')
    expect(card.el.querySelector('.action')).toBeNull()
    await advance(999)
    expect(card.closes()).toHaveLength(1)
    await advance(1 + 220)
    expect(card.closes()).toHaveLength(2)
  })

  it('shows the body up to three fifths of the screen height', async () => {
    vi.spyOn(window.screen, 'availHeight', 'get').mockReturnValue(1041)
    const card = await mountCard('/local_notification?title=t')
    await nextTick()
    expect(card.el.querySelector('.body').style.maxHeight).toBe('624px')
  })

  it('keeps 300 px when the screen height cannot be read', async () => {
    vi.spyOn(window.screen, 'availHeight', 'get').mockReturnValue(undefined)
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const card = await mountCard('/local_notification?title=t')
    await nextTick()
    expect(card.el.querySelector('.body').style.maxHeight).toBe('300px')
    expect(errors).toHaveBeenCalledWith('Get screen height failed')
  })

  it('a button click calls the main page and closes; the text keeps its lines', async () => {
    const card = await mountCard('/local_notification?title=t&body=a%0Ab&btn=%E5%8E%BB&duration=0')
    await nextTick()
    expect(card.el.querySelector('.body').textContent).toContain('a\nb')
    card.el.querySelector('.action').click()
    await advance(220)
    expect(card.bridge.invoked().map((i) => i.cmd)).toEqual(['location_click_on_main', 'close_notification_window'])
  })
})
