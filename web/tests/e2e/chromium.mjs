// Debian's Chromium as the browser tests start it: headless, and kept off
// the network it cannot reach here (background services, updates, sync).
export const CHROMIUM = process.env.MAROVIA_CHROMIUM ?? '/usr/bin/chromium'

export function chromiumArgs(extra = []) {
  return [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    ...extra,
  ]
}
