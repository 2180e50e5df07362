// The price card page in Chromium, against the stand-in bridge of run.mjs:
// messages are delivered through its listeners, commands answered from
// window.__answers.
import assert from 'node:assert/strict'
import { intervalMessage, intervalPayload } from '../fixtures/interval_message.js'

// Tests without a clock of their own show today's points, as the card does.
const DAY = new Date()
const TODAY = `${DAY.getFullYear()}-${DAY.getMonth() + 1}-${DAY.getDate()}`

async function open(page, origin, { clock = false, time = DAY, setup } = {}) {
  const errors = []
  const logs = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('console', (m) => logs.push(`${m.type()}: ${m.text()}`))
  if (clock) {
    // Page time moves only when the test moves it.
    await page.clock.install({ time })
    await page.clock.pauseAt(new Date(time.getTime() + 1000))
  }
  if (setup) await page.addInitScript(setup)
  await page.goto(origin + '/wallpaper')
  await page.locator('.card').waitFor()
  return { errors, logs }
}

const deliver = (page, payload) => page.evaluate((p) => window.__deliver('interval_msg', p, 'interval-window'), payload)
const scaleVar = (page) => page.evaluate(() => document.documentElement.style.getPropertyValue('--scale-factor'))
const recorded = (page, cmd) => page.evaluate((c) => window.__recorded.filter((r) => r.cmd === c), cmd)
const callTimes = (page, cmd) => page.evaluate((c) => window.__calls.filter((r) => r.cmd === c).map((r) => r.at), cmd)
const clearRecords = (page) => page.evaluate(() => {
  window.__recorded.length = 0
  window.__calls.length = 0
})
const chartOption = (page) =>
  page.evaluate(() => {
    const chart = window.__wallpaperEcharts.getInstanceByDom(document.querySelector('.chart'))
    const o = chart?.getOption()
    return o ? { series: o.series.map((s) => ({ name: s.name, data: s.data })), yAxis: o.yAxis.map((a) => [a.min, a.max, a.interval]) } : null
  })
const tabTexts = (page) => page.$$eval('.tab', (tabs) => tabs.map((t) => [...t.children].map((c) => c.textContent)))

