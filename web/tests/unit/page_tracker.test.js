import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { makeBridge } from '../fixtures/bridge.js'

// A stand-in IntersectionObserver: records what it observes; tests fire
// entries by hand.
class FakeIntersectionObserver {
  static instances = []
  constructor(callback, options) {
    this.callback = callback
    this.options = options
    this.observed = new Set()
    FakeIntersectionObserver.instances.push(this)
  }
  observe(el) {
    this.observed.add(el)
  }
  unobserve(el) {
    this.observed.delete(el)
  }
  disconnect() {
    this.observed.clear()
  }
  fire(...entries) {
    this.callback(
      entries.map(([target, isIntersecting = true]) => ({ target, isIntersecting })),
      this,
    )
  }
}

function sized(el, w = 100, h = 20) {
  Object.defineProperty(el, 'offsetWidth', { configurable: true, get: () => w })
  Object.defineProperty(el, 'offsetHeight', { configurable: true, get: () => h })
  return el
}

function html(markup) {
  document.body.innerHTML = markup
}

let bridge
let answer
// Listeners and observers of earlier page loads, undone after each test since
// every load in this file shares one document.
let undo = []

// Loads the tracker module afresh, as a new page load does.
async function loadTracker() {
  vi.resetModules()
  return import('../../src/page_tracker.js')
}

function reports() {
  return bridge.invoked('vessa_report').map((c) => c.args.data)
}

// Lets queued promise callbacks and MutationObserver records run.
async function flush() {
  await flushPromises()
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
  answer = () => Promise.resolve('埋点上报成功')
  bridge = makeBridge({ otherwise: (cmd, args) => answer(cmd, args) })
  window.__KERNO__ = bridge
  FakeIntersectionObserver.instances = []
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver)
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  document.body.innerHTML = ''
  for (const target of [document, window]) {
    const add = target.addEventListener.bind(target)
    vi.spyOn(target, 'addEventListener').mockImplementation((type, fn, opts) => {
      undo.push(() => target.removeEventListener(type, fn, opts))
      return add(type, fn, opts)
    })
  }
  const RealMutationObserver = globalThis.MutationObserver
  vi.stubGlobal(
    'MutationObserver',
    class extends RealMutationObserver {
      constructor(cb) {
        super(cb)
        undo.push(() => this.disconnect())
      }
    },
  )
})

afterEach(() => {
  for (const u of undo) u()
  undo = []
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  delete window.__KERNO__
})

