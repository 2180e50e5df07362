// The feed's vertical ticker: one line in view, the next one slides up every
// `delay` ms, and after the last line the first comes again from below (the
// track carries a copy of the first line at its end; once the slide to the
// copy is over, the track jumps back to the real first line unseen). The
// ticker holds no timer while the page is hidden.
export const TICK_DELAY_MS = 3000
export const TICK_SPEED_MS = 300

// `view(index, moving)` shows the track at `index` (0 … count), sliding when
// `moving` is true. `doc` is the page's document (for its visibility).
export function makeTicker(count, view, { doc = document, delay = TICK_DELAY_MS, speed = TICK_SPEED_MS } = {}) {
  let index = 0
  let timer = null
  let snap = null
  let stopped = false

  const schedule = () => {
    if (stopped || timer !== null || doc.hidden) return
    timer = setTimeout(step, delay)
  }
  function step() {
    timer = null
    index += 1
    view(index, true)
    if (index >= count) {
      snap = setTimeout(() => {
        snap = null
        index = 0
        view(0, false)
      }, speed)
    }
    schedule()
  }
  const onVisibility = () => {
    if (doc.hidden) {
      if (timer !== null) clearTimeout(timer)
      timer = null
    } else {
      schedule()
    }
  }

  view(0, false)
  doc.addEventListener('visibilitychange', onVisibility)
  schedule()
  return {
    running: () => timer !== null,
    stop() {
      stopped = true
      doc.removeEventListener('visibilitychange', onVisibility)
      if (timer !== null) clearTimeout(timer)
      if (snap !== null) clearTimeout(snap)
      timer = snap = null
    },
  }
}
