// The price card page in Chromium beside bench_price_card_cpu: the same page
// (the built front end) and the same recorded interval_msg messages, one
// every 3 s; prints the CPU time of Chromium's processes (browser, renderer,
// the others it starts) per 3 s with a message and per 3 s without one while
// the feed ticker runs.
//   (cd web && npm run build)
//   build/bench/bench_price_card_cpu --write-messages /tmp/card_messages.txt 10
//   node bench/price_card_chromium.mjs /tmp/card_messages.txt [dist-folder, default web/dist]
import { readFileSync, readdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from '../web/node_modules/playwright-core/index.mjs'
import { CHROMIUM, chromiumArgs } from '../web/tests/e2e/chromium.mjs'
import { cardContext } from './card_context.mjs'
import { startServer } from '../web/tests/e2e/server.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const messages = readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean)
const ticks = 100 // USER_HZ of /proc/<pid>/stat on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const median = (v) => {
  const s = [...v].sort((a, b) => a - b)
  const n = s.length
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2
}

const isRenderer = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')
  } catch {
    return false
  }
}

// User + system CPU seconds of every process under `root` (not its own);
// with `renderers`, of its renderer processes only (the page's, as WebKit's
// web process is).
function treeCpu(root, renderers = false) {
  const parent = new Map()
  const cpu = new Map()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    let text
    try {
      text = readFileSync(`/proc/${name}/stat`, 'utf8')
    } catch {
      continue
    }
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ')
    parent.set(Number(name), Number(fields[1]))
    cpu.set(Number(name), (Number(fields[11]) + Number(fields[12])) / ticks)
  }
  let total = 0
  for (const [pid, seconds] of cpu) {
    for (let p = parent.get(pid) ?? 0; p > 1; p = parent.get(p) ?? 0) {
      if (p === root) {
        if (!renderers || isRenderer(pid)) total += seconds
        break
      }
    }
  }
  return total
}

const server = await startServer(process.argv[3] ?? join(here, '..', 'web', 'dist'))
const origin = `http://127.0.0.1:${server.address().port}`
const browser = await chromium.launch({ executablePath: CHROMIUM, args: chromiumArgs() })
// Chromium's processes are this program's descendants.
const root = process.pid
const context = await cardContext(browser)
const page = await context.newPage()
await page.goto(origin + '/wallpaper')
await page.locator('.card').waitFor()
const deliver = (payload) => page.evaluate((p) => window.__deliver(p), payload)
await deliver(messages[0])
await page.locator('.feed').waitFor()
await sleep(3000)

const idle = []
const idleRenderer = []
for (let i = 0; i < 5; ++i) {
  const c0 = treeCpu(root)
  const r0 = treeCpu(root, true)
  await sleep(3000)
  idle.push(treeCpu(root) - c0)
  idleRenderer.push(treeCpu(root, true) - r0)
}
const busy = []
const busyRenderer = []
for (const m of messages.slice(1)) {
  const c0 = treeCpu(root)
  const r0 = treeCpu(root, true)
  await deliver(m)
  await sleep(3000)
  busy.push(treeCpu(root) - c0)
  busyRenderer.push(treeCpu(root, true) - r0)
}
console.log(`chromium ${(await browser.version())}, ${busy.length} messages of ${messages[1].length} bytes`)
console.log(`chromium per 3 s with a message: median ${median(busy).toFixed(3)} s`)
console.log(
  `chromium per 3 s idle, ticker running: median ${median(idle).toFixed(3)} s = ${((median(idle) / 3) * 100).toFixed(1)} % of a core`,
)
console.log(`per message, idle taken off: ${(median(busy) - median(idle)).toFixed(3)} s`)
console.log(
  `renderer only: ${median(busyRenderer).toFixed(3)} s with a message, idle ${median(idleRenderer).toFixed(3)} s, ` +
    `per message ${(median(busyRenderer) - median(idleRenderer)).toFixed(3)} s`,
)
await browser.close()
server.close()