describe('page_tracker clicks', () => {
  it('reports the nearest marked ancestor with the record in its fixed key order', async () => {
    html(`<div clstag="tvdingpan1|outer">
            <div clstag="tvdingpan1|messageRemind_more" data-vessa-spj='{"contentType":"news","contentId":"7"}'>
              <span><b id="t">更多</b></span>
            </div>
          </div>`)
    await loadTracker()
    document.getElementById('t').click()
    await flush()
    expect(reports()).toEqual([
      {
        app: 'gold_app',
        platform: 'pc',
        timestamp: 0,
        clstag: 'tvdingpan1|messageRemind_more',
        spj: '{"contentType":"news","contentId":"7"}',
        ext: '{}',
        event_type: 'click',
      },
    ])
    expect(Object.keys(reports()[0])).toEqual(['app', 'platform', 'timestamp', 'clstag', 'spj', 'ext', 'event_type'])
    expect(console.log).toHaveBeenCalledWith('点击埋点上报:', 'tvdingpan1|messageRemind_more', { contentType: 'news', contentId: '7' }, {})
  })

  it('the marked element itself counts as its nearest marked ancestor', async () => {
    html(`<button id="b" clstag="tvdingpan1|PC_monitorComponent_toolbar" data-vessa-spj='{"buttonName":"home"}' data-vessa-ext='{"k":[1,2]}'>x</button>`)
    await loadTracker()
    document.getElementById('b').click()
    expect(reports().map((r) => [r.clstag, r.spj, r.ext])).toEqual([
      ['tvdingpan1|PC_monitorComponent_toolbar', '{"buttonName":"home"}', '{"k":[1,2]}'],
    ])
  })

  it('sends nothing for a click outside every marked element', async () => {
    html(`<div clstag="tvdingpan1|a"></div><p id="free"><span id="inner">x</span></p>`)
    await loadTracker()
    document.getElementById('inner').click()
    document.body.click()
    expect(reports()).toEqual([])
  })

  it('reports an empty clstag unchanged on click', async () => {
    html(`<div id="e" clstag=""></div>`)
    await loadTracker()
    document.getElementById('e').click()
    expect(reports().map((r) => r.clstag)).toEqual([''])
  })

  it.each([
    ['absent', null, '{}', false],
    ['empty', '', '{}', false],
    ['not JSON', '{nope', '{}', true],
    ['a JSON array', '[1,"a"]', '[1,"a"]', false],
  ])('data-vessa-spj %s', async (_name, value, expected, warns) => {
    html(`<div id="x" clstag="tvdingpan1|c"></div>`)
    if (value !== null) document.getElementById('x').setAttribute('data-vessa-spj', value)
    await loadTracker()
    document.getElementById('x').click()
    expect(reports().map((r) => r.spj)).toEqual([expected])
    const warned = console.warn.mock.calls.some((c) => c[0] === '解析data-vessa-spj失败:')
    expect(warned).toBe(warns)
  })

  it('a second init adds no second click listener', async () => {
    html(`<div id="x" clstag="tvdingpan1|c"></div>`)
    const { pageTracker } = await loadTracker()
    pageTracker.init()
    document.getElementById('x').click()
    expect(reports()).toHaveLength(1)
  })

  it('report resolves to the command answer, or to false with the error logged', async () => {
    const { pageTracker } = await loadTracker()
    await expect(pageTracker.report('click', { clstag: 'a|b', spj: '{}', ext: '{}' })).resolves.toBe('埋点上报成功')
    answer = () => Promise.reject('找不到main窗口')
    await expect(pageTracker.report('click', { clstag: 'a|b', spj: '{}', ext: '{}' })).resolves.toBe(false)
    expect(console.error).toHaveBeenCalledWith('埋点上报失败:', '找不到main窗口')
  })

  it('without a bridge a report resolves to false', async () => {
    const { pageTracker } = await loadTracker()
    delete window.__KERNO__
    await expect(pageTracker.report('exposure', { clstag: 'a|b', spj: '{}', ext: '{}' })).resolves.toBe(false)
  })
})

