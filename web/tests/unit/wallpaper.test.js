import { describe, expect, it, vi } from 'vitest'
import { axisBounds, bubbles, BUBBLES, dayAnchor, hourScan, labelCut, parsePointTime, tooltipText } from '../../src/pages/wallpaper/chart.js'
import { decodeMessage, FEED_CAP, feedText, FEED_RESET_AT, nextFeed, readMessage, tabSpj } from '../../src/pages/wallpaper/message.js'
import { intervalMessage, intervalPayload } from '../fixtures/interval_message.js'
import { HEIGHT_LIMITS, RATIO, WIDTH_LIMITS, adoptShellFactor, makeSpacer, outward, predict } from '../../src/pages/wallpaper/resize.js'

const pt = (name, price) => ({ name, value: [name, price] })
const enc = (v) => encodeURIComponent(JSON.stringify(v))

describe('value axis', () => {
  it.each([
    ['a range', [548.12, 550.37, 549], { min: '547.00', max: '551.00', interval: 1.33 }],
    ['a flat whole price', [550, 550], { min: '549.00', max: '551.00', interval: 0.67 }],
    ['a flat fractional price', [548.12, 548.12], { min: '548.00', max: '549.00', interval: 0.33 }],
    ['a single point', [548.5], { min: '548.00', max: '549.00', interval: 0.33 }],
    ['prices as text, points without a finite price left out', ['548.12', 'x', null, '', '550.37'], { min: '547.00', max: '551.00', interval: 1.33 }],
  ])('%s', (_, prices, expected) => {
    expect(axisBounds(prices.map((p, i) => pt(`2024-1-5 09:${String(i).padStart(2, '0')}:00`, p)))).toEqual(expected)
  })

  it('has no bounds without a finite price', () => {
    expect(axisBounds([pt('2024-1-5 09:00:00', 'x')])).toBeNull()
    expect(axisBounds([])).toBeNull()
  })
})

describe('hour scan and bubbles', () => {
  it('keeps hour 0 when the first point is already the latest, so the highest bubble takes shape B', () => {
    const h = hourScan([pt('2024-1-5 15:00:00', 1), pt('2024-1-5 09:00:00', 2)])
    expect(h.latestHour).toBe(0)
    expect(bubbles(h).max).toEqual({ symbol: BUBBLES.B, offset: ['52%', '-35%'] })
  })

  it('takes shape A after noon, shape C for an earliest point after noon', () => {
    const h = hourScan([pt('2024-1-5 13:30:00', 1), pt('2024-1-5 12:59:00', 1), pt('2024-1-5 14:00:00', 1)])
    expect(h).toEqual({ latestHour: 14, earliestHour: 12 })
    const late = hourScan([pt('2024-1-5 14:00:00', 1), pt('2024-1-5 13:00:00', 1), pt('2024-1-5 13:00:00', 1)])
    expect(late.earliestHour).toBe(13)
    expect(bubbles({ latestHour: 13, earliestHour: 13 })).toEqual({
      max: { symbol: BUBBLES.A, offset: ['-52%', '-35%'] },
      min: { symbol: BUBBLES.C, offset: ['-55%', '35%'] },
    })
    expect(bubbles({ latestHour: 12, earliestHour: 12 }).min).toEqual({ symbol: BUBBLES.D, offset: ['55%', '35%'] })
  })

  it('reads point names as local time and nothing else', () => {
    expect(parsePointTime('2024-1-5 9:05:07')).toEqual(new Date(2024, 0, 5, 9, 5, 7))
    for (const bad of ['2024-01-05T09:05:07', '2024/1/5 09:05:07', '2024-1-5', '', undefined]) {
      expect(parsePointTime(bad)).toBeNull()
    }
  })
})

describe('labels and the day anchor', () => {
  it.each([
    [547.3, '547.30'],
    [547.05, '547.05'],
    [547, '547.00'],
    [549.666, '549.66'],
    [0.1 + 0.2, '0.30'],
    [1e-7, '0.00'],
  ])('%s → %s', (v, text) => {
    expect(labelCut(v)).toBe(text)
  })

  it('spans the local day without leading zeros', () => {
    expect(dayAnchor(new Date(2024, 0, 5, 13, 0, 0)).map((p) => [p.name, p.value])).toEqual([
      ['2024-1-5 00:00:00', ['2024-1-5 00:00:00']],
      ['2024-1-5 23:59:59', ['2024-1-5 23:59:59']],
    ])
  })

  it('escapes the tooltip text and gives none without a price', () => {
    const escape = (s) => s.replaceAll('<', '&lt;')
    expect(tooltipText([{ seriesName: '日期', data: pt('<b>x', '<i>1') }], escape)).toBe('&lt;b>x<br/>实时金价:&lt;i>1')
    expect(tooltipText([{ seriesName: '日期', data: { name: 'x', value: ['x'] } }], escape)).toBe('')
  })
})

