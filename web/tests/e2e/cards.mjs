// The two card pages in Chromium, with the stand-in bridge of run.mjs: the
// menu, clicks that reach the main page, text shown as text, long
// durations, the local card following its height, and the analytics marks.
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const ICON_HOST = 'https://img10.qeltimg.com/'

// The portal's image host is out of reach here: it answers with the logo.
async function openCard(page, origin, path) {
  const png = await readFile(join(here, '..', '..', 'src', 'assets', 'qelt.png'))
  await page.route(`${ICON_HOST}**`, (route) => route.fulfill({ contentType: 'image/png', body: png }))
  await page.goto(origin + path)
  await page.locator('[data-card]').waitFor()
}

const commands = (page) =>
  page.evaluate(() => window.__recorded.filter((r) => r.cmd !== 'vessa_report' && !r.cmd.startsWith('plugin:')))

async function noViolations(page) {
  assert.deepEqual(await page.evaluate(() => window.__violations), [])
}

const q = (fields) => '?' + Object.entries(fields).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&')

export function registerCardTests(test) {
  test('notification card menu: go to settings keeps the card, disable this type closes it', async ({ page, origin }) => {
    await openCard(page, origin, '/notification' + q({ title: 't', body: 'b', type: 'k"\\', contentId: '9', duration: 0 }))
    const menu = page.locator('.menu')
    await page.click('.icon-button.more')
    await menu.waitFor()
    await page.click('.menu [data-key=goSettings]')
    await menu.waitFor({ state: 'detached' })
    // A press outside the menu and its button hides it.
    await page.click('.icon-button.more')
    await menu.waitFor()
    await page.mouse.click(200, 30)
    await menu.waitFor({ state: 'detached' })
    await page.waitForTimeout(300)
    assert.equal(await page.locator('.closing').count(), 0)
    assert.deepEqual(await commands(page), [{ cmd: 'open_system_settings_on_main', args: {} }])

    await page.click('.icon-button.more')
    await page.click('.menu [data-key=disableType]')
    await page.waitForFunction(() => window.__recorded.some((r) => r.cmd === 'close_notification_window'))
    assert.deepEqual((await commands(page)).slice(1), [
      { cmd: 'disable_this_type', args: { type: 'k"\\' } },
      { cmd: 'close_notification_window', args: { deactivate: true } },
    ])
    await noViolations(page)
  })

  test('a title click goes to the main page and then closes the card', async ({ page, origin }) => {
    await openCard(page, origin, '/notification' + q({ title: 'go there', body: 'b', duration: 0 }))
    await page.click('.title')
    await page.waitForFunction(() => window.__recorded.some((r) => r.cmd === 'close_notification_window'))
    assert.deepEqual(await commands(page), [
      { cmd: 'navigate_to_tab_on_main', args: {} },
      { cmd: 'close_notification_window', args: { deactivate: false } },
    ])
  })

  test('card texts are shown as text; an empty icon shows no image', async ({ page, origin }) => {
    const markup = '<img src=x onerror="window.__hit=1">'
    for (const path of ['/notification', '/local_notification']) {
      await openCard(page, origin, path + q({ title: markup, body: markup + '<b>x</b>', icon: '', btn: '' }))
      await page.waitForFunction((m) => document.querySelector('.title')?.textContent.trim() === m, markup)
      assert.equal((await page.locator('.body').textContent()).trim(), markup + '<b>x</b>')
      assert.equal(await page.locator('.content img').count(), 0, path)
      assert.equal(await page.locator('.content b').count(), 0, path)
      await page.waitForTimeout(200)
      assert.equal(await page.evaluate(() => window.__hit), undefined, path)
      await noViolations(page)
    }
  })

  test('an icon shows as an image from the portal image host', async ({ page, origin }) => {
    await openCard(page, origin, '/notification' + q({ title: 't', body: 'b', icon: `${ICON_HOST}x/icon.png` }))
    await page.waitForFunction(() => document.querySelector('.card-icon')?.naturalWidth > 0)
    await noViolations(page)
  })

  test('a duration beyond the longest timer does not close the card at once', async ({ page, origin }) => {
    await openCard(page, origin, '/notification' + q({ title: 't', body: 'b', duration: 2147483648 }))
    await page.waitForTimeout(1000)
    assert.equal(await page.locator('.closing').count(), 0)
    assert.deepEqual(await commands(page), [])
  })

  test('the local card reports its height as its text grows', async ({ page, origin }) => {
    await openCard(page, origin, '/local_notification' + q({ title: 't', body: 'short', duration: 0 }))
    const heights = () =>
      page.evaluate(() => window.__recorded.filter((r) => r.cmd === 'resize_local_notification').map((r) => r.args.height))
    await page.waitForFunction(() => window.__recorded.some((r) => r.cmd === 'resize_local_notification'))
    const first = (await heights()).at(-1)
    assert.ok(first >= 155, `first height ${first}`)
    await page.evaluate(() => {
      document.querySelector('.body').textContent = '很长的内容。'.repeat(80)
    })
    await page.waitForFunction((h) => {
      const got = window.__recorded.filter((r) => r.cmd === 'resize_local_notification').map((r) => r.args.height)
      return got.at(-1) > h
    }, first)
    const last = (await heights()).at(-1)
    assert.equal(last, await page.evaluate(() => document.querySelector('[data-card]').scrollHeight))
    await noViolations(page)
  })

  test('the analytics marks carry their JSON', async ({ page, origin }) => {
    await openCard(page, origin, '/notification' + q({ title: 't', body: 'b', type: 'news"', contentId: '4\'2' }))
    await page.click('.icon-button.more')
    await page.locator('.menu').waitFor()
    const marks = await page.evaluate(() =>
      [...document.querySelectorAll('[clstag]')].map((el) => [
        el.getAttribute('clstag'),
        JSON.parse(el.getAttribute('data-vessa-spj')),
      ]),
    )
    const base = { contentType: 'news"', contentId: "4'2" }
    assert.deepEqual(marks, [
      ['tvdingpan1|messageRemind_close', base],
      ['tvdingpan1|messageRemind_more', base],
      ['tvdingpan1|messageRemind_unsubscribe', { ...base, text: '关闭此类提醒' }],
      ['tvdingpan1|messageRemind_unsubscribe', { ...base, text: '去设置页修改' }],
      ['tvdingpan1|messageRemind_content', base],
    ])
    await openCard(page, origin, '/local_notification' + q({ title: 't', body: 'b' }))
    const local = await page.evaluate(() =>
      [...document.querySelectorAll('[clstag]')].map((el) => [el.getAttribute('clstag'), el.hasAttribute('data-vessa-spj')]),
    )
    assert.deepEqual(local, [
      ['tvdingpan1|messageRemind_close', false],
      ['tvdingpan1|messageRemind_content', false],
    ])
  })
}
