// The price card page over a long day, in Chromium: the heap after 20 000
// messages against the heap after 1 000 (both after garbage collection), and
// one message's handling (decode to chart redrawn) against a bare chart
// calling setOption with the same option, side by side in the same page.
//   (cd web && npm run build) && node bench/wallpaper_page.mjs [messages] [rounds]
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from '../web/node_modules/playwright-core/index.mjs'
import { CHROMIUM, chromiumArgs } from '../web/tests/e2e/chromium.mjs'
import { startServer } from '../web/tests/e2e/server.mjs'
import { intervalMessage, intervalPayload } from '../web/tests/fixtures/interval_message.js'

const here = dirname(fileURLToPath(import.meta.url))
const total = Number(process.argv[2] ?? 20000)
const rounds = Number(process.argv[3] ?? 200)

const server = await startServer(join(here, '..', 'web', 'dist'))
const origin = `http://127.0.0.1:${server.address().port}`
const browser = await chromium.launch({ executablePath: CHROMIUM, args: chromiumArgs() })
const context = await browser.newContext({ viewport: { width: 447, height: 294 } })
await context.addInitScript(() => {
  const listeners = []
  window.__KERNO__ = {
    invoke: (cmd) =>
      Promise.resolve(cmd === 'get_window_size' || cmd === 'scale_size' ? { width: 447, height: 294, scale_factor: 1 } : null),
    listen: (event, handler) => listeners.push(handler),
    unlisten() {},
    emit() {},
  }
  window.__deliver = (payload) => listeners.forEach((h) => h({ event: 'interval_msg', payload, source: 'interval-window' }))
})
const page = await context.newPage()
const cdp = await context.newCDPSession(page)
await page.goto(origin + '/wallpaper')
await page.locator('.card').waitFor()
const payload = intervalPayload(intervalMessage(new Date()))

async function heapAfter(count) {
  await page.evaluate(
    ({ p, n }) => {
      for (let i = 0; i < n; i++) window.__deliver(p)
    },
    { p: payload, n: count },
  )
  await cdp.send('HeapProfiler.collectGarbage')
  await cdp.send('HeapProfiler.collectGarbage')
  return (await cdp.send('Runtime.getHeapUsage')).usedSize
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const heap1000 = await heapAfter(1000)
const heapTotal = await heapAfter(total - 1000)

// One message against a bare setOption of the same option, alternating.
const times = await page.evaluate(
  ({ p, n }) => {
    const echarts = window.__wallpaperEcharts
    const card = echarts.getInstanceByDom(document.querySelector('.chart'))
    const option = card.getOption()
    const bareEl = document.createElement('div')
    bareEl.style.cssText = 'position:absolute;left:0;top:400px;width:333px;height:132px'
    document.body.append(bareEl)
    const bare = echarts.init(bareEl)
    const shell = []
    const plain = []
    for (let i = 0; i < n; i++) {
      let t = performance.now()
      window.__deliver(p)
      card.getZr().refreshImmediately()
      shell.push(performance.now() - t)
      t = performance.now()
      bare.setOption(option, true)
      bare.getZr().refreshImmediately()
      plain.push(performance.now() - t)
    }
    return { shell, plain }
  },
  { p: payload, n: rounds },
)

console.log(`heap after 1000 messages   ${(heap1000 / 1024).toFixed(0)} KiB`)
console.log(`heap after ${total} messages  ${(heapTotal / 1024).toFixed(0)} KiB  (${(heapTotal / heap1000).toFixed(3)}x, goal 1.1x)`)
const s = median(times.shell)
const b = median(times.plain)
console.log(`one message (median of ${rounds})  ${s.toFixed(3)} ms; bare setOption ${b.toFixed(3)} ms  (${(s / b).toFixed(3)}x, goal 1.3x)`)
await browser.close()
server.close()
