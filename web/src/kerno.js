// The one way local pages talk to the shell: commands, page events and the
// operations on the page's own window. Everything goes through the bridge the
// shell injects as window.__KERNO__; it is looked up at call time so that a
// page (or a test) never holds on to a stale bridge.

export class BridgeUnavailableError extends Error {
  constructor() {
    super('kerno bridge unavailable')
    this.name = 'BridgeUnavailableError'
  }
}

function bridge() {
  const b = typeof window !== 'undefined' ? window.__KERNO__ : undefined
  if (!b || typeof b.invoke !== 'function') throw new BridgeUnavailableError()
  return b
}

// Calls a native command; resolves with its answer, rejects with its error.
export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(bridge().invoke(cmd, args))
  } catch (e) {
    return Promise.reject(e)
  }
}

// Listens for a page event. Without `source` every event of that name is
// delivered; with `source` (a window label) only those sent from that window
// or sent with no source. The handler gets {event, payload, source}, source
// being the sending window's label or null.
// Returns a function that stops listening.
export function listen(event, handler, { source } = {}) {
  const b = bridge()
  const id = source === undefined ? b.listen(event, handler) : b.listen(event, handler, { source })
  const stop = () => b.unlisten(id)
  stop.id = id
  return stop
}

// Stops a listener by the id the bridge gave it (the `id` of listen's result).
export function unlisten(id) {
  bridge().unlisten(id)
}

// Sends an event from this page to the native side.
export function emit(event, payload = null) {
  bridge().emit(event, payload)
}

function windowOp(op) {
  return () => invoke(`plugin:window|${op}`)
}

// Operations on the window that shows this page.
export const currentWindow = Object.freeze({
  show: windowOp('show'),
  hide: windowOp('hide'),
  close: windowOp('close'),
  minimize: windowOp('minimize'),
  unminimize: windowOp('unminimize'),
  maximize: windowOp('maximize'),
  setFocus: windowOp('set_focus'),
  startDragging: windowOp('start_dragging'),
  openDevtools: windowOp('open_devtools'),
  innerSize: windowOp('inner_size'),
  outerPosition: windowOp('outer_position'),
  scaleFactor: windowOp('scale_factor'),
})

export default { invoke, listen, unlisten, emit, currentWindow }