describe('page_tracker exposures', () => {
  it('starts 3000 ms after init, with threshold 0.5, observing only sized marked elements', async () => {
    html(`<div id="a" clstag="tvdingpan1|a"></div><div id="hidden" clstag="tvdingpan1|h"></div><div id="plain"></div>`)
    sized(document.getElementById('a'))
    sized(document.getElementById('plain'))
    await loadTracker()
    expect(console.log).toHaveBeenCalledWith('埋点系统初始化完成')

    vi.advanceTimersByTime(2999)
    expect(FakeIntersectionObserver.instances).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(FakeIntersectionObserver.instances).toHaveLength(1)
    const io = FakeIntersectionObserver.instances[0]
    expect(io.options).toEqual({ threshold: 0.5, rootMargin: '0px' })
    expect([...io.observed].map((e) => e.id)).toEqual(['a'])
    expect(console.log).toHaveBeenCalledWith('曝光埋点初始化完成（延迟加载）')
  })

  it('reports each element once per page life, however often it comes into view', async () => {
    html(`<div id="a" clstag="tvdingpan1|fortunePCFundScreenSaverLeftOne" data-vessa-spj='{"productName":"黄金","productId":"1"}'></div>`)
    const a = sized(document.getElementById('a'))
    await loadTracker()
    vi.advanceTimersByTime(3000)
    const io = FakeIntersectionObserver.instances[0]
    io.fire([a, false])
    expect(reports()).toEqual([])
    io.fire([a, true])
    io.fire([a, false])
    io.fire([a, true], [a, true])
    expect(reports()).toEqual([
      {
        app: 'gold_app',
        platform: 'pc',
        timestamp: 0,
        clstag: 'tvdingpan1|fortunePCFundScreenSaverLeftOne',
        spj: '{"productName":"黄金","productId":"1"}',
        ext: '{}',
        event_type: 'exposure',
      },
    ])
    // The element stays observed after its report.
    expect(io.observed.has(a)).toBe(true)

    // A reload starts from nothing: the same element is reported once more.
    await loadTracker()
    vi.advanceTimersByTime(3000)
    FakeIntersectionObserver.instances[1].fire([a, true])
    expect(reports()).toHaveLength(2)
  })

  it('never reports an element with an empty clstag, and does not mark it', async () => {
    html(`<div id="e" clstag=""></div>`)
    const e = sized(document.getElementById('e'))
    await loadTracker()
    vi.advanceTimersByTime(3000)
    const io = FakeIntersectionObserver.instances[0]
    io.fire([e, true])
    expect(reports()).toEqual([])
    // Not marked: once it carries an id it is reported.
    e.setAttribute('clstag', 'tvdingpan1|late')
    io.fire([e, true])
    expect(reports().map((r) => r.clstag)).toEqual(['tvdingpan1|late'])
  })

  it('rescans 300 ms after each batch of DOM additions, and not otherwise', async () => {
    html(`<div id="root"></div>`)
    await loadTracker()
    vi.advanceTimersByTime(3000)
    const io = FakeIntersectionObserver.instances[0]
    const scan = vi.spyOn(io, 'observe')

    // Shown after the first scan, with no DOM addition: never observed.
    const late = document.createElement('div')
    late.setAttribute('clstag', 'tvdingpan1|late')
    document.getElementById('root').append(late)
    await flush()
    vi.advanceTimersByTime(1000)
    expect(io.observed.has(late)).toBe(false) // no size yet at that rescan

    sized(late)
    document.getElementById('root').setAttribute('class', 'changed') // not a child-list change
    await flush()
    vi.advanceTimersByTime(1000)
    expect(io.observed.has(late)).toBe(false)

    const added = sized(document.createElement('div'))
    added.setAttribute('clstag', 'tvdingpan1|added')
    document.getElementById('root').append(added)
    await flush()
    vi.advanceTimersByTime(299)
    expect(io.observed.has(added)).toBe(false)
    vi.advanceTimersByTime(1)
    expect(io.observed.has(added)).toBe(true)
    expect(io.observed.has(late)).toBe(true)

    // Removals alone schedule no scan; two addition batches schedule two.
    scan.mockClear()
    added.remove()
    await flush()
    vi.advanceTimersByTime(1000)
    expect(scan).not.toHaveBeenCalled()
    document.getElementById('root').append(document.createElement('i'))
    await flush()
    vi.advanceTimersByTime(100)
    document.getElementById('root').append(document.createElement('i'))
    await flush()
    vi.advanceTimersByTime(200)
    expect(scan).toHaveBeenCalledTimes(1) // first batch's scan: late is sized
    vi.advanceTimersByTime(100)
    expect(scan).toHaveBeenCalledTimes(2)
  })

  it('without IntersectionObserver warns and still reports clicks', async () => {
    vi.stubGlobal('IntersectionObserver', undefined)
    html(`<div id="x" clstag="tvdingpan1|messageRemind_content"></div>`)
    sized(document.getElementById('x'))
    await loadTracker()
    vi.advanceTimersByTime(3000)
    expect(console.warn).toHaveBeenCalledWith('当前浏览器不支持IntersectionObserver，曝光统计将无法使用')
    document.getElementById('x').click()
    expect(reports().map((r) => r.event_type)).toEqual(['click'])
  })
})

describe('page_tracker start', () => {
  it('waits for DOMContentLoaded while the document is loading, then logs the page view on load', async () => {
    const ready = vi.spyOn(document, 'readyState', 'get').mockReturnValue('loading')
    document.title = '桌面行情'
    await loadTracker()
    expect(console.log).not.toHaveBeenCalledWith('埋点系统初始化完成')
    document.dispatchEvent(new Event('DOMContentLoaded'))
    expect(console.log).toHaveBeenCalledWith('埋点系统初始化完成')
    expect(console.log).not.toHaveBeenCalledWith('pageView', expect.anything())
    ready.mockReturnValue('complete')
    window.dispatchEvent(new Event('load'))
    expect(console.log).toHaveBeenCalledWith('pageView', { title: '桌面行情', path: window.location.pathname })
    expect(bridge.invoked()).toEqual([]) // page views are only logged
  })
})
