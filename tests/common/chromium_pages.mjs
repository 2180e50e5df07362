// What the page-script tests in headless Chromium share: the script printer
// named on the command line, a local server that answers for made-up host
// names, and a browser whose pages are opened and closed per case, each case
// failing on an uncaught error of any page it opened.
import { createRequire } from 'node:module'
import { createServer } from 'node:http'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'

import { CHROMIUM, chromiumArgs } from '../../web/tests/e2e/chromium.mjs'

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web')
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core')

// The program named by the first argument; the usage line and exit 2 without it.
export function printerArgument(usage) {
  const printer = process.argv[2]
  if (!printer) {
    console.error(`usage: ${usage}`)
    process.exit(2)
  }
  return printer
}

// A describe() block with one it() per case. Every name in `hosts` resolves
// to a server on 127.0.0.1 that answers with `serve(req, res)`; `args` are
// further browser flags. Each case runs as `run(c, { url, open })`:
// url(host, path) is the address of `path` on `host`, and
// open(initScript, contextOptions) gives a page of a new 800 x 600 context
// that runs `initScript` in each document.
export function describeInChromium(title, { hosts, serve, args = [], concurrency = 1 }, cases, run) {
  describe(title, { concurrency }, () => {
    let server
    let browser
    let url
    before(async () => {
      server = createServer(serve)
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
      const port = server.address().port
      url = (host, path) => `http://${host}:${port}${path}`
      const rules = hosts.map((host) => `MAP ${host} 127.0.0.1`).join(', ')
      browser = await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: chromiumArgs([...args, `--host-resolver-rules=${rules}`]),
      })
    })
    after(async () => {
      await browser?.close()
      server?.close()
    })
    for (const c of cases) {
      it(c.name, async () => {
        const contexts = []
        const errors = []
        const open = async (initScript, options = {}) => {
          const context = await browser.newContext({ viewport: { width: 800, height: 600 }, ...options })
          contexts.push(context)
          await context.addInitScript({ content: initScript })
          const page = await context.newPage()
          page.on('pageerror', (e) => errors.push(String(e)))
          return page
        }
        try {
          await run(c, { url, open })
          assert.deepEqual(errors, [])
        } finally {
          for (const context of contexts) await context.close()
        }
      })
    }
  })
}
