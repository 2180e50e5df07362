// The main-page initialization script in headless Chromium: the script text
// comes from the C++ generator (argv[2]) and is injected at document start into
// pages served on 127.0.0.1 under the portal's host names, so
// window.location.hostname is a listed, the login, or an unlisted host.
//
// The drag strip navigates to a custom scheme that no network hook sees
// reliably; the test reads the renderer's navigation requests from the
// DevTools protocol (Page.frameRequestedNavigation), which reports every
// script-initiated navigation with its target, whatever its scheme.
//
//   node init_script_chromium.mjs <marovia_print_init_script>
import { execFileSync } from 'node:child_process'
import assert from 'node:assert/strict'

import { describeInChromium, printerArgument } from '../../common/chromium_pages.mjs'

const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36'

const LOGIN = 'login.example.test'
const HELP = 'help.example.test'
const OTHER = 'other.example.test'
const printer = printerArgument('node init_script_chromium.mjs <marovia_print_init_script>')
const SCRIPT = execFileSync(printer, [LOGIN, LOGIN, HELP, 'tips.example.test'], { encoding: 'utf8' })

const BASE_CSS = 'html,body{box-sizing:border-box;}html body{padding-top:20px !important;}'
const CENTRED =
  'html{height:100%;}' +
  'body{min-height:100vh;display:flex !important;flex-direction:column !important;' +
  'justify-content:center !important;padding-bottom:25vh !important;}' +
  'html,body{overflow:hidden !important;}'
const CHECKBOX = '.policy_tip-checkbox{margin-top:3.5px !important;}'
const loginTail = (top) =>
  '#header{z-index:2147483647 !important;}' +
  `.iconapp.icon-goback{top:${top} !important;z-index:2147483647 !important;}`

