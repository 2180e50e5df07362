// Reading the price card's `interval_msg` payload: URI-component-encoded JSON
// of one object. Anything else is dropped before the page's state changes.

export const FEED_RESET_AT = 250000
// The feed holds at most this many items, the first of the message's lists
// (the ones its carousel shows); a longer list costs a slide per item.
export const FEED_CAP = 50

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

// The decoded message, or an Error saying why it was dropped.
export function decodeMessage(payload) {
  if (typeof payload !== 'string') return new Error('interval_msg payload is not text')
  let plain
  try {
    plain = decodeURIComponent(payload)
  } catch (e) {
    return new Error(`interval_msg payload is not URI-encoded: ${e.message}`)
  }
  let value
  try {
    value = JSON.parse(plain)
  } catch (e) {
    return new Error(`interval_msg payload is not JSON: ${e.message}`)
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
