// Reading the price card's `interval_msg` payload: URI-component-encoded JSON
// of one object. Anything else is dropped before the page's state changes.

export const FEED_RESET_AT = 250000
// The feed holds at most this many items, the first of the message's lists
// (the ones its carousel shows); a longer list costs a slide per item.
export const FEED_CAP = 50

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

// --- decoding ---------------------------------------------------------------
//
// decodeURIComponent of a message gives a string of two-byte characters (the
// names are Chinese) twice the size of its text, allocated apart from the
// young objects on every message; the garbage collections it brings cost the
// card more than the decoding itself. jsonText gives JSON.parse an equivalent
// one-byte text instead: ASCII as is, every other character as a \uXXXX
// escape (the same character inside a JSON string; outside one, invalid
// either way). Whatever it is unsure of (a bad or cut escape, a character
// that is not ASCII, an escape right after a backslash) leaves the message to
// decodeURIComponent, and so does a text JSON.parse refuses, so results and
// error messages are those of decodeURIComponent and JSON.parse.

const HEX_VALUE = new Int8Array(128).fill(-1)
for (let i = 0; i < 10; i++) HEX_VALUE[48 + i] = i
for (let i = 0; i < 6; i++) HEX_VALUE[65 + i] = HEX_VALUE[97 + i] = 10 + i
const HEX_DIGIT = new TextEncoder().encode('0123456789abcdef')
const BACKSLASH = 92
const ascii = new TextDecoder()
// Reused between messages (its size is the largest payload seen).
let bytes = new Uint8Array(0)

// The byte of the escape "%XY" at i, or -1.
function escapedByte(s, i) {
  if (i + 2 >= s.length || s.charCodeAt(i) !== 37) return -1
  const h = s.charCodeAt(i + 1)
  const l = s.charCodeAt(i + 2)
  const hv = h < 128 ? HEX_VALUE[h] : -1
  const lv = l < 128 ? HEX_VALUE[l] : -1
  return (hv | lv) < 0 ? -1 : (hv << 4) | lv
}

function writeUnitEscape(b, o, unit) {
  b[o] = BACKSLASH
  b[o + 1] = 117 // u
  b[o + 2] = HEX_DIGIT[unit >> 12]
  b[o + 3] = HEX_DIGIT[(unit >> 8) & 15]
  b[o + 4] = HEX_DIGIT[(unit >> 4) & 15]
  b[o + 5] = HEX_DIGIT[unit & 15]
  return o + 6
}

// The payload decoded as ASCII JSON text, or null when unsure. No output is
// longer than its input: "%XY" gives one byte, and a character of two, three
// or four UTF-8 bytes (6, 9 or 12 input characters) one or two escapes of six.
export function jsonText(s) {
  const n = s.length
  if (bytes.length < n) bytes = new Uint8Array(n)
  const b = bytes
  let o = 0
  for (let i = 0; i < n; i++) {
    const c = s.charCodeAt(i)
    if (c !== 37) {
      if (c >= 128) return null
      b[o++] = c
      continue
    }
    const lead = escapedByte(s, i)
    if (lead < 0) return null
    i += 2
    if (lead < 128) {
      b[o++] = lead
      continue
    }
    // A UTF-8 sequence, held to the well-formed ones (no overlong forms, no
    // surrogates, nothing past U+10FFFF).
    let more
    let cp
    let lo = 0x80
    let hi = 0xbf
    if (lead >= 0xc2 && lead <= 0xdf) {
      more = 1
      cp = lead & 0x1f
    } else if (lead >= 0xe0 && lead <= 0xef) {
      more = 2
      cp = lead & 0x0f
      if (lead === 0xe0) lo = 0xa0
      if (lead === 0xed) hi = 0x9f
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      more = 3
      cp = lead & 0x07
      if (lead === 0xf0) lo = 0x90
      if (lead === 0xf4) hi = 0x8f
    } else {
      return null
    }
    for (let k = 0; k < more; k++) {
      const next = escapedByte(s, i + 1)
      if (next < lo || next > hi) return null
      lo = 0x80
      hi = 0xbf
      cp = (cp << 6) | (next & 0x3f)
      i += 3
    }
    if (o > 0 && b[o - 1] === BACKSLASH) return null
    if (cp >= 0x10000) {
      o = writeUnitEscape(b, o, 0xd800 + ((cp - 0x10000) >> 10))
      o = writeUnitEscape(b, o, 0xdc00 + ((cp - 0x10000) & 0x3ff))
    } else {
      o = writeUnitEscape(b, o, cp)
    }
  }
  return ascii.decode(b.subarray(0, o))
}

