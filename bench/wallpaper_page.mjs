// The price card page over a long day, in Chromium: the heap after 20 000
// messages against the heap after 1 000 (both after garbage collection), and
// one message's handling (decode, chart redrawn, the page's own rendering
// done) against a bare chart calling setOption with the very option object
// the card passed to its chart, side by side in the same page.
// With "bare", also the heap of a bare chart alone after as many setOption
// calls of that option, in a fresh page: what ECharts and V8 do without the
// card. With "warm=N", both heaps are first warmed by N messages (N setOption
// calls for the bare chart), and the two heap figures are taken N later: the
// heap of a card that has been open a while.
//   (cd web && npm run build) && node bench/wallpaper_page.mjs [messages] [rounds] [bare] [warm=N]
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from '../web/node_modules/playwright-core/index.mjs'
import { CHROMIUM, chromiumArgs } from '../web/tests/e2e/chromium.mjs'
import { cardContext } from './card_context.mjs'
import { startServer } from '../web/tests/e2e/server.mjs'
import { intervalMessage, intervalPayload } from '../web/tests/fixtures/interval_message.js'

const here = dirname(fileURLToPath(import.meta.url))
const args = process.argv.slice(2)
const numbers = args.filter((a) => /^\d+$/.test(a)).map(Number)
const total = numbers[0] ?? 20000
const rounds = numbers[1] ?? 200
const withBare = args.includes('bare')
const warm = Number(args.find((a) => a.startsWith('warm='))?.slice(5) ?? 0)

// Cross-origin isolated, so that performance.now() counts in microseconds
// rather than tenths of a millisecond.
const server = await startServer(join(here, '..', 'web', 'dist'), {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
})
const origin = `http://127.0.0.1:${server.address().port}`
const browser = await chromium.launch({ executablePath: CHROMIUM, args: chromiumArgs() })
const context = await cardContext(browser)
const payload = intervalPayload(intervalMessage(new Date()))

// A fresh card page after two messages (the first makes the chart), with the
// option object the card gave its chart kept as window.__cardOption.
async function openCard() {
  const p = await context.newPage()
  await p.goto(origin + '/wallpaper')
  await p.locator('.card').waitFor()
  await p.evaluate(
    ({ payload }) => {
      window.__deliver(payload)
      const chart = window.__wallpaperEcharts.getInstanceByDom(document.querySelector('.chart'))
      const setOption = chart.setOption
      chart.setOption = function (option, ...rest) {
        window.__cardOption = option
        return setOption.call(this, option, ...rest)
      }
      window.__deliver(payload)
    },
    { payload },
  )
  return p
}

let page = await openCard()
let cdp = await context.newCDPSession(page)

// The heap's compiled code (V8's bytecode and optimised machine code, which
// grows as more of the page's and ECharts' functions are optimised) and
// everything else, from a heap snapshot; everything else is again split into
// the engine's own tables ("system / ..." entries other than closure
// contexts: hidden classes, weak lists of the code) and the page's data (the
// objects, strings, arrays, closures and DOM objects that the page, ECharts
// and the browser hold). Telling them apart shows whether growth is retained
// data.
async function heapParts() {
  const chunks = []
  const take = (e) => chunks.push(e.chunk)
  cdp.on('HeapProfiler.addHeapSnapshotChunk', take)
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false })
  cdp.off('HeapProfiler.addHeapSnapshotChunk', take)
  const snap = JSON.parse(chunks.join(''))
  const fields = snap.snapshot.meta.node_fields
  const types = snap.snapshot.meta.node_types[0]
  const typeAt = fields.indexOf('type')
  const sizeAt = fields.indexOf('self_size')
  const nameAt = fields.indexOf('name')
  let code = 0
  let engine = 0
  let data = 0
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const size = snap.nodes[i + sizeAt]
    const type = types[snap.nodes[i + typeAt]]
    const name = snap.strings[snap.nodes[i + nameAt]]
    if (type === 'code') code += size
    else if (type === 'object shape' || (name.startsWith('system / ') && name !== 'system / Context')) engine += size
    else data += size
  }
  return { code, other: engine + data, engine, data }
}