describe('message decoding', () => {
  it.each([
    ['not text', 5],
    ['a cut escape', '%E4%'],
    ['not JSON', encodeURIComponent('{x')],
    ['null', 'null'],
    ['an array', '%5B%5D'],
    ['a number', '5'],
    ['a JSON string', enc('abc')],
  ])('drops %s', (_, payload) => {
    expect(decodeMessage(payload)).toBeInstanceOf(Error)
  })

  it('reads a valid message, counting odd fields as empty', () => {
    const msg = decodeMessage(enc({ gold1: { goldName: 'a' }, gold2: 'x', allData: 'x', trades: [{ userName: 'u' }] }))
    const read = readMessage(msg)
    expect(read.golds).toEqual([{ goldName: 'a' }, {}, {}, {}])
    expect(read.quotes).toEqual([])
    expect(read.trades).toEqual([{ userName: 'u', isTrade: true }])
    expect(read.contents).toEqual([])
  })

  // What decodeURIComponent then JSON.parse give, values and error messages
  // alike, for well-formed and malformed escapes and UTF-8.
  function plainDecode(payload) {
    let text
    try {
      text = decodeURIComponent(payload)
    } catch (e) {
      return new Error(`interval_msg payload is not URI-encoded: ${e.message}`)
    }
    try {
      return JSON.parse(text)
    } catch (e) {
      return new Error(`interval_msg payload is not JSON: ${e.message}`)
    }
  }
  const fixture = intervalPayload(intervalMessage(new Date(2024, 0, 5)))
  it.each([
    ['the fixture', fixture],
    ['lower-case escapes', fixture.replace(/%[0-9A-F]{2}/g, (e) => e.toLowerCase())],
    ['two-, three- and four-byte characters', enc({ a: 'é中😀', b: ['\u2028', '\ufeff'] })],
    ['an escaped backslash before a character', enc({ a: '\\中' })],
    ['a backslash escaping a character', encodeURIComponent('{"a":"\\中"}')],
    ['a character outside a string', encodeURIComponent('{"a":1}中')],
    ['a character in a bad document', encodeURIComponent('{"a":"中",}')],
    ['a character left unescaped', '%7B%22a%22%3A%22' + '中' + '%22%7D'],
    ['an escaped quote in a string', enc({ a: 'x"中"\n' })],
    ['an overlong form', '%7B%22a%22%3A%22%C0%80%22%7D'],
    ['a surrogate', '%7B%22a%22%3A%22%ED%A0%80%22%7D'],
    ['past U+10FFFF', '%7B%22a%22%3A%22%F4%90%80%80%22%7D'],
    ['a cut sequence', '%7B%22a%22%3A%22%E4%B8%22%7D'],
    ['a cut escape', '%7B%22a%22%3A1%7D%E'],
    ['a bad escape', '%7B%22a%22%3A1%7D%G0'],
    ['a lone continuation byte', '%7B%22a%22%3A%22%80%22%7D'],
  ])('decodes %s as decodeURIComponent and JSON.parse do', (_, payload) => {
    const want = plainDecode(payload)
    const got = decodeMessage(payload)
    if (want instanceof Error || want === null || typeof want !== 'object' || Array.isArray(want)) {
      expect(got).toBeInstanceOf(Error)
      if (want instanceof Error) expect(got.message).toBe(want.message)
    } else {
      expect(got).toEqual(want)
    }
  })

  it('keeps only the first three quote rows', () => {
    expect(readMessage({ allData: [1, 2, 3, 4] }).quotes).toEqual([1, 2, 3])
  })
})