// The decoded message, or an Error saying why it was dropped.
export function decodeMessage(payload) {
  if (typeof payload !== 'string') return new Error('interval_msg payload is not text')
  let value
  const text = jsonText(payload)
  try {
    value = text === null ? undefined : JSON.parse(text)
  } catch {
    value = undefined
  }
  if (value === undefined) {
    let plain
    try {
      plain = decodeURIComponent(payload)
    } catch (e) {
      return new Error(`interval_msg payload is not URI-encoded: ${e.message}`)
    }
    try {
      value = JSON.parse(plain)
    } catch (e) {
      return new Error(`interval_msg payload is not JSON: ${e.message}`)
    }
  }
  if (!isPlainObject(value)) return new Error('interval_msg payload is not an object')
  return value
}

// A gold record that is not an object counts as empty, and so does a list
// that is not an array.
export function goldRecord(v) {
  return isPlainObject(v) ? v : {}
}

export function list(v) {
  return Array.isArray(v) ? v : []
}

// The parts of one message the page keeps: the four records, the first three
// quote rows, and the feed's first trade and content notices, each marked.
export function readMessage(msg) {
  return {
    golds: [goldRecord(msg.gold1), goldRecord(msg.gold2), goldRecord(msg.gold3), goldRecord(msg.gold4)],
    quotes: list(msg.allData).slice(0, 3),
    trades: list(msg.trades)
      .slice(0, FEED_CAP)
      .map((t) => (isPlainObject(t) ? { ...t, isTrade: true } : t)),
    contents: list(msg.content)
      .slice(0, FEED_CAP)
      .map((c) => (isPlainObject(c) ? { ...c, isContent: true } : c)),
  }
}

// The feed and the message counter after one message: an empty feed takes the
// message's trades then its content, at most FEED_CAP of them; the counter's
// reset empties the feed, so the next message fills it again.
export function nextFeed(feed, counter, read) {
  let items = feed.length === 0 ? [...read.trades, ...read.contents].slice(0, FEED_CAP) : feed
  let count = counter + 1
  if (count >= FEED_RESET_AT) {
    count = 0
    items = []
  }
  return { feed: items, counter: count }
}

// One feed line: a leading emphasised name and the rest, or the item itself
// as text when it has no user name.
export function feedText(item) {
  if (!isPlainObject(item) || item.userName === undefined || item.userName === null || item.userName === '') {
    return { name: null, text: typeof item === 'string' ? item : JSON.stringify(item) }
  }
  const s = (v) => (v === undefined || v === null ? '' : String(v))
  if (item.isContent) {
    return { name: s(item.userName), text: ` ${s(item.publishTime)}发布了新内容 ` }
  }
  return {
    name: s(item.userName),
    text: ` ${s(item.tradeTimeStr)}${s(item.tradeLabel)}${s(item.tradeText)}${s(item.tradePrice)}`,
  }
}

// The analytics description of a tab: its record's product name and id, absent
// values left out.
export function tabSpj(record) {
  const out = {}
  if (record.goldName !== undefined && record.goldName !== null) out.productName = record.goldName
  if (record.productId !== undefined && record.productId !== null) out.productId = record.productId
  return JSON.stringify(out)
}
