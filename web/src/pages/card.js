// What the two card pages share: reading the card's duration, the close
// timer, closing the card once, the events that close it and the click
// through to the main window.
import { ref } from 'vue'
import { invoke, listen } from '../kerno.js'

// Longest delay a timer keeps; longer ones would fire at once.
export const MAX_TIMER_MS = 2147483647
// Time the closing card stays on screen (its slide-out) before its window hides.
export const CLOSE_DELAY_MS = 220
export const DEFAULT_DURATION_MS = 5000

// A query value as one text: the first of repeated keys, '' when absent.
export function queryText(value) {
  if (Array.isArray(value)) value = value[0]
  return value == null ? '' : String(value)
}

// `duration` of the query as a number; none when absent or empty.
export function queryDuration(value) {
  const text = queryText(value)
  return text === '' ? undefined : Number(text)
}

// Closes the card after `duration()` ms (a number above 0; others never),
// held to the longest delay a timer keeps.
export function useCloseTimer(duration, onExpire) {
  let timer = null
  const stop = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  const start = () => {
    stop()
    const d = duration()
    if (typeof d === 'number' && d > 0) timer = setTimeout(onExpire, Math.min(d, MAX_TIMER_MS))
  }
  return { start, stop }
}

// Closing: stop the timer, enter the closing state, and 220 ms later ask the
// shell to hide the window. A card asks once: a second request (the timer
// and a click, two clicks) would clear the shell's showing flag while the
// next card is already on its way into this window.
export function useCardClose(stopTimer) {
  const closing = ref(false)
  const contentHidden = ref(false)
  let requested = false
  let pending = null
  const close = (deactivate = false) => {
    if (requested) return
    requested = true
    stopTimer()
    closing.value = true
    pending = setTimeout(async () => {
      pending = null
      try {
        await invoke('close_notification_window', { deactivate })
      } catch {
        contentHidden.value = true
      }
    }, CLOSE_DELAY_MS)
  }
  // A new card in this document: it may be closed again.
  const reopen = () => {
    requested = false
    closing.value = false
    contentHidden.value = false
  }
  const dispose = () => {
    if (pending !== null) clearTimeout(pending)
    pending = null
  }
  return { closing, contentHidden, close, reopen, dispose }
}

// The shell's events that close a card, whatever their payload.
const CLOSE_EVENTS = ['notify:hide', 'notify:clear']

// Listens to the closing events; returns the function that stops listening.
// A listener that cannot start is written to the console and the others
// still start.
export function listenCloseEvents(onClose) {
  const stops = []
  for (const event of CLOSE_EVENTS) {
    try {
      stops.push(listen(event, onClose))
    } catch (e) {
      console.error(`listen ${event} failed`, e)
    }
  }
  return () => {
    for (const stop of stops.splice(0)) stop()
  }
}

// A click on the card's content: asks the main window's page to act, then
// closes the card, also when the main page is gone.
export async function clickThrough(command, closeCard) {
  try {
    await invoke(command)
  } catch {
    // The main page may be gone; the card closes all the same.
  }
  closeCard(false)
}
