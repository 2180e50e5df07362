// The update page in Chromium, against the stand-in bridge of run.mjs: the
// shell's answers are delivered through its listeners, the release notes
// come from a routed stand-in for the content service.
import assert from 'node:assert/strict'
import { UPDATE_NOTES_URL } from '../../src/settings.js'

const NOTES = { updateList: [{ updateContent: '<img src=x onerror="window.__pwned=1">修复若干问题' }, { updateContent: '第二行' }] }

async function open(page, origin, { notes = NOTES, setup } = {}) {
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.route(UPDATE_NOTES_URL, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(notes) }),
  )
  await page.addInitScript(() => {
    window.__answers['plugin:app|version'] = '1.0.29'
    window.__answers['plugin:process|relaunch'] = null
  })
  if (setup) await page.addInitScript(setup)
  await page.goto(origin + '/updater')
  await page.locator('h1.title').waitFor({ state: 'attached' })
  return { errors }
}

const deliver = (page, event, payload) => page.evaluate(([e, p]) => window.__deliver(e, p), [event, payload])
const emitted = (page) =>
  page.evaluate(() => window.__recorded.filter((r) => r.cmd === 'plugin:event|emit').map((r) => r.args.event))
const invoked = (page, cmd) => page.evaluate((c) => window.__recorded.filter((r) => r.cmd === c).length, cmd)
const barWidth = (page) => page.locator('.bar').evaluate((e) => e.style.width)

export function updaterCases(test) {
  test('updater: loading shows an empty heading, then the offer with its notes as text', async ({ page, origin }) => {
    const { errors } = await open(page, origin)
    assert.equal(await page.locator('h1.title').textContent(), '')
    assert.equal(await page.locator('button.install').count(), 0)
    assert.deepEqual(await emitted(page), ['kerno://update'])
    await deliver(page, 'kerno://update-available', { version: '1.0.30', date: 'Unknown date', notes: '' })
    await page.locator('button.install').waitFor()
    assert.equal(await page.locator('h1.title').textContent(), 'Marovia客户端V1.0.30更新')
    await page.waitForFunction(() => document.querySelectorAll('.notes > div').length === 3)
    assert.deepEqual(await page.$$eval('.notes > div', (d) => d.map((e) => e.textContent)), [
      '更新内容：',
      '<img src=x onerror="window.__pwned=1">修复若干问题',
      '第二行',
    ])
    assert.equal(await page.locator('.notes img').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    // The window's look: the column fills the window; the button at the bottom.
    const box = await page.locator('button.install').boundingBox()
    const viewport = page.viewportSize()
    assert.equal(Math.round(viewport.height - (box.y + box.height)), 24)
    assert.deepEqual(errors, [])
    assert.deepEqual(await page.evaluate(() => window.__violations.filter((v) => !v.includes('qeltimg'))), [])
  })

  test('updater: a manifest name replaces the product name; up to date disables the button', async ({ page, origin }) => {
    await open(page, origin)
    await deliver(page, 'kerno://update-available', { version: '1.0.30', name: 'Marovia Pro', date: 'd', notes: '' })
    await page.locator('button.install').waitFor()
    assert.equal(await page.locator('h1.title').textContent(), 'Marovia ProV1.0.30更新')

    await page.goto(origin + '/updater')
    await page.locator('h1.title').waitFor({ state: 'attached' })
    await deliver(page, 'kerno://update-status', { status: 'UPTODATE' })
    await page.locator('button.install').waitFor()
    assert.equal(await page.locator('h1.title').textContent(), 'Marovia客户端更新')
    assert.equal(await page.locator('button.install').isDisabled(), true)
    await page.locator('button.install').click({ force: true })
    assert.deepEqual(await emitted(page), ['kerno://update'])
  })

  test('updater: an answer given inside the emit is not missed', async ({ page, origin }) => {
    await open(page, origin, {
      setup: () => {
        const plain = window.__KERNO__.emit
        window.__KERNO__.emit = (event, payload) => {
          plain(event, payload)
          if (event === 'kerno://update') window.__deliver('kerno://update-available', { version: '1.0.31', date: 'd', notes: '' })
        }
      },
    })
    await page.locator('button.install').waitFor()
    assert.equal(await page.locator('h1.title').textContent(), 'Marovia客户端V1.0.31更新')
  })

  test('updater: install shows the bar from either progress, relaunches after DONE, and comes back on ERROR', async ({ page, origin }) => {
    await open(page, origin)
    await deliver(page, 'kerno://update-available', { version: '1.0.30', date: 'd', notes: '' })
    await page.locator('button.install').click()
    await page.locator('.track').waitFor()
    assert.deepEqual(await emitted(page), ['kerno://update', 'kerno://update-install'])
    // Two decimals; the browser writes 40.00% as 40%, so a third shows them.
    await deliver(page, 'kerno://update-status', { status: 'DOWNLOADING', data: { transferred: 400000, total: 1000000 } })
    await page.waitForFunction(() => document.querySelector('.bar')?.style.width === '40%')
    const [track, bar] = await page.$$eval('.track, .bar', (els) => els.map((e) => e.getBoundingClientRect().width))
    assert.ok(Math.abs(bar - 0.4 * track) < 1, `${bar} of ${track}`)
    await deliver(page, 'kerno://update-status', { status: 'DOWNLOADING', data: { transferred: 1, total: 3 } })
    await page.waitForFunction(() => document.querySelector('.bar')?.style.width === '33.33%')
    await deliver(page, 'updater-progress', { downloaded: 1000000, total: 1000000, percent: 100 })
    await page.waitForFunction(() => document.querySelector('.bar')?.style.width === '100%')
    assert.equal(await invoked(page, 'plugin:process|relaunch'), 0)
    await deliver(page, 'kerno://update-status', { status: 'DONE' })
    await page.waitForFunction(() => window.__recorded.some((r) => r.cmd === 'plugin:process|relaunch'))

    await page.goto(origin + '/updater')
    await page.locator('h1.title').waitFor({ state: 'attached' })
    await deliver(page, 'kerno://update-available', { version: '1.0.30', date: 'd', notes: '' })
    await page.locator('button.install').click()
    await deliver(page, 'updater-progress', { downloaded: 2, total: 3, percent: 66.67 })
    assert.equal(await barWidth(page), '66.67%')
    await deliver(page, 'kerno://update-status', { status: 'ERROR', error: 'signature verification failed' })
    await page.locator('button.install').waitFor()
    assert.equal(await page.locator('.track').count(), 0)
    assert.equal(await invoked(page, 'plugin:process|relaunch'), 0)
  })

  test('updater: the close icon closes the window; leaving the page stops its listeners', async ({ page, origin }) => {
    await open(page, origin, {
      setup: () => {
        const plain = window.__KERNO__.unlisten
        window.__unlistened = 0
        window.__KERNO__.unlisten = (id) => {
          window.__unlistened++
          plain(id)
        }
      },
    })
    await deliver(page, 'kerno://update-status', { status: 'UPTODATE' })
    await page.locator('img.close').click()
    await page.waitForFunction(() => window.__recorded.some((r) => r.cmd === 'plugin:window|close'))
    // The check's own listeners are gone; the page's two stay until it unmounts.
    const before = await page.evaluate(() => window.__unlistened)
    await page.evaluate(() => document.querySelector('#app').__vue_app__.unmount())
    assert.equal(await page.evaluate(() => window.__unlistened), before + 2)
  })
}