export function wallpaperCases(test) {
  test('wallpaper: tabs, quotes, feed and chart follow the messages; a bad payload changes nothing', async ({ page, origin }) => {
    const { errors, logs } = await open(page, origin)
    assert.deepEqual(await tabTexts(page), [
      ['民生金价', '--', '--'],
      ['浙商金价', '--', '--'],
      ['广发金价', '--', '--'],
      ['工行金价', '--', '--'],
    ])
    assert.equal(await page.locator('.feed').count(), 0)
    const msg = intervalMessage(DAY)
    await page.locator('.tab').nth(2).click()
    await deliver(page, intervalPayload(msg))
    await page.locator('.feed').waitFor()
    const tabs = await tabTexts(page)
    assert.deepEqual(tabs[2], ['广发金价', msg.gold3.priceValue, msg.gold3.raisePercent100])
    assert.deepEqual(
      await page.$$eval('.quote-name', (q) => q.map((e) => e.textContent)),
      msg.allData.map((r) => r.name),
    )
    assert.equal(await page.locator('.hairline').count(), 2)
    const option = await chartOption(page)
    assert.deepEqual(option.series[0].data.map((p) => p.name), msg.gold3.goldChartDataVOS.map((p) => p.name))
    assert.deepEqual(option.series[1].data.map((p) => p.name), [`${TODAY} 00:00:00`, `${TODAY} 23:59:59`])
    // The chart and everything inside it are drag regions.
    assert.equal(await page.$$eval('.chart, .chart *', (els) => els.every((e) => e.hasAttribute('data-kerno-drag-region'))), true)
    assert.equal(await page.$eval('.feed-item:not(.duplicate)', (e) => e.textContent), '金先生 10:02买入民生积存金548.30元/克')

    for (const bad of ['%E4%', 'null', '%5B%5D', null]) await deliver(page, bad)
    assert.deepEqual(await tabTexts(page), tabs)
    assert.ok(logs.filter((l) => l.includes('message dropped')).length === 4, logs.join('\n'))

    // A message that changes one tab's and one quote's shown values changes
    // just those; the same message again leaves them.
    const next = structuredClone(msg)
    next.gold2 = { ...next.gold2, priceValue: '551.23', rateValueColor: '#1DB270' }
    next.allData[1] = { ...next.allData[1], lastPriceText: '2046.00', rateValueColor: '#F23030' }
    for (let i = 0; i < 2; i++) {
      await deliver(page, intervalPayload(next))
      assert.deepEqual(await tabTexts(page), [tabs[0], ['浙商金价', '551.23', msg.gold2.raisePercent100], tabs[2], tabs[3]])
      assert.deepEqual(
        await page.$$eval('.quote-price', (q) => q.map((e) => [e.textContent, e.style.color])),
        [
          ['2034.56', 'rgb(242, 48, 48)'],
          ['2046.00', 'rgb(242, 48, 48)'],
          ['548.20', 'rgb(242, 48, 48)'],
        ],
      )
      assert.equal(await page.locator('.tab-price').nth(1).evaluate((e) => e.style.color), 'rgb(29, 178, 112)')
    }
    assert.deepEqual(errors, [])
    assert.deepEqual(await page.evaluate(() => window.__violations), [])
  })

  test('wallpaper: one feed item stands still, three play every 3000 ms', async ({ page, origin }) => {
    await open(page, origin, { clock: true })
    const one = { ...intervalMessage(DAY), trades: [{ userName: '甲', tradeText: 'x' }], content: [] }
    await deliver(page, intervalPayload(one))
    await page.clock.runFor(200)
    await page.locator('.feed').waitFor()
    assert.equal(await page.locator('.feed.running').count(), 0)
    assert.equal(await page.locator('.feed-item').count(), 1)
    await page.evaluate(() => document.querySelector('.feed').remove())

    await page.reload()
    await page.locator('.card').waitFor()
    await page.clock.runFor(200)
    await deliver(page, intervalPayload(intervalMessage(DAY)))
    await page.locator('.feed.running').waitFor()
    const active = () => page.$eval('.feed-item.active', (e) => e.getAttribute('data-index'))
    const shownLine = () =>
      page.evaluate(() => {
        const feed = document.querySelector('.feed').getBoundingClientRect()
        const at = [...document.querySelectorAll('.feed-item')].find((e) => {
          const r = e.getBoundingClientRect()
          return Math.abs(r.top - feed.top) < 1
        })
        return at?.textContent ?? null
      })
    const count = await page.locator('.feed-item:not(.duplicate)').count()
    assert.ok(count > 1)
    const first = await active()
    const firstLine = await shownLine()
    await page.clock.runFor(2900)
    assert.equal(await active(), first)
    await page.clock.runFor(1200)
    await page.waitForFunction((f) => document.querySelector('.feed-item.active')?.getAttribute('data-index') !== f, first)
    // The lines come in order and, after the last, the first comes again.
    await page.waitForTimeout(350)
    const seen = [firstLine, await shownLine()]
    for (let i = 1; i < count; i++) {
      await page.clock.runFor(3000)
      await page.waitForTimeout(350)
      seen.push(await shownLine())
    }
    assert.equal(seen[count], firstLine)
    assert.equal(new Set(seen.slice(0, count)).size, count)
    // Hidden, it holds no timer; shown again, it goes on.
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true })
      document.dispatchEvent(new Event('visibilitychange'))
    })
    const held = await active()
    await page.clock.runFor(9000)
    assert.equal(await active(), held)
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false })
      document.dispatchEvent(new Event('visibilitychange'))
    })
    await page.clock.runFor(3100)
    await page.waitForFunction((h) => document.querySelector('.feed-item.active')?.getAttribute('data-index') !== h, held)
  })

  test('wallpaper: handle drags predict the size, space their calls and redraw after release', async ({ page, origin }) => {
    await open(page, origin, {
      setup: () => {
        // Live resize answers wait for the test, so the prediction shows before them.
        window.__release = []
        window.__answers.resize_wallpaper_realtime = () => new Promise((r) => window.__release.push(r))
      },
    })
    await deliver(page, intervalPayload(intervalMessage(DAY)))
    await page.locator('.tab').nth(3).click()
    await clearRecords(page)

    // se: a 40 px outward drag in small steps.
    // The corner's outer part: the control panel covers its inner part while hovered.
    const se = await page.locator('.handle.se').boundingBox()
    const x0 = se.x + 16
    const y0 = se.y + 16
    await page.mouse.move(x0, y0)
    await page.mouse.down()
    assert.equal(await page.evaluate(() => document.body.style.pointerEvents), 'none')
    for (let i = 1; i <= 20; i++) await page.mouse.move(x0 + i, y0 + i)
    const calls = await recorded(page, 'resize_wallpaper_realtime')
    const times = await callTimes(page, 'resize_wallpaper_realtime')
    assert.ok(calls.length >= 1)
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 3.9, `calls ${i - 1} and ${i} too close`)
    assert.ok(calls.every((c) => c.args.direction === 'se' && c.args.mouseDeltaX === 1 && c.args.mouseDeltaY === 1))
    // The page scaled itself before any answer.
    assert.ok(Number(await scaleVar(page)) > 1, await scaleVar(page))
    // The trailing call carries the last move's delta.
    await page.mouse.move(x0 + 23, y0 + 23)
    await page.waitForFunction(() => {
      const c = window.__recorded.filter((r) => r.cmd === 'resize_wallpaper_realtime')
      return c[c.length - 1].args.mouseDeltaX === 3
    })

    // The shell answers a factor within 0.01 of the page's: left alone.
    const predicted = Number(await scaleVar(page))
    await page.evaluate((f) => {
      window.__answers.get_window_size = { width: 447 * (f + 0.005), height: 294 * (f + 0.005), scale_factor: 1 }
      window.__release.splice(0).forEach((r) => r(null))
    }, predicted)
    await page.waitForFunction(() => window.__recorded.some((r) => r.cmd === 'get_window_size'))
    await page.waitForTimeout(50)
    assert.equal(Number(await scaleVar(page)), predicted)
    // Off by more than 0.01: adopted.
    await page.evaluate(() => {
      window.__answers.get_window_size = { width: 447 * 1.5, height: 294 * 1.5, scale_factor: 1 }
    })
    await page.mouse.move(x0 + 24, y0 + 24)
    await page.waitForFunction(() => window.__release.length > 0)
    await page.evaluate(() => window.__release.splice(0).forEach((r) => r(null)))
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--scale-factor') === '1.5')

    // Release after more than 5 px: completion 150 ms later, with a new chart of tab 4.
    await page.evaluate(() => document.addEventListener('mouseup', () => (window.__upAt = performance.now()), { once: true, capture: true }))
    await page.mouse.up()
    assert.equal(await page.evaluate(() => document.body.style.pointerEvents), '')
    assert.equal(await page.evaluate(() => document.body.style.userSelect), '')
    // The completion reads the window size 150 ms after the release.
    await page.waitForFunction(() => window.__calls.some((r) => r.cmd === 'get_window_size' && r.at - window.__upAt >= 145))
    const msg = intervalMessage(DAY)
    await page.waitForFunction(() => window.__wallpaperEcharts.getInstanceByDom(document.querySelector('.chart')))
    const option = await chartOption(page)
    assert.deepEqual(option.series[0].data.map((p) => p.value[1]), msg.gold4.goldChartDataVOS.map((p) => p.value[1]))

    // n: a 4 px drag ends without a completion.
    await page.evaluate(() => (window.__answers.resize_wallpaper_realtime = null))
    await clearRecords(page)
    const n = await page.locator('.handle.n').boundingBox()
    await page.mouse.move(n.x + n.width / 2, n.y + 4)
    await page.mouse.down()
    await page.mouse.move(n.x + n.width / 2, n.y + 2)
    await page.mouse.move(n.x + n.width / 2, n.y)
    await page.mouse.up()
    await page.waitForTimeout(300)
    const after = await page.evaluate(() => window.__recorded.map((r) => [r.cmd, r.args.direction]))
    assert.ok(after.every(([cmd, d]) => cmd !== 'resize_wallpaper_realtime' || d === 'n'))
    assert.ok(after.some(([cmd]) => cmd === 'resize_wallpaper_realtime'))
    // Only consistency checks of the live calls, no completion beyond them.
    const live = after.filter(([c]) => c === 'resize_wallpaper_realtime').length
    assert.equal(after.filter(([c]) => c === 'get_window_size').length, live)
  })

  test('wallpaper: keys send their commands, and selection keys and other buttons are held back', async ({ page, origin }) => {
    await open(page, origin)
    await page.evaluate(() => {
      window.__prevented = []
      document.addEventListener('keydown', (e) => e.key !== 'Control' && window.__prevented.push([e.key, e.defaultPrevented]))
      document.addEventListener('mousedown', (e) => window.__prevented.push([`button${e.button}`, e.defaultPrevented]))
    })
    await clearRecords(page)
    const scale = await scaleVar(page)
    for (const k of ['F12', 'Control+0', 'Control+Equal', 'Control+Minus', 'Control+a', 'Control+c', 'Control+v', 'Control+x']) {
      await page.keyboard.press(k)
    }
    await page.mouse.click(100, 100, { button: 'right' })
    await page.mouse.click(100, 100, { button: 'left' })
    assert.deepEqual(
      (await page.evaluate(() => window.__recorded)).filter((r) => r.cmd !== 'vessa_report').map((r) => [r.cmd, r.args]),
      [
        ['open_wallpaper_devtools', {}],
        ['reset_wallpaper_size', {}],
        ['resize_wallpaper_proportional', { scaleFactor: 1.1 }],
        ['resize_wallpaper_proportional', { scaleFactor: 0.9 }],
        // The bridge's own drag request: the left press lands on the card's
        // drag region; the right one asks nothing.
        ['plugin:window|start_dragging', {}],
      ],
    )
    const prevented = Object.fromEntries(await page.evaluate(() => window.__prevented))
    assert.deepEqual(prevented, { 0: true, '=': true, '-': true, a: true, c: true, v: true, x: true, button2: true, button0: false, F12: false })
    assert.equal(await scaleVar(page), scale)
  })

  test('wallpaper: hover controls, opacity of the area only, analytics attributes', async ({ page, origin }) => {
    await open(page, origin)
    const msg = intervalMessage(DAY)
    await deliver(page, intervalPayload(msg))
    assert.equal(await page.locator('.close').isVisible(), false)
    await page.mouse.move(200, 150)
    await page.locator('.close').waitFor()
    assert.equal(await page.locator('.controls').isVisible(), true)
    await clearRecords(page)
    await page.locator('.close').click()
    await page.locator('.control.home').click()
    await page.locator('.control.alpha').click()
    await page.locator('.opacity-panel').waitFor()
    await page.locator('.opacity-panel input').fill('40')
    assert.equal(await page.$eval('.area', (e) => getComputedStyle(e).opacity), '0.4')
    assert.equal(await page.$eval('.controls', (e) => getComputedStyle(e).opacity), '1')
    assert.equal(await page.$eval('.opacity-panel .num', (e) => e.textContent), '40%')
    await page.mouse.click(60, 60)
    assert.equal(await page.locator('.opacity-panel').isVisible(), false)
    const cmds = (await page.evaluate(() => window.__recorded)).filter((r) => r.cmd !== 'vessa_report').map((r) => r.cmd)
    // The last is the bridge's drag request for the press on the card.
    assert.deepEqual(cmds, ['close_wallpaper_with_manager', 'activate_main_window', 'plugin:window|start_dragging'])
    const attrs = await page.$$eval('[clstag]', (els) => els.map((e) => [e.getAttribute('clstag'), e.getAttribute('data-vessa-spj')]))
    assert.deepEqual(attrs, [
      ['tvdingpan1|fortunePCFundScreenSaverLeftOne', JSON.stringify({ productName: msg.gold1.goldName, productId: msg.gold1.productId })],
      ['tvdingpan1|fortunePCFundScreenSaverRightOne', JSON.stringify({ productName: msg.gold2.goldName, productId: msg.gold2.productId })],
      ['tvdingpan1|fortunePCFundScreenSaverGuangFaOne', JSON.stringify({ productName: msg.gold3.goldName, productId: msg.gold3.productId })],
      ['tvdingpan1|fortunePCFundScreenSaverGongHangOne', JSON.stringify({ productName: msg.gold4.goldName, productId: msg.gold4.productId })],
      ['tvdingpan1|PC_monitorComponent_close', null],
      ['tvdingpan1|PC_monitorComponent_toolbar', '{"buttonName":"home"}'],
      ['tvdingpan1|PC_monitorComponent_toolbar', '{"buttonName":"alpha"}'],
      ['tvdingpan1|PC_monitorComponent_toolbar_alpha', null],
    ])
    await page.mouse.move(700, 500)
    assert.equal(await page.locator('.close').isVisible(), false)
  })

  test('wallpaper: remote markup stays text, in the page and in the tooltip', async ({ page, origin }) => {
    const { errors } = await open(page, origin)
    await page.evaluate(() => (window.__hit = 0))
    const evil = '<img src=x onerror="window.__hit=1">'
    const msg = intervalMessage(DAY)
    msg.gold1.goldName = evil
    msg.gold1.rateValueColor = 'red;background:url(//x)'
    msg.gold1.goldChartDataVOS[5].name += evil
    msg.gold1.goldChartDataVOS.forEach((p) => (p.value[1] = `${p.value[1]}`))
    msg.trades[0].userName = evil
    await deliver(page, intervalPayload(msg))
    await page.locator('.feed').waitFor()
    assert.equal(await page.locator('.card img[src=x]').count(), 0)
    assert.equal(await page.$eval('.feed-item:not(.duplicate) em', (e) => e.textContent), evil)
    assert.equal(await page.$eval('.tab', (e) => e.style.cssText.includes('background')), false)
    // The tooltip of the point whose name carries markup.
    const box = await page.locator('.chart').boundingBox()
    // Across the morning, ending over the point with the markup (09:05).
    for (let x = box.x + 20; x < box.x + box.width * 0.42; x += 3) {
      await page.mouse.move(x, box.y + box.height / 2)
    }
    await page.waitForFunction(() => [...document.querySelectorAll('.chart div')].some((d) => d.textContent.includes('实时金价')))
    assert.equal(await page.locator('.chart img').count(), 0)
    await page.waitForTimeout(100)
    assert.equal(await page.evaluate(() => window.__hit), 0)
    assert.deepEqual(await page.evaluate(() => window.__violations), [])
    assert.deepEqual(errors, [])
  })

  test('wallpaper: a new local day reloads the page once; leaving the route stops everything', async ({ page, origin }) => {
    // Each document of the page counts itself.
    const loads = () => page.evaluate(() => Number(sessionStorage.getItem('loads')))
    await open(page, origin, {
      clock: true,
      time: new Date(2024, 0, 5, 23, 59, 30),
      setup: () => sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') ?? 0) + 1)),
    })
    assert.equal(await loads(), 1)
    await page.clock.runFor(60000)
    await page.waitForFunction(() => Number(sessionStorage.getItem('loads')) === 2)
    await page.locator('.card').waitFor()
    await page.clock.runFor(60000)
    await page.waitForTimeout(300)
    assert.equal(await loads(), 2)

    await page.clock.runFor(200)
    await deliver(page, intervalPayload(intervalMessage(new Date(2024, 0, 6, 15))))
    await page.locator('.feed.running').waitFor()
    // Leave the route through the application's router: listener, carousel
    // and timers go with the page.
    await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$router.push('/'))
    await page.locator('h1').waitFor()
    const stillListening = await page.evaluate(() => {
      let heard = false
      const before = console.error
      console.error = () => (heard = true)
      window.__deliver('interval_msg', 'null')
      console.error = before
      return heard
    })
    assert.equal(stillListening, false)
    await page.clock.runFor(48 * 3600 * 1000)
    await page.waitForTimeout(300)
    assert.equal(await loads(), 2)
    assert.equal(await page.locator('.feed').count(), 0)
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('wallpaper-page')), false)
  })
}
