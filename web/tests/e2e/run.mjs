// Drives Debian's Chromium through the built pages, served on 127.0.0.1, with
// the shell's bridge script answered by a stand-in that records every invoke.
import { readFileSync } from 'node:fs'
import { access } from 'node:fs/promises'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { chromium } from 'playwright-core'
import { CHROMIUM, chromiumArgs } from './chromium.mjs'
import { startServer } from './server.mjs'
import { updaterCases } from './updater.mjs'
import { wallpaperCases } from './wallpaper.mjs'
import { registerCardTests } from './cards.mjs'
import { bridgeScript, standInBridge } from '../fixtures/bridge_stand_in.js'

const here = dirname(fileURLToPath(import.meta.url))
const dist = join(here, '..', '..', 'dist')

// Installed before any page script: the shell's bridge script as pages see
// it, with the stand-in answering for the shell. Runs in the page.
function installBridge(standInBridge, run) {
  // Every invoke and emit as posted, and when each command was called, on
  // the page's clock.
  const recorded = []
  window.__recorded = recorded
  const calls = []
  window.__calls = calls
  // Answers a test can set per command: a value, or a function of the
  // arguments returning a value or a promise.
  const answers = {
    get_window_size: { width: 447, height: 294, scale_factor: 1 },
    scale_size: { width: 447, height: 294, scale_factor: 1 },
    resize_wallpaper_realtime: null,
    resize_wallpaper_proportional: null,
    reset_wallpaper_size: null,
    open_wallpaper_devtools: null,
    close_wallpaper_with_manager: null,
    activate_main_window: null,
    close_notification_window: null,
    resize_local_notification: null,
    navigate_to_tab_on_main: null,
    location_click_on_main: null,
    open_system_settings_on_main: null,
    disable_this_type: null,
  }
  window.__answers = answers
  const bridge = standInBridge(run, {
    answers,
    otherwise: (cmd) => {
      if (cmd === 'vessa_report') return '埋点上报成功'
      if (cmd.startsWith('plugin:window|')) return null
      return new Error(`unknown command ${cmd}`)
    },
    onPost: ({ cmd, args }) => {
      recorded.push({ cmd, args })
      if (cmd !== 'plugin:event|emit') calls.push({ cmd, at: performance.now() })
    },
  })
  window.__KERNO__ = bridge
  // Delivers a page event to the listeners, as the shell does.
  window.__deliver = (event, payload, source = null) => bridge.deliver(event, payload, source)
  window.__violations = []
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`)
  })
}
const BRIDGE = bridgeScript(readFileSync(join(here, '..', '..', '..', 'src', 'kerno', 'scripts', 'bridge.js'), 'utf8'))
const installScript = `(${installBridge})(${standInBridge}, function (window) {\n${BRIDGE}\n})`

const ROUTES = [
  ['/', '首页'],
]

const cases = []
const test = (name, fn) => cases.push({ name, fn })

test('every route renders its page from the start page, under the policy in force', async ({ page, origin }) => {
  for (const [path, title] of ROUTES) {
    const errors = []
    const onError = (e) => errors.push(String(e))
    page.on('pageerror', onError)
    await page.goto(origin + path)
    await page.locator('h1').waitFor()
    assert.equal(await page.locator('h1').textContent(), title, path)
    assert.equal(await page.locator('.not-ready').textContent(), '此页面尚未完成')
    // The logo loads, and the nonce-carrying inline style applied.
    await page.waitForFunction(() => document.querySelector('main img')?.complete)
    assert.equal(await page.evaluate(() => document.querySelector('main img').naturalWidth), 256)
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).marginTop), '0px')
    assert.deepEqual(await page.evaluate(() => window.__violations), [], path)
    assert.deepEqual(errors, [], path)
    page.off('pageerror', onError)
  }
})

test('each page loads its own chunk; only the price card loads the chart library', async ({ page, origin }) => {
  const pages = [
    ['/notification?title=T&body=B', '.notification-card', 'Notification'],
    ['/local_notification?title=T&body=B', '[data-card=local]', 'LocalNotification'],
    ['/updater', '.updater', 'Updater'],
    ['/wallpaper', '.card', 'Wallpaper'],
  ]
  const own = new Set(pages.map((p) => p[2]))
  for (const [path, selector, chunk] of pages) {
    const scripts = []
    const onRequest = (r) => {
      const m = /\/assets\/([A-Za-z]+)-[^/]*\.js$/.exec(new URL(r.url()).pathname)
      if (m) scripts.push(m[1])
    }
    page.on('request', onRequest)
    await page.goto(origin + path)
    await page.locator(selector).first().waitFor()
    await page.waitForFunction(() => document.querySelector('#app')?.children.length > 0)
    page.off('request', onRequest)
    assert.ok(scripts.includes(chunk), `${path}: ${scripts}`)
    assert.deepEqual(scripts.filter((s) => own.has(s) && s !== chunk), [], path)
    const charted = await page.evaluate(() => typeof window.__wallpaperEcharts === 'object')
    assert.equal(charted, chunk === 'Wallpaper', path)
    assert.deepEqual(await page.evaluate(() => window.__violations), [], path)
  }
})

test('a click on a child of a marked element sends one click record of the nearest marked ancestor', async ({ page, origin }) => {
  await page.goto(origin + '/')
  await page.locator('h1').waitFor()
  await page.evaluate(() => {
    document.body.insertAdjacentHTML(
      'beforeend',
      `<div clstag="tvdingpan1|outer"><button id="more" clstag="tvdingpan1|messageRemind_more"
         data-vessa-spj='{"contentType":"news","contentId":"42"}'><span id="label">更多</span></button></div>
       <p id="free">free</p>`,
    )
  })
  await page.click('#label')
  await page.click('#free')
  await page.waitForFunction(() => window.__recorded.length > 0)
  const recorded = await page.evaluate(() => window.__recorded)
  assert.deepEqual(recorded, [
    {
      cmd: 'vessa_report',
      args: {
        data: {
          app: 'gold_app',
          platform: 'pc',
          timestamp: 0,
          clstag: 'tvdingpan1|messageRemind_more',
          spj: '{"contentType":"news","contentId":"42"}',
          ext: '{}',
          event_type: 'click',
        },
      },
    },
  ])
})

test('exposure starts 3000 ms after load and reports a visible element once', async ({ page, origin }) => {
  // Page time stands still unless the test moves it.
  await page.clock.install({ time: 0 })
  await page.clock.pauseAt(1000)
  await page.goto(origin + '/')
  await page.locator('h1').waitFor()
  await page.evaluate(() => {
    const make = (id, tag, style) => {
      const el = document.createElement('div')
      el.id = id
      el.setAttribute('clstag', tag)
      el.style.cssText = style
      return el
    }
    document.body.prepend(make('seen', 'tvdingpan1|PC_monitorComponent_close', 'width:50px;height:50px'))
    document.body.prepend(make('empty', '', 'width:50px;height:50px'))
    document.body.prepend(make('hidden', 'tvdingpan1|hidden', 'display:none'))
  })
  await page.clock.runFor(2900)
  await page.waitForTimeout(200)
  assert.deepEqual(await page.evaluate(() => window.__recorded), [])
  await page.clock.runFor(200)
  await page.waitForFunction(() => window.__recorded.length > 0)
  // Out of view and back, scrolled and hidden, with a DOM addition between:
  // still one exposure.
  const settle = async () => {
    await page.waitForTimeout(150)
    await page.clock.runFor(400)
    await page.waitForTimeout(150)
  }
  await page.evaluate(() => window.scrollTo(0, 5000))
  await settle()
  await page.evaluate(() => window.scrollTo(0, 0))
  await settle()
  await page.evaluate(() => {
    document.getElementById('seen').style.display = 'none'
  })
  await settle()
  await page.evaluate(() => {
    document.getElementById('seen').style.display = ''
    document.body.append(document.createElement('span'))
  })
  await settle()
  const recorded = await page.evaluate(() => window.__recorded)
  assert.deepEqual(
    recorded.map((r) => [r.args.data.event_type, r.args.data.clstag]),
    [['exposure', 'tvdingpan1|PC_monitorComponent_close']],
  )
})

test('the start page carries the per-answer nonces on its module script and inline style', async ({ page, origin }) => {
  await page.goto(origin + '/')
  await page.locator('h1').waitFor()
  const nonces = await page.evaluate(() => [
    document.querySelector('script[type=module]').nonce,
    document.querySelector('head style').nonce,
  ])
  for (const n of nonces) assert.match(n, /^[0-9a-f]{32}$/)
  assert.notEqual(nonces[0], nonces[1])
})

wallpaperCases(test)
updaterCases(test)
registerCardTests(test)

// One browser; each case gets a context of its own, so a page clock that a
// case installs does not reach the next one.
describe('front end in Chromium', () => {
  let server
  let browser
  let origin
  before(async () => {
    try {
      await access(join(dist, 'index.html'))
    } catch {
      throw new Error(`e2e: no built pages in ${dist}; run npm run build first`)
    }
    server = await startServer(dist)
    origin = `http://127.0.0.1:${server.address().port}`
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: chromiumArgs() })
  })
  after(async () => {
    await browser?.close()
    server?.close()
  })
  for (const c of cases) {
    it(c.name, async () => {
      const context = await browser.newContext({ viewport: { width: 800, height: 600 } })
      try {
        await context.addInitScript({ content: installScript })
        const page = await context.newPage()
        await c.fn({ page, origin })
      } finally {
        await context.close()
      }
    })
  }
})