describe('feed', () => {
  const read = readMessage({ trades: [{ userName: 't' }], content: [{ userName: 'c' }] })

  it('fills an empty feed with trades then content, and leaves a full one alone', () => {
    const first = nextFeed([], 0, read)
    expect(first.feed.map((i) => i.userName)).toEqual(['t', 'c'])
    const other = readMessage({ trades: [{ userName: 'x' }] })
    expect(nextFeed(first.feed, first.counter, other).feed).toBe(first.feed)
  })

  it('holds at most FEED_CAP items, the first trades then content, through a stream of growing messages', () => {
    expect(FEED_CAP).toBe(50)
    const items = (n, name) => Array.from({ length: n }, (_, i) => ({ userName: `${name}${i}` }))
    const cases = [
      [30, 30, [...items(30, 't'), ...items(20, 'c')]],
      [60, 5, items(50, 't')],
      [0, 80, items(50, 'c')],
      [40000, 40000, items(50, 't')],
    ]
    for (const [trades, contents, want] of cases) {
      const got = nextFeed([], 0, readMessage({ trades: items(trades, 't'), content: items(contents, 'c') })).feed
      expect(got.map((i) => i.userName)).toEqual(want.map((i) => i.userName))
    }
    // A stream whose lists grow with every message, across the counter's reset.
    let state = { feed: [], counter: FEED_RESET_AT - 3 }
    for (let n = 1; n <= 8; n++) {
      state = nextFeed(state.feed, state.counter, readMessage({ trades: items(n * 20, 't'), content: items(n * 20, 'c') }))
      expect(state.feed.length).toBeLessThanOrEqual(FEED_CAP)
    }
    expect(state.feed.length).toBe(FEED_CAP)
  })

  it('empties at the 250 000th message and refills at the next', () => {
    const at = nextFeed([{ userName: 'old' }], FEED_RESET_AT - 1, read)
    expect(at).toEqual({ feed: [], counter: 0 })
    expect(nextFeed(at.feed, at.counter, read).feed.map((i) => i.userName)).toEqual(['t', 'c'])
  })

  it.each([
    [{ userName: '张', tradeTimeStr: '10:00', tradeLabel: '买入', tradeText: '黄金', tradePrice: '550', isTrade: true }, '张', ' 10:00买入黄金550'],
    [{ userName: '张', tradeTimeStr: '10:00', tradeLabel: '买入', tradeText: '黄金', isTrade: true }, '张', ' 10:00买入黄金'],
    [{ userName: '李', publishTime: '09:30', isContent: true }, '李', ' 09:30发布了新内容 '],
    [{ tradeText: 'x' }, null, '{"tradeText":"x"}'],
  ])('feed text %#', (item, name, text) => {
    expect(feedText(item)).toEqual({ name, text })
  })

  it('describes a tab by product name and id, leaving absent ones out', () => {
    expect(tabSpj({ goldName: '民生', productId: 7 })).toBe('{"productName":"民生","productId":7}')
    expect(tabSpj({ productId: '7' })).toBe('{"productId":"7"}')
    expect(tabSpj({})).toBe('{}')
  })
})

describe('resize prediction', () => {
  it.each([
    ['n', 0, -10, 447 * ((294 + 10) / 294)],
    ['s', 0, 10, 447 * ((294 + 10) / 294)],
    ['e', 10, 0, 457],
    ['w', 10, 0, 437],
    ['ne', 6, -4, 452],
    ['nw', -6, -4, 452],
    ['se', 6, 4, 452],
    ['sw', -6, 4, 452],
    ['se', -6, -4, 442],
  ])('%s by (%d, %d) at t = 1', (dir, dx, dy, width) => {
    const p = predict(dir, dx, dy, 1)
    expect(p.width).toBeCloseTo(width, 9)
    expect(p.height).toBeCloseTo(width / RATIO, 9)
    expect(p.factor).toBeCloseTo(width / 447, 12)
  })

  it('keeps the limits', () => {
    expect(predict('e', -1000, 0, 1).width).toBe(WIDTH_LIMITS[0])
    expect(predict('e', 5000, 0, 1).width).toBe(WIDTH_LIMITS[1])
    expect(predict('s', 0, -1000, 1).height).toBe(HEIGHT_LIMITS[0])
    expect(predict('n', 0, -5000, 1).height).toBe(HEIGHT_LIMITS[1])
  })

  it.each([
    ['ne', 0, -1, true], ['ne', 1, 0, true], ['ne', 0, 0, false], ['ne', 1, 1, false],
    ['nw', 0, -1, true], ['nw', -1, 0, true], ['nw', 0, 0, false], ['nw', -1, 1, false],
    ['se', 0, 1, true], ['se', 1, 0, true], ['se', 0, 0, false], ['se', 1, -1, false],
    ['sw', 0, 1, true], ['sw', -1, 0, true], ['sw', 0, 0, false], ['sw', 1, 1, false],
  ])('%s outward for (%d, %d): %s', (dir, dx, dy, out) => {
    expect(outward(dir, dx, dy)).toBe(out)
  })

  it('writes the factor only beyond 0.001', () => {
    expect(predict('e', 0.4, 0, 1).changed).toBe(false)
    expect(predict('e', 0.5, 0, 1).changed).toBe(true)
  })

  it('adopts the shell factor only beyond 0.01', () => {
    expect(adoptShellFactor({ width: 447 * 1.005 }, 1)).toBeNull()
    expect(adoptShellFactor({ width: 447 * 1.02 }, 1)).toBeCloseTo(1.02, 12)
    expect(adoptShellFactor({ width: 'x' }, 1)).toBeNull()
  })
})

describe('resize call spacing', () => {
  it('calls at 0, 4 and 8 ms with the deltas of the moves at 0, 2 and 5 ms', () => {
    vi.useFakeTimers()
    try {
      const start = Date.now()
      const calls = []
      const spacer = makeSpacer((dx, dy) => calls.push([Date.now() - start, dx, dy]), { now: () => Date.now() })
      const moveAt = (t, d) => {
        vi.advanceTimersByTime(t - (Date.now() - start))
        spacer.move(d, -d)
      }
      moveAt(0, 10)
      moveAt(1, 11)
      moveAt(2, 12)
      moveAt(5, 15)
      vi.advanceTimersByTime(20)
      expect(calls).toEqual([
        [0, 10, -10],
        [4, 12, -12],
        [8, 15, -15],
      ])
    } finally {
      vi.useRealTimers()
    }
  })
})
