import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount as mountComponent } from '@vue/test-utils'
import { nextTick } from 'vue'
import Updater from '../../src/pages/Updater.vue'
import { UPDATE_NOTES_URL } from '../../src/settings.js'
import { checkForUpdate, downloadingPercent, installUpdate, percentOf, updateTitle } from '../../src/updater.js'
import { makeBridge as makeShellBridge } from '../fixtures/bridge.js'

// The shell's bridge; `onEmit` may answer an emit at once, inside the call.
function makeBridge({ answers = {}, onEmit } = {}) {
  return makeShellBridge({
    answers,
    onPost: ({ cmd, args }, bridge) => cmd === 'plugin:event|emit' && onEmit?.(args.event, bridge),
  })
}

const flush = async () => {
  await flushPromises()
  await nextTick()
}

describe('asking the shell', () => {
  afterEach(() => {
    delete window.__KERNO__
  })

  it.each([
    ['an offer', 'kerno://update-available', { version: '1.0.30', date: 'Unknown date', notes: '' }, 'resolves', { version: '1.0.30', date: 'Unknown date', notes: '' }],
    ['up to date', 'kerno://update-status', { status: 'UPTODATE' }, 'resolves', null],
    ['an error', 'kerno://update-status', { status: 'ERROR', error: 'offline' }, 'rejects', 'offline'],
  ])('check with %s answered inside the emit', async (_, event, payload, outcome, value) => {
    const bridge = makeBridge({ onEmit: (e, b) => e === 'kerno://update' && b.deliver(event, payload) })
    window.__KERNO__ = bridge
    const p = checkForUpdate()
    if (outcome === 'resolves') await expect(p).resolves.toEqual(value)
    else await expect(p).rejects.toEqual(value)
    expect(bridge.emitted()).toEqual(['kerno://update'])
    expect(bridge.listeners.size).toBe(0)
  })

  it('install waits past PENDING and DOWNLOADING for DONE, or rejects on ERROR', async () => {
    for (const [last, outcome] of [
      [{ status: 'DONE' }, 'resolves'],
      [{ status: 'ERROR', error: 'installer exited with status 3' }, 'rejects'],
    ]) {
      const bridge = makeBridge()
      window.__KERNO__ = bridge
      let settled = false
      const p = installUpdate().finally(() => (settled = true))
      bridge.deliver('kerno://update-status', { status: 'PENDING' })
      bridge.deliver('kerno://update-status', { status: 'DOWNLOADING', data: { transferred: 1, total: 2 } })
      await flush()
      expect(settled).toBe(false)
      bridge.deliver('kerno://update-status', last)
      if (outcome === 'resolves') await expect(p).resolves.toBeNull()
      else await expect(p).rejects.toBe('installer exited with status 3')
      expect(bridge.emitted()).toEqual(['kerno://update-install'])
      expect(bridge.listeners.size).toBe(0)
    }
  })
})

describe('progress and title', () => {
  it.each([
    ['cumulative transferred of total', { transferred: 400000, total: 1000000 }, 40],
    // The per-chunk length is not the progress: the cumulative count is.
    ['a chunk length beside the cumulative count', { chunkLength: 600000, transferred: 1000000, total: 1000000 }, 100],
    ['content length as the total', { transferred: 250, contentLength: 1000 }, 25],
    ['past the total', { transferred: 1200, total: 1000 }, 100],
    ['no total', { transferred: 1200 }, null],
    ['no data', undefined, null],
  ])('DOWNLOADING with %s', (_, data, expected) => {
    expect(downloadingPercent({ status: 'DOWNLOADING', data })).toBe(expected)
  })

  it('clamps and refuses a missing total', () => {
    expect(percentOf(400000, 1000000)).toBe(40)
    expect(percentOf(-5, 10)).toBe(0)
    expect(percentOf(5, 0)).toBeNull()
    expect(percentOf(5, 'x')).toBeNull()
  })

  it.each([
    [null, 'Marovia客户端更新'],
    [{ version: '1.0.30' }, 'Marovia客户端V1.0.30更新'],
    [{ version: '1.0.30', name: 'Marovia Pro' }, 'Marovia ProV1.0.30更新'],
    [{ version: '1.0.30', name: '' }, 'Marovia客户端V1.0.30更新'],
  ])('title of %j', (manifest, title) => {
    expect(updateTitle(manifest)).toBe(title)
  })
})

