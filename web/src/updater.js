// The shell's updater as the update page uses it. Each request listens for
// its answer before it asks, so an answer that comes at once is not missed.
import { emit, invoke, listen } from './kerno.js'

export const CHECK_EVENT = 'kerno://update'
export const INSTALL_EVENT = 'kerno://update-install'
export const AVAILABLE_EVENT = 'kerno://update-available'
export const STATUS_EVENT = 'kerno://update-status'

// Listens to `events` ([[name, handler(payload, settle)]]) until one settles,
// then sends `request`.
function ask(request, events) {
  return new Promise((resolve, reject) => {
    const stops = []
    let settled = false
    const settle = (ok, value) => {
      if (settled) return
      settled = true
      for (const stop of stops) stop()
      ok ? resolve(value) : reject(value)
    }
    try {
      for (const [name, handler] of events) {
        stops.push(listen(name, ({ payload }) => handler(payload, settle)))
      }
      emit(request)
    } catch (e) {
      settle(false, e)
    }
  })
}

// The offered update {version, name?, date, notes}, or null when up to date;
// rejects with the shell's error.
export function checkForUpdate() {
  return ask(CHECK_EVENT, [
    [AVAILABLE_EVENT, (payload, settle) => settle(true, payload)],
    [
      STATUS_EVENT,
      (payload, settle) => {
        if (payload?.status === 'UPTODATE') settle(true, null)
        else if (payload?.status === 'ERROR') settle(false, payload.error)
      },
    ],
  ])
}

// Resolves once the shell reports the installation done; rejects with its error.
export function installUpdate() {
  return ask(INSTALL_EVENT, [
    [
      STATUS_EVENT,
      (payload, settle) => {
        if (payload?.status === 'DONE') settle(true, null)
        else if (payload?.status === 'ERROR') settle(false, payload.error)
      },
    ],
  ])
}

export function relaunch() {
  return invoke('plugin:process|relaunch')
}

export function appVersion() {
  return invoke('plugin:app|version')
}

// Percentage of `done` of `total`, clamped to 0 … 100; null when total is not positive.
export function percentOf(done, total) {
  const t = Number(total)
  const d = Number(done)
  if (!(t > 0) || !Number.isFinite(d)) return null
  return Math.min(100, Math.max(0, (d / t) * 100))
}

// The progress a DOWNLOADING status carries: its data is cumulative
// {transferred, total}.
export function downloadingPercent(payload) {
  const data = payload?.data ?? {}
  const total = data.total ?? data.contentLength ?? 0
  return percentOf(data.transferred ?? 0, total)
}

// The title line: "<name>V<version>更新", the name defaulting to the product's.
export function updateTitle(manifest) {
  if (!manifest) return 'Marovia客户端更新'
  return `${manifest.name || 'Marovia客户端'}V${manifest.version ?? ''}更新`
}
