// A child web window's page scripts in headless Chromium: the script text
// comes from the C++ generator (argv[2]) for an openWebWindow query, and is
// injected at document start in the top frame only (as the shell injects it)
// into pages served on 127.0.0.1 under a home host, the adapter host and an
// assistant host.
//
//   node child_scripts_chromium.mjs <marovia_print_child_scripts>
import { execFileSync } from 'node:child_process'
import assert from 'node:assert/strict'

import { describeInChromium, printerArgument } from '../../common/chromium_pages.mjs'

const HOME = 'home.example.test'
const ADAPTER = 'ferrow.qelt.com' // the adapter host of the program's settings
const ASSISTANT = 'ai.qelt.com' // an assistant host of the program's settings
const printer = printerArgument('node child_scripts_chromium.mjs <marovia_print_child_scripts>')

// One page for every path: a fixed header at the top edge, one fixed lower
// down, elements for hideSelectors.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<div id="header" style="position:fixed;top:0;left:0;right:0;height:30px"></div>
<div id="lower" style="position:fixed;top:50px;left:0"></div>
<div class="ad">ad</div><div id="banner">banner</div><div class="keep">keep</div>
<p>page</p>
</body></html>`

// The adapter script, counted, and the page for every other path.
let adapterLoads = 0
function serve(req, res) {
  res.setHeader('cache-control', 'no-store')
  if (req.url.startsWith('/adapter.js')) {
    adapterLoads++
    res.setHeader('content-type', 'text/javascript')
    res.end('window.__adapterRuns = (window.__adapterRuns || 0) + 1')
    return
  }
  res.setHeader('content-type', 'text/html; charset=utf-8')
  res.end(PAGE)
}

const scriptFor = (query, adapter) => execFileSync(printer, [query, adapter], { encoding: 'utf8' })
// As the shell injects it: at document start, in the top frame only.
// WebKit runs document-start scripts once the document element exists;
// Chromium's init scripts run before it: wait for it as WebKit does.
const topFrameOnly = (script) => `if (window === window.top) {
  const run = () => (0, eval)(${JSON.stringify(script)})
  if (document.documentElement) run()
  else new MutationObserver((_, o) => { if (document.documentElement) { o.disconnect(); run() } })
    .observe(document, { childList: true })
}`

const cases = []
const test = (name, query, fn) => cases.push({ name, query, fn })
// As a page writes its query: each value percent-encoded (a space as %20).
const q = (params) => Object.entries(params).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&')

const bar = (page) =>
  page.evaluate(() => {
    const el = document.getElementById('kerno-nav-bar')
    const back = document.getElementById('nav-back')
    return el && { hidden: el.classList.contains('nav-hidden'), back: back && back.disabled }
  })
const header = (page) =>
  page.evaluate(() => {
    const el = document.getElementById('header')
    return { top: getComputedStyle(el).top, adjusted: el.dataset.kernoAdjusted, original: el.dataset.originalTop }
  })
const waitBar = (page, hidden) =>
  page.waitForFunction(
    (hidden) => {
      const el = document.getElementById('kerno-nav-bar')
      return el && el.classList.contains('nav-hidden') === hidden
    },
    hidden,
    { timeout: 5000 },
  )

test('bar: hidden at home, shown after pushState with back enabled, back goes home and hides it',
  (url) => q({ url: url(HOME, '/home'), navBar: 'true', navTitle: 'T' }),
  async ({ page, url }) => {
    // In place of the first entry: a history of one.
    await page.evaluate((u) => location.replace(u), url(HOME, '/home'))
    await page.waitForURL(url(HOME, '/home'))
    await waitBar(page, true)
    assert.deepEqual(await bar(page), { hidden: true, back: true })
    assert.equal(await page.evaluate(() => document.body.classList.contains('nav-hidden')), true)
    await page.evaluate(() => history.pushState({}, '', '/home/detail'))
    await waitBar(page, false)
    assert.deepEqual(await bar(page), { hidden: false, back: false })
    await page.click('#nav-back')
    await page.waitForFunction(() => location.pathname === '/home')
    await waitBar(page, true)
  })

test('bar: a title with markup shows literally; the bar is defined once per document',
  (url) => q({ url: url(HOME, '/home'), navBar: 'true', navTitle: '<b id="x">&amp;</b><img src=x onerror=alert(1)>' }),
  async ({ page, url }) => {
    await page.goto(url(HOME, '/home'))
    await page.waitForSelector('#kerno-nav-title', { state: 'attached' })
    assert.equal(await page.evaluate(() => document.getElementById('kerno-nav-title').textContent),
      '<b id="x">&amp;</b><img src=x onerror=alert(1)>')
    assert.equal(await page.evaluate(() => !document.getElementById('x') && !document.querySelector('#kerno-nav-bar img[src="x"]')), true)
    assert.equal(await page.evaluate(() => document.querySelectorAll('#kerno-nav-bar').length), 1)
  })

test('bar: a fixed header at the top moves below the shown bar and back when it hides again',
  (url) => q({ url: url(HOME, '/home'), navBar: 'true' }),
  async ({ page, url }) => {
    await page.goto(url(HOME, '/home'))
    await waitBar(page, true)
    assert.deepEqual(await header(page), { top: '0px', adjusted: undefined, original: undefined })
    await page.evaluate(() => history.pushState({}, '', '/elsewhere'))
    await waitBar(page, false)
    await page.waitForFunction(() => getComputedStyle(document.getElementById('header')).top === '44px')
    assert.deepEqual(await header(page), { top: '44px', adjusted: 'true', original: '0px' })
    // The lower one is not at the top edge: it stays.
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('lower')).top), '50px')
    await page.evaluate(() => history.back())
    await waitBar(page, true)
    await page.waitForFunction(() => getComputedStyle(document.getElementById('header')).top === '0px')
    assert.deepEqual(await header(page), { top: '0px', adjusted: undefined, original: undefined })
  })

test('bar: hidden on an assistant page even away from home',
  (url) => q({ url: url(HOME, '/home'), navBar: 'true' }),
  async ({ page, url }) => {
    await page.goto(url(ASSISTANT, '/setting/searchh5/pageSearchAI?q=1'))
    await waitBar(page, true)
    await page.evaluate(() => history.pushState({}, '', '/setting/searchh5/pageSearchAI?q=2'))
    // Past the bar's 100 ms update after pushState: still hidden.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)))
    assert.equal((await bar(page)).hidden, true)
  })

test('overlay: frames stack over the page, the bar shows over them, back pops them one by one',
  (url) => q({ url: url(HOME, '/home'), navBar: 'true', subpageOverlay: 'true' }),
  async ({ page, url }) => {
    await page.goto(url(HOME, '/first'))
    await page.goto(url(HOME, '/home'))
    await waitBar(page, true)
    const depth = () => page.evaluate(() => window.__qeltSubpageOverlay.depth())
    assert.equal(await depth(), 0)
    await page.evaluate(() => window.__qeltSubpageOverlay.open(''))
    assert.equal(await depth(), 0)
    await page.evaluate((u) => window.__qeltSubpageOverlay.open(u), url(HOME, '/sub1'))
    await page.evaluate((u) => window.__qeltSubpageOverlay.open(u), url(HOME, '/sub2'))
    assert.equal(await depth(), 2)
    const frames = await page.evaluate(() =>
      [...document.querySelectorAll('iframe[data-qelt-subpage-overlay]')].map((f) => ({
        index: f.getAttribute('data-qelt-subpage-overlay'),
        below: getComputedStyle(f).top === document.getElementById('kerno-nav-bar').offsetHeight + 'px',
        z: getComputedStyle(f).zIndex,
      })))
    assert.deepEqual(frames, [
      { index: '0', below: true, z: '2147483646' },
      { index: '1', below: true, z: '2147483646' },
    ])
    await waitBar(page, false)
    await page.click('#nav-back')
    assert.equal(await depth(), 1)
    await page.click('#nav-back')
    assert.equal(await depth(), 0)
    assert.equal(await page.evaluate(() => location.pathname), '/home')
    await waitBar(page, true)
    assert.equal(await page.evaluate(() => document.querySelectorAll('iframe').length), 0)
  })

test('hideSelectors: listed plain selectors are hidden, others kept',
  (url) => q({ url: url(HOME, '/home'), hideSelectors: '.ad, #banner, .keep{color:red}' }),
  async ({ page, url }) => {
    await page.goto(url(HOME, '/home'))
    const shown = await page.evaluate(() =>
      ['.ad', '#banner', '.keep'].map((s) => getComputedStyle(document.querySelector(s)).display))
    assert.deepEqual(shown, ['none', 'none', 'block'])
  })

test('adapter: loaded once on the adapter host, never on another',
  (url) => q({ url: url(ADAPTER, '/home'), inject: 'ferrow' }),
  async ({ page, url, script }) => {
    adapterLoads = 0
    await page.goto(url(HOME, '/home'))
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)))
    assert.equal(adapterLoads, 0)
    await page.goto(url(ADAPTER, '/home'))
    await page.waitForFunction(() => window.__adapterRuns === 1)
    // The loader run again in the same document does nothing.
    await page.evaluate(script)
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)))
    assert.equal(await page.evaluate(() => window.__adapterRuns), 1)
    assert.equal(adapterLoads, 1)
  })

// One case at a time: the adapter case counts the server's requests.
describeInChromium('child window scripts in Chromium', {
  hosts: [HOME, ADAPTER, ASSISTANT],
  serve,
}, cases, async (c, { url, open }) => {
  const script = scriptFor(c.query(url), url(ADAPTER, '/adapter.js'))
  const page = await open(topFrameOnly(script))
  await c.fn({ page, url, script })
})