describe('the update page', () => {
  let bridge
  let host
  let app

  const mount = () => {
    host = document.createElement('div')
    document.body.append(host)
    app = mountComponent(Updater, { attachTo: host })
  }
  const text = (sel) => host.querySelector(sel)?.textContent
  const button = () => host.querySelector('button.install')
  const bar = () => host.querySelector('.bar')

  beforeEach(() => {
    bridge = makeBridge({
      answers: { 'plugin:app|version': '1.0.29', 'plugin:process|relaunch': null, 'plugin:window|close': null },
    })
    window.__KERNO__ = bridge
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => ({
        ok: true,
        json: async () => ({ updateList: [{ updateContent: '<img src=x onerror="window.__pwned=1">修复' }, { updateContent: '第二行\n换行' }] }),
      })),
    )
  })
  afterEach(() => {
    app?.unmount()
    host?.remove()
    vi.unstubAllGlobals()
    delete window.__KERNO__
    delete window.__pwned
  })

  it('loads, shows the offer with its notes as text, and installs then relaunches', async () => {
    mount()
    await flush()
    // Loading: an empty heading and nothing more.
    expect(text('h1')).toBe('')
    expect(button()).toBeNull()
    expect(bridge.invoked('plugin:app|version')).toHaveLength(1)
    expect(fetch).toHaveBeenCalledWith(UPDATE_NOTES_URL)
    expect(bridge.emitted()).toEqual(['kerno://update'])

    bridge.deliver('kerno://update-available', { version: '1.0.30', date: 'Unknown date', notes: '' })
    await flush()
    expect(text('h1')).toBe('Marovia客户端V1.0.30更新')
    const lines = [...host.querySelectorAll('.notes > div')].map((d) => d.textContent)
    expect(lines).toEqual(['更新内容：', '<img src=x onerror="window.__pwned=1">修复', '第二行\n换行'])
    expect(host.querySelector('.notes img')).toBeNull()
    expect(button().disabled).toBe(false)

    button().click()
    await flush()
    expect(bridge.emitted()).toEqual(['kerno://update', 'kerno://update-install'])
    expect(button()).toBeNull()
    bridge.deliver('kerno://update-status', { status: 'DOWNLOADING', data: { transferred: 400000, total: 1000000 } })
    await flush()
    expect(bar().style.width).toBe('40.00%')
    bridge.deliver('updater-progress', { downloaded: 999999, total: 1000000, percent: 99.9999 })
    await flush()
    expect(bar().style.width).toBe('100.00%')
    expect(bridge.invoked('plugin:process|relaunch')).toHaveLength(0)
    bridge.deliver('kerno://update-status', { status: 'DONE' })
    await flush()
    expect(bridge.invoked('plugin:process|relaunch')).toHaveLength(1)
  })

  it('up to date: the button stays disabled and a click does nothing', async () => {
    mount()
    bridge.deliver('kerno://update-status', { status: 'UPTODATE' })
    await flush()
    expect(text('h1')).toBe('Marovia客户端更新')
    expect(button().disabled).toBe(true)
    button().click()
    await flush()
    expect(bridge.emitted()).toEqual(['kerno://update'])
  })

  it('an install error brings the button back; close closes the window; unmount stops listening', async () => {
    mount()
    bridge.deliver('kerno://update-available', { version: '1.0.30', name: 'Marovia Pro', date: 'd', notes: '' })
    await flush()
    expect(text('h1')).toBe('Marovia ProV1.0.30更新')
    button().click()
    await flush()
    bridge.deliver('updater-progress', { downloaded: 400000, total: 1000000, percent: 40 })
    await flush()
    expect(bar().style.width).toBe('40.00%')
    bridge.deliver('kerno://update-status', { status: 'ERROR', error: 'signature verification failed' })
    await flush()
    expect(bar()).toBeNull()
    expect(button().disabled).toBe(false)
    expect(bridge.invoked('plugin:process|relaunch')).toHaveLength(0)

    host.querySelector('img.close').click()
    await flush()
    expect(bridge.invoked('plugin:window|close')).toHaveLength(1)

    expect(bridge.listeners.size).toBe(2)
    app.unmount()
    app = null
    expect(bridge.listeners.size).toBe(0)
  })

  it('a failed notes fetch leaves the notes empty', async () => {
    for (const failure of [
      async () => ({ ok: false, json: async () => ({ updateList: [{ updateContent: 'x' }] }) }),
      async () => ({ ok: true, json: async () => { throw new SyntaxError('not JSON') } }),
      async () => { throw new TypeError('offline') },
      async () => ({ ok: true, json: async () => ({ other: 1 }) }),
    ]) {
      fetch.mockImplementation(failure)
      mount()
      bridge.deliver('kerno://update-status', { status: 'UPTODATE' })
      await flush()
      expect([...host.querySelectorAll('.notes > div')].map((d) => d.textContent)).toEqual(['更新内容：'])
      app.unmount()
      host.remove()
      app = null
    }
  })
})