// One page for every path: fixed and sticky elements at various tops, links,
// the login page's own back icon, and a record of what the page's first
// script saw.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8">
<style>#own{color:red} .bar{position:fixed;top:1px;left:0}</style>
<script>window.__early = { open: String(window.open) }</script>
</head><body>
<p>page</p>
<div id="top0" style="position:fixed;top:0;left:0;width:5px;height:5px"></div>
<div id="top2" style="position:fixed;top:2px;left:0"></div>
<div id="top10" style="position:fixed;top:10px;left:0"></div>
<div id="auto" style="position:fixed;left:0"></div>
<div id="hiddenAuto" style="position:fixed;display:none"></div>
<div id="neg" style="position:fixed;top:-5px;left:0"></div>
<div id="marked" data-qelt-traffic-bump="1" style="position:fixed;top:0;left:0"></div>
<div id="sticky" style="position:sticky;top:0"></div>
<div id="static" style="top:0"></div>
<div id="abs" style="position:absolute;top:0"></div>
<div id="cls" class="bar"></div>
<div id="late"></div>
<i id="ownBack" class="iconapp icon-goback" style="position:absolute;top:5px;left:0"></i>
<a id="blank" href="/next" target="_blank">blank</a>
<a id="self" href="/next">self</a>
<script>setTimeout(function () { document.getElementById('late').style.cssText = 'position:fixed;top:0' }, 100)</script>
</body></html>`

// Every path answers with the page.
function serve(req, res) {
  res.setHeader('content-type', 'text/html; charset=utf-8')
  res.setHeader('cache-control', 'no-store')
  res.end(PAGE)
}

const cases = []
const test = (name, fn) => cases.push({ name, fn })

const elementTop = (page, id) => page.evaluate((id) => {
  const el = document.getElementById(id)
  return {
    computed: getComputedStyle(el).top,
    inline: el.style.getPropertyValue('top'),
    priority: el.style.getPropertyPriority('top'),
    mark: el.getAttribute('data-qelt-traffic-bump'),
  }
}, id)

const spacer = (page) => page.evaluate(() => {
  const all = document.querySelectorAll('#qelt-kerno-traffic-light-spacer')
  const el = all[0]
  return el && { count: all.length, tag: el.tagName, text: el.textContent, last: document.head.lastElementChild === el }
})

// Navigations the page's scripts asked for, by target, from the DevTools protocol.
async function watchNavigations(page) {
  const requested = []
  const cdp = await page.context().newCDPSession(page)
  cdp.on('Page.frameRequestedNavigation', (e) => requested.push(e.url))
  await cdp.send('Page.enable')
  return requested
}

// Page time stands still unless the test moves it with page.clock.runFor.
async function freezeClock(page) {
  await page.clock.install({ time: 0 })
  await page.clock.pauseAt(1000)
}

// Counts windows the browser opens in the context while fn runs.
async function popupsDuring(context, fn) {
  let opened = 0
  const onPage = () => opened++
  context.on('page', onPage)
  try {
    await fn()
    await new Promise((r) => setTimeout(r, 300))
  } finally {
    context.off('page', onPage)
  }
  return opened
}

test('listed host: the top inset style, first at document start, kept last in the head', async ({ page, url }) => {
  await freezeClock(page)
  await page.goto(url(HELP, '/page'))
  assert.deepEqual(await spacer(page), { count: 1, tag: 'STYLE', text: BASE_CSS, last: true })
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).paddingTop), '20px')
  // window.open is replaced before the page's own first script runs.
  assert.doesNotMatch(await page.evaluate(() => window.__early.open), /native code/)
  // A style the page adds later is followed by the inset style again.
  await page.evaluate(() => document.head.append(Object.assign(document.createElement('style'), { id: 'later' })))
  await page.clock.runFor(100)
  assert.deepEqual(await spacer(page), { count: 1, tag: 'STYLE', text: BASE_CSS, last: true })
})

test('listed host: fixed and sticky elements at the top edge move to the inset, others stay', async ({ page, url }) => {
  await freezeClock(page)
  await page.goto(url(HELP, '/page'))
  const moved = { computed: '20px', inline: '20px', priority: 'important', mark: '1' }
  const kept = (computed) => ({ computed, inline: computed === 'auto' ? '' : null, priority: '', mark: null })
  const table = [
    ['top0', moved],
    ['top2', moved],
    ['neg', moved],
    ['sticky', moved],
    ['cls', moved], // top from a style sheet, not inline
    ['top10', { computed: '10px', inline: '10px', priority: '', mark: null }],
    ['marked', { computed: '0px', inline: '0px', priority: '', mark: '1' }],
    ['static', { computed: '0px', inline: '0px', priority: '', mark: null }],
    ['abs', { computed: '0px', inline: '0px', priority: '', mark: null }],
    ['hiddenAuto', kept('auto')],
  ]
  for (const [id, want] of table) assert.deepEqual(await elementTop(page, id), want, id)
  // A fixed element with top auto sits at its static place, below the inset.
  const auto = await elementTop(page, 'auto')
  assert.equal(auto.inline, '')
  assert.equal(auto.mark, null)
  assert.ok(parseFloat(auto.computed) > 2, auto.computed)
  // Made fixed 100 ms after ready by a style change, which the observer does
  // not see: the bump 200 ms after ready moves it.
  const notYet = { computed: '0px', inline: '0px', priority: '', mark: null }
  await page.clock.runFor(150)
  assert.deepEqual(await elementTop(page, 'late'), notYet)
  await page.clock.runFor(100)
  assert.deepEqual(await elementTop(page, 'late'), moved)
  // Elements added within 3 s: one pass 80 ms after the last batch of
  // mutations (a new batch postpones the pending pass).
  const add = (id) => page.evaluate((id) => {
    const el = document.createElement('div')
    el.id = id
    el.style.cssText = 'position:fixed;top:0'
    document.body.append(el)
  }, id)
  await add('added1')
  await page.clock.runFor(50)
  await add('added2')
  await page.clock.runFor(50)
  assert.deepEqual(await elementTop(page, 'added1'), notYet)
  await page.clock.runFor(40)
  assert.deepEqual(await elementTop(page, 'added1'), moved)
  assert.deepEqual(await elementTop(page, 'added2'), moved)
  // The marked one is still where the page put it after all passes.
  await page.clock.runFor(2500)
  assert.deepEqual(await elementTop(page, 'marked'), { computed: '0px', inline: '0px', priority: '', mark: '1' })
})

test('listed host: the back button, its look and position, and going back by click and keys', async ({ page, url }) => {
  await page.goto(url(HELP, '/page?first'))
  await page.goto(url(HELP, '/page?second'))
  const button = await page.evaluate(() => {
    const all = document.querySelectorAll('#qelt-kerno-back-btn')
    const b = all[0]
    const cs = getComputedStyle(b)
    return {
      count: all.length,
      tag: b.tagName,
      attrs: Object.fromEntries([...b.attributes].filter((a) => a.name !== 'style').map((a) => [a.name, a.value])),
      style: {
        position: cs.position, top: cs.top, left: cs.left, width: cs.width, height: cs.height,
        overflow: cs.overflow, repeat: cs.backgroundRepeat, size: cs.backgroundSize,
        zIndex: cs.zIndex, cursor: cs.cursor,
      },
      image: b.style.backgroundImage,
      parent: b.parentElement === document.body,
    }
  })
  assert.deepEqual(button.attrs, {
    id: 'qelt-kerno-back-btn',
    'data-v-36e08754': '',
    tabindex: '0',
    role: 'button',
    'aria-label': '返回',
    'data-qelt-traffic-bump': '1',
    class: 'iconapp icon-goback',
  })
  assert.deepEqual(button.style, {
    position: 'fixed', top: '30px', left: '32px', width: '24px', height: '24px',
    overflow: 'hidden', repeat: 'no-repeat', size: '100% auto', zIndex: '2147483647', cursor: 'pointer',
  })
  assert.equal(button.count, 1)
  assert.equal(button.tag, 'SPAN')
  assert.ok(button.parent)
  assert.match(button.image, /^url\("data:image\/png;base64,[A-Za-z0-9+/=]+"\)$/)
  // The icon decodes as a 48 x 48 image.
  const size = await page.evaluate(async (src) => {
    const img = new Image()
    img.src = src
    await img.decode()
    return [img.naturalWidth, img.naturalHeight]
  }, button.image.slice(5, -2))
  assert.deepEqual(size, [48, 48])

  // A click goes back and does not reach the page's own listeners.
  // (the count survives the navigation in the tab's session storage).
  await page.evaluate(() => {
    sessionStorage.bubbled = 0
    document.addEventListener('click', () => { sessionStorage.bubbled++ })
  })
  await page.click('p')
  await Promise.all([page.waitForURL(/\?first$/), page.click('#qelt-kerno-back-btn')])
  assert.equal(await page.evaluate(() => sessionStorage.bubbled), '1')
  // Enter and Space on the focused button go back too.
  for (const key of ['Enter', ' ']) {
    await page.goto(url(HELP, '/page?again'))
    await page.focus('#qelt-kerno-back-btn')
    await Promise.all([page.waitForURL(/\?first$/), page.keyboard.press(key === ' ' ? 'Space' : key)])
  }
  // Another key does nothing.
  await page.goto(url(HELP, '/page?stay'))
  await page.focus('#qelt-kerno-back-btn')
  await page.keyboard.press('a')
  await page.waitForTimeout(300)
  assert.match(page.url(), /\?stay$/)
})

test('listed host: the back button closes a window without history', async ({ page, context, url }) => {
  // A window opened by an unlisted page with the browser's own window.open
  // starts with one history entry.
  await page.goto(url(OTHER, '/page'))
  const [popup] = await Promise.all([
    context.waitForEvent('page'),
    page.evaluate((u) => { window.open(u) }, url(HELP, '/page?popup')),
  ])
  await popup.waitForLoadState()
  assert.equal(await popup.evaluate(() => history.length), 1)
  const closed = popup.waitForEvent('close', { timeout: 10000 })
  // The click may not see its own end: the window goes away under it.
  await popup.click('#qelt-kerno-back-btn').catch(() => {})
  await closed
})

test('listed host: _blank links are rewritten, window.open stays in the page', async ({ page, context, url }) => {
  await freezeClock(page)
  await page.goto(url(HELP, '/page'))
  const link = (id) => page.evaluate((id) => {
    const a = document.getElementById(id)
    return [a.getAttribute('target'), a.getAttribute('data-qelt-anchor-rewritten')]
  }, id)
  assert.deepEqual(await link('blank'), ['_self', '1'])
  assert.deepEqual(await link('self'), [null, null])
  // Added within 3 s: rewritten by the observer's pass.
  await page.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<div><a id="added" href="/next" target="_blank">x</a></div>'))
  await page.clock.runFor(100)
  assert.deepEqual(await link('added'), ['_self', '1'])

  // window.open('') returns the window and goes nowhere.
  let same
  const none = await popupsDuring(context, async () => {
    same = await page.evaluate(() => window.open('') === window && window.open() === window)
  })
  assert.equal(same, true)
  assert.equal(none, 0)
  assert.match(page.url(), /\/page$/)
  // window.open(url) replaces the current page.
  const opened = await popupsDuring(context, async () => {
    await Promise.all([page.waitForURL(/\/next\?opened$/), page.evaluate(() => { window.open('/next?opened', '_blank') })])
  })
  assert.equal(opened, 0)
})

test('listed host: after 3 s added content is left alone, but a click still keeps its link in the page', async ({ page, context, url }) => {
  await freezeClock(page)
  await page.goto(url(HELP, '/page'))
  await page.clock.runFor(3100)
  await page.evaluate(() => document.body.insertAdjacentHTML('beforeend',
    '<a id="later" href="/next?later" target="_blank" style="display:block;margin-top:100px"><b id="inner">later</b></a>' +
    '<div id="laterFixed" style="position:fixed;top:0"></div>'))
  await page.waitForTimeout(200)
  await page.clock.runFor(500)
  assert.equal(await page.evaluate(() => document.getElementById('later').getAttribute('target')), '_blank')
  assert.equal(await page.evaluate(() => document.getElementById('laterFixed').style.top), '0px')
  // The capturing listener walks up from the clicked child to the link.
  const opened = await popupsDuring(context, async () => {
    await Promise.all([page.waitForURL(/\/next\?later$/), page.click('#inner')])
  })
  assert.equal(opened, 0)
})

test('listed host: passes are idempotent', async ({ page, url }) => {
  await page.goto(url(HELP, '/page'))
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => document.body.append(document.createElement('span')))
    await page.waitForTimeout(120)
  }
  const counts = await page.evaluate(() => ['#qelt-kerno-traffic-light-spacer', '#qelt-kerno-back-btn', '#qelt-kerno-drag-region']
    .map((s) => document.querySelectorAll(s).length))
  assert.deepEqual(counts, [1, 1, 0])
})

test('login host: style per path, own back icon pinned, no back button, one drag strip', async ({ page, windowsPage: openWindowsPage, url }) => {
  const windowsPage = await openWindowsPage()
  const table = [
    // [page, path, style text, body display, back-icon top]
    [page, '/', BASE_CSS + CENTRED + CHECKBOX + loginTail('30px'), 'flex', '30px'],
    [page, '/login?x=1', BASE_CSS + CENTRED + CHECKBOX + loginTail('30px'), 'flex', '30px'],
    [page, '/h5/risk', BASE_CSS + loginTail('30px'), 'block', '30px'],
    [page, '/h5/risk/verify', BASE_CSS + loginTail('30px'), 'block', '30px'],
    [page, '/h5/riskx', BASE_CSS + CENTRED + CHECKBOX + loginTail('30px'), 'flex', '30px'],
    [page, '/a/h5/risk', BASE_CSS + CENTRED + CHECKBOX + loginTail('30px'), 'flex', '30px'],
    [windowsPage, '/', BASE_CSS + CENTRED + loginTail('10px'), 'flex', '10px'],
    [windowsPage, '/h5/risk', BASE_CSS + loginTail('10px'), 'block', '10px'],
  ]
  for (const [p, path, text, display, backTop] of table) {
    const where = `${path} (${p === windowsPage ? 'Windows' : 'Linux'})`
    await p.goto(url(LOGIN, path))
    assert.deepEqual(await spacer(p), { count: 1, tag: 'STYLE', text, last: true }, where)
    const seen = await p.evaluate(() => {
      const icon = getComputedStyle(document.getElementById('ownBack'))
      return {
        display: getComputedStyle(document.body).display,
        iconTop: icon.top,
        iconZ: icon.zIndex,
        back: document.querySelectorAll('#qelt-kerno-back-btn').length,
        strips: document.querySelectorAll('#qelt-kerno-drag-region').length,
      }
    })
    assert.deepEqual(seen, { display, iconTop: backTop, iconZ: '2147483647', back: 0, strips: 1 }, where)
  }
  // The strip itself.
  await page.goto(url(LOGIN, '/'))
  const strip = await page.evaluate(() => {
    const s = document.getElementById('qelt-kerno-drag-region')
    const cs = getComputedStyle(s)
    return {
      tag: s.tagName,
      parent: s.parentElement === document.body,
      attrs: Object.fromEntries([...s.attributes].filter((a) => a.name !== 'style').map((a) => [a.name, a.value])),
      style: {
        position: cs.position, top: cs.top, left: cs.left, right: cs.right, height: cs.height, zIndex: cs.zIndex,
        background: cs.backgroundColor, cursor: cs.cursor, userSelect: cs.userSelect, webkitUserSelect: cs.webkitUserSelect,
      },
      width: s.getBoundingClientRect().width === window.innerWidth,
    }
  })
  assert.deepEqual(strip, {
    tag: 'DIV',
    parent: true,
    attrs: { id: 'qelt-kerno-drag-region', 'aria-hidden': 'true', 'data-qelt-traffic-bump': '1' },
    style: {
      position: 'fixed', top: '0px', left: '0px', right: '0px', height: '36px', zIndex: '2147483646',
      background: 'rgba(0, 0, 0, 0)', cursor: 'default', userSelect: 'none', webkitUserSelect: 'none',
    },
    width: true,
  })
})

test('login host: a primary mouse-down on the strip asks for a drag, other buttons do nothing', async ({ page, url }) => {
  await page.goto(url(LOGIN, '/'))
  const requested = await watchNavigations(page)
  for (const button of ['right', 'middle']) {
    await page.mouse.move(200, 10)
    await page.mouse.down({ button })
    await page.mouse.up({ button })
  }
  // Below the strip: no drag.
  await page.mouse.move(200, 100)
  await page.mouse.down()
  await page.mouse.up()
  await page.waitForTimeout(300)
  assert.deepEqual(requested, [])

  const before = await page.evaluate(() => Date.now())
  await page.mouse.move(200, 10)
  await page.mouse.down()
  await page.mouse.up()
  for (let i = 0; i < 250 && requested.length === 0; i++) await page.waitForTimeout(20)
  const after = await page.evaluate(() => Date.now())
  assert.equal(requested.length, 1, String(requested))
  const m = /^myapp:\/\/startDragging\?ts=(\d+)$/.exec(requested[0])
  assert.ok(m, requested[0])
  assert.ok(Number(m[1]) >= before && Number(m[1]) <= after, `${m[1]} not in [${before}, ${after}]`)
  // The browser has no handler for the scheme: the page stays.
  await page.waitForTimeout(200)
  assert.equal(page.url(), url(LOGIN, '/'))
})

test('unlisted host: nothing changes', async ({ page, context, url }) => {
  await page.goto(url(OTHER, '/page'))
  const seen = await page.evaluate(() => ({
    ids: ['qelt-kerno-traffic-light-spacer', 'qelt-kerno-back-btn', 'qelt-kerno-drag-region']
      .map((id) => document.getElementById(id)),
    marked: document.querySelectorAll('[data-qelt-anchor-rewritten],[data-qelt-traffic-bump]:not(#marked)').length,
    open: String(window.open),
    early: window.__early.open,
    blank: document.getElementById('blank').getAttribute('target'),
    paddingTop: getComputedStyle(document.body).paddingTop,
  }))
  assert.deepEqual(seen.ids, [null, null, null])
  assert.equal(seen.marked, 0)
  assert.match(seen.open, /native code/)
  assert.match(seen.early, /native code/)
  assert.equal(seen.blank, '_blank')
  assert.equal(seen.paddingTop, '0px')
  assert.deepEqual(await elementTop(page, 'top0'), { computed: '0px', inline: '0px', priority: '', mark: null })
  // The link's click opens a new window as the page asked.
  const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#blank')])
  await popup.close()
  assert.match(page.url(), /\/page$/)
})

// Each case has its own contexts; a few run at once.
describeInChromium('init script in Chromium', {
  hosts: [LOGIN, HELP, OTHER],
  serve,
  args: ['--disable-popup-blocking'],
  concurrency: 4,
}, cases, async (c, { url, open }) => {
  const page = await open(SCRIPT)
  // The default user agent is not a Windows one; a second context has one.
  assert.doesNotMatch(await page.evaluate(() => navigator.userAgent), /windows/i)
  const windowsPage = () => open(SCRIPT, { userAgent: WINDOWS_UA })
  await c.fn({ page, windowsPage, context: page.context(), url })
})
