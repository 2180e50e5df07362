// Resizing the price card by its handles: the page predicts the size the
// shell will give, and spaces its live resize calls.

export const DESIGN_WIDTH = 447
export const DESIGN_HEIGHT = 294
export const RATIO = DESIGN_WIDTH / DESIGN_HEIGHT
export const WIDTH_LIMITS = [200, 2000]
export const HEIGHT_LIMITS = [200 / RATIO, 2000 / RATIO]
export const CALL_SPACING_MS = 4
export const PREDICTION_THRESHOLD = 0.001
export const CONSISTENCY_TOLERANCE = 0.01
export const MIN_DRAG_PX = 5
export const REDRAW_DELAY_MS = 150
export const DIRECTIONS = ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw']

const clamp = (v, [lo, hi]) => Math.min(hi, Math.max(lo, v))

// Whether a corner drag points outward from that corner.
export function outward(direction, dx, dy) {
  switch (direction) {
    case 'ne':
      return (dx > 0 && dy <= 0) || (dx >= 0 && dy < 0)
    case 'nw':
      return (dx < 0 && dy <= 0) || (dx <= 0 && dy < 0)
    case 'se':
      return (dx > 0 && dy >= 0) || (dx >= 0 && dy > 0)
    case 'sw':
      return (dx < 0 && dy >= 0) || (dx <= 0 && dy > 0)
    default:
      return false
  }
}

// The size the card takes for one handle move at factor t, and the factor it
// means. `changed` says whether the factor moved far enough to be written.
export function predict(direction, dx, dy, t) {
  const w = DESIGN_WIDTH * t
  const h = DESIGN_HEIGHT * t
  let width
  let height
  if (direction === 'n' || direction === 's') {
    height = clamp(direction === 'n' ? h - dy : h + dy, HEIGHT_LIMITS)
    width = height * RATIO
  } else if (direction === 'e' || direction === 'w') {
    width = clamp(direction === 'e' ? w + dx : w - dx, WIDTH_LIMITS)
    height = width / RATIO
  } else {
    const l = (Math.abs(dx) + Math.abs(dy)) / 2
    width = clamp(outward(direction, dx, dy) ? w + l : w - l, WIDTH_LIMITS)
    height = width / RATIO
  }
  const factor = width / DESIGN_WIDTH
  return { width, height, factor, changed: Math.abs(factor - t) > PREDICTION_THRESHOLD }
}

// Calls `call(dx, dy)` at most once per spacing interval. A move inside the
// interval replaces any pending trailing call with its own delta; the deltas
// of the moves in between are not added up.
export function makeSpacer(call, { now = () => performance.now(), setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let last = -Infinity
  let pending = null
  const fire = (dx, dy) => {
    last = now()
    call(dx, dy)
  }
  return {
    move(dx, dy) {
      const elapsed = now() - last
      if (elapsed >= CALL_SPACING_MS) {
        if (pending) {
          clearTimer(pending)
          pending = null
        }
        fire(dx, dy)
        return
      }
      if (pending) clearTimer(pending)
      pending = setTimer(() => {
        pending = null
        fire(dx, dy)
      }, CALL_SPACING_MS - elapsed)
    },
    cancel() {
      if (pending) clearTimer(pending)
      pending = null
    },
  }
}

// The shell's factor from a window size answer, when it differs enough from
// the page's to be adopted; otherwise null.
export function adoptShellFactor(size, t) {
  const width = Number(size?.width)
  if (!Number.isFinite(width) || width <= 0) return null
  const shell = width / DESIGN_WIDTH
  return Math.abs(shell - t) > CONSISTENCY_TOLERANCE ? shell : null
}