async function heapAfter(count, bare = false) {
  await page.evaluate(
    ({ p, n, bare }) => {
      for (let i = 0; i < n; i++) {
        if (bare) window.__bare.setOption(window.__cardOption, true)
        else window.__deliver(p)
      }
    },
    { p: payload, n: count, bare },
  )
  await cdp.send('HeapProfiler.collectGarbage')
  await cdp.send('HeapProfiler.collectGarbage')
  const used = (await cdp.send('Runtime.getHeapUsage')).usedSize
  return { used, ...(await heapParts()) }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

if (warm > 0) await heapAfter(warm)
const heap1000 = await heapAfter(1000 - 2)
const heapTotal = await heapAfter(total - 1000)

// One message against a bare setOption of the same option, alternating. The
// await lets the page's own rendering (Vue's update of tabs, quotes and feed,
// queued as a microtask) run inside the card's time; the bare side gets the
// same await.
const times = await page.evaluate(
  async ({ p, n }) => {
    const echarts = window.__wallpaperEcharts
    const card = echarts.getInstanceByDom(document.querySelector('.chart'))
    const option = window.__cardOption
    const bareEl = document.createElement('div')
    bareEl.style.cssText = 'position:absolute;left:0;top:400px;width:333px;height:132px'
    document.body.append(bareEl)
    const bare = echarts.init(bareEl)
    const shell = []
    const plain = []
    for (let i = 0; i < n; i++) {
      let t = performance.now()
      window.__deliver(p)
      await Promise.resolve()
      card.getZr().refreshImmediately()
      shell.push(performance.now() - t)
      t = performance.now()
      bare.setOption(option, true)
      await Promise.resolve()
      bare.getZr().refreshImmediately()
      plain.push(performance.now() - t)
    }
    return { shell, plain }
  },
  { p: payload, n: rounds },
)

const kib = (v) => `${(v / 1024).toFixed(0)} KiB`
const ratio = (a, b) => `${(b / a).toFixed(3)}x`
const part = (a, b, key) => `${kib(a[key])} -> ${kib(b[key])} (${ratio(a[key], b[key])})`
const warmed = warm > 0 ? ` (after ${warm} warm-up messages)` : ''
console.log(`heap after 1000 messages${warmed}   ${kib(heap1000.used)}`)
console.log(`heap after ${total} messages${warmed}  ${kib(heapTotal.used)}  (${ratio(heap1000.used, heapTotal.used)}, goal 1.1x)`)
console.log(
  `  snapshot: compiled code ${part(heap1000, heapTotal, 'code')}; everything else ${part(heap1000, heapTotal, 'other')}: ` +
    `engine tables ${part(heap1000, heapTotal, 'engine')}, page data ${part(heap1000, heapTotal, 'data')}`,
)
const s = median(times.shell)
const b = median(times.plain)
console.log(`one message (median of ${rounds})  ${s.toFixed(3)} ms; bare setOption ${b.toFixed(3)} ms  (${(s / b).toFixed(3)}x, goal 1.3x)`)
// What a user could notice: a message handled within one frame at 60 Hz,
// collections included (the mean and the slowest rounds carry them).
const mean = times.shell.reduce((a, t) => a + t, 0) / rounds
const p99 = [...times.shell].sort((a, b) => a - b)[Math.min(rounds - 1, Math.floor(rounds * 0.99))]
console.log(`one message: mean ${mean.toFixed(3)} ms, 99th percentile ${p99.toFixed(3)} ms  (budget 16.7 ms, one frame)`)
if (withBare) {
  await page.close()
  page = await openCard()
  cdp = await context.newCDPSession(page)
  // Two messages gave the card's option; from then on only the bare chart works.
  await page.evaluate(
    () => {
      const el = document.createElement('div')
      el.style.cssText = 'position:absolute;left:0;top:400px;width:333px;height:132px'
      document.body.append(el)
      window.__bare = window.__wallpaperEcharts.init(el)
    },
  )
  if (warm > 0) await heapAfter(warm, true)
  const bare1000 = await heapAfter(1000, true)
  const bareTotal = await heapAfter(total - 1000, true)
  console.log(
    `bare chart alone, heap after 1000 / ${total} setOption calls${warmed}  ${kib(bare1000.used)} -> ${kib(bareTotal.used)} ` +
      `(${ratio(bare1000.used, bareTotal.used)}); compiled code ${ratio(bare1000.code, bareTotal.code)}, ` +
      `everything else ${ratio(bare1000.other, bareTotal.other)}: engine tables ${ratio(bare1000.engine, bareTotal.engine)}, ` +
      `page data ${ratio(bare1000.data, bareTotal.data)}`,
  )
}
await browser.close()
server.close()
