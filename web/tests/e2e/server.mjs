// A small static server for the built pages, answering as the shell does:
// unknown routes get the start page (history fallback) and the start page
// gets the content-security policy in force with fresh nonces.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { createHash, randomBytes } from 'node:crypto'
import { extname, join, normalize, sep } from 'node:path'

const MIME = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
}

function inlineHashes(html, tag) {
  const re = new RegExp(`<${tag}(\\s[^>]*)?>([\\s\\S]*?)</${tag}>`, 'gi')
  const out = []
  for (const m of html.matchAll(re)) {
    if (/\ssrc\s*=/i.test(m[1] ?? '') || m[2].length === 0) continue
    out.push(`'sha256-${createHash('sha256').update(m[2]).digest('base64')}'`)
  }
  return out
}

export function policyFor(html, scriptNonce, styleNonce) {
  return [
    "default-src 'self'",
    'connect-src https://*.qelt.com',
    ["style-src 'self' 'unsafe-inline'", `'nonce-${styleNonce}'`, ...inlineHashes(html, 'style')].join(' '),
    ["script-src 'self' 'unsafe-inline' 'unsafe-eval'", `'nonce-${scriptNonce}'`, ...inlineHashes(html, 'script')].join(' '),
    "font-src 'self' data: kerno: https:",
    "img-src 'self' data: kerno: https://*.qeltimg.com",
  ].join('; ')
}

// `extraHeaders` go on every answer (the benches ask for cross-origin
// isolation, for finer timers).
export function startServer(root, extraHeaders = {}) {
  const base = normalize(root + sep)
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)
    let file = normalize(join(base, path))
    if (!file.startsWith(base)) {
      res.writeHead(403).end()
      return
    }
    let body
    try {
      body = await readFile(file)
    } catch {
      file = join(base, 'index.html')
      body = await readFile(file)
    }
    const headers = {
      'Content-Type': MIME[extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
      ...extraHeaders,
    }
    if (file.endsWith('.html')) {
      const scriptNonce = randomBytes(16).toString('hex')
      const styleNonce = randomBytes(16).toString('hex')
      const html = body.toString('utf8')
      headers['Content-Security-Policy'] = policyFor(html, scriptNonce, styleNonce)
      body = html.replaceAll('__KERNO_SCRIPT_NONCE__', scriptNonce).replaceAll('__KERNO_STYLE_NONCE__', styleNonce)
    }
    res.writeHead(200, headers).end(body)
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server))
  })
}
