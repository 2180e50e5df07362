// The price card page's browser context in Chromium, shared by the card
// benches: the card's size, and in place of the shell's bridge a stub that
// answers the size commands and hands `interval_msg` payloads given to
// window.__deliver(payload) to the page's listeners.
export async function cardContext(browser) {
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
  return context
}
