// The price card's intraday chart: times, axis, labels and the ECharts option.
// Pure functions, so the numbers can be checked without a chart.

const POINT_TIME = /^(\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{2}):(\d{2})$/

// A point name "YYYY-M-D h:mm:ss" as local time; null when it has another form.
export function parsePointTime(name) {
  const m = POINT_TIME.exec(typeof name === 'string' ? name : '')
  if (!m) return null
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number)
  const t = new Date(y, mo - 1, d, h, mi, s)
  return Number.isNaN(t.getTime()) ? null : t
}

function pointsOf(record) {
  return Array.isArray(record?.goldChartDataVOS) ? record.goldChartDataVOS : []
}

// Point times by name, as epoch milliseconds and local hour (null for a name
// of another form). Every message carries the whole day's points again, so
// nearly all names were read before; a day has at most 1 440 minutes, and
// the table starts afresh when it grows past a few days of them.
const TIMES_KEPT = 10000
const times = new Map()

function pointTime(p) {
  const name = p?.name
  if (typeof name !== 'string') return null
  let t = times.get(name)
  if (t === undefined) {
    if (times.size >= TIMES_KEPT) times.clear()
    const d = parsePointTime(name)
    t = d === null ? null : { ms: d.getTime(), hour: d.getHours() }
    times.set(name, t)
  }
  return t
}

// The local hour of the latest and of the earliest point. The scan starts
// from the first point with hour 0, so a first point that already is the
// latest (or earliest) leaves that hour at 0.
export function hourScan(points) {
  const first = pointTime(points[0])
  let latest = first === null ? NaN : first.ms
  let earliest = latest
  let latestHour = 0
  let earliestHour = 0
  for (let i = 0; i < points.length; i++) {
    const t = pointTime(points[i])
    if (t === null) continue
    // NaN (no first time yet) compares false both ways.
    if (!(t.ms <= latest)) {
      latest = t.ms
      latestHour = t.hour
    }
    if (!(t.ms >= earliest)) {
      earliest = t.ms
      earliestHour = t.hour
    }
  }
  return { latestHour, earliestHour }
}

// A point's price; NaN for a point without one (absent, null or blank would
// otherwise read as 0 and pull the axis down to it).
export function pointPrice(p) {
  if (!Array.isArray(p?.value)) return NaN
  const v = p.value[1]
  if (v === null || v === undefined || (typeof v === 'string' && v.trim() === '')) return NaN
  return Number(v)
}

// Rounds half away from zero to two decimals.
function round2(x) {
  return (Math.sign(x) * Math.round(Math.abs(x) * 100)) / 100
}

// The value axis: maximum ceil(M), minimum floor(m - (M - m) * 25 / 180),
// interval a third of the span. Coinciding bounds (a flat whole price) open
// to v - 1 … v + 1. Null without a finite price.
export function axisBounds(points) {
  let hi = -Infinity
  let lo = Infinity
  for (let i = 0; i < points.length; i++) {
    const v = pointPrice(points[i])
    if (!Number.isFinite(v)) continue
    if (v > hi) hi = v
    if (v < lo) lo = v
  }
  if (hi === -Infinity) return null
  let max = Math.ceil(hi)
  let min = Math.floor(lo - ((hi - lo) * 25) / 180)
  if (max === min) {
    max += 1
    min -= 1
  }
  return { min: min.toFixed(2), max: max.toFixed(2), interval: round2((max - min) / 3) }
}

// An axis label: the value's shortest decimal text cut (not rounded) to two
// decimals, shown with two.
export function labelCut(v) {
  const n = Number(v)
  if (!Number.isFinite(n)) return String(v)
  let text = String(n)
  if (/e/i.test(text)) text = n.toFixed(20).replace(/0+$/, '')
  const neg = text.startsWith('-')
  if (neg) text = text.slice(1)
  const [int, frac = ''] = text.split('.')
  const cut = `${int}.${(frac + '00').slice(0, 2)}`
  return neg && Number(cut) !== 0 ? `-${cut}` : cut
}

// Two points spanning the given local day, so the time axis always shows the
// whole day.
export function dayAnchor(date) {
  const day = `${date.getFullYear()}-${date.getMonth() + 1}-${date.getDate()}`
  const first = `${day} 00:00:00`
  const last = `${day} 23:59:59`
  return [
    { name: first, value: [first] },
    { name: last, value: [last] },
  ]
}

export const BUBBLES = {
  A: 'path://M 2 18 C 0.89543 18 1.91163e-15 17.1046 0 16 L 0 2 C -1.35271e-16 0.89543 0.89543 2.02906e-16 2 0 L 38 0 C 39.1046 -2.02906e-16 40 0.89543 40 2 L 40 21 L 37 18 L 2 18 Z',
  B: 'path://M0,2 C-1.3527075e-16,0.8954305 0.8954305,6.46995335e-16 2,0 L38,0 C39.1045695,-2.02906125e-16 40,0.8954305 40,2 L40,16 C40,17.1045695 39.1045695,18 38,18 L2.999,18 L1.06004094e-12,21 L0,2 Z',
  C: 'path://M40,2.57571742e-14 L40,3 L40,3 L40,19 C40,20.1045695 39.1045695,21 38,21 L2,21 C0.8954305,21 -8.67738547e-17,20.1045695 0,19 L0,5 C-1.3527075e-16,3.8954305 0.8954305,3 2,3 L37,3 L40,2.57571742e-14 Z',
  D: 'path://M0,0 L2.999,2.999 L38,3 C39.1045695,3 40,3.8954305 40,5 L40,19 C40,20.1045695 39.1045695,21 38,21 L2,21 C0.8954305,21 1.70443483e-13,20.1045695 1.70530257e-13,19 L0,0 Z',
}

// Shapes and offsets of the highest- and lowest-price bubbles.
export function bubbles({ latestHour, earliestHour }) {
  return {
    max: latestHour > 12 ? { symbol: BUBBLES.A, offset: ['-52%', '-35%'] } : { symbol: BUBBLES.B, offset: ['52%', '-35%'] },
    min: earliestHour > 12 ? { symbol: BUBBLES.C, offset: ['-55%', '35%'] } : { symbol: BUBBLES.D, offset: ['55%', '35%'] },
  }
}

const FACE = 'PingFang SC'

function grid(s) {
  return { top: '15%', left: 10 * s, right: 8 * s, bottom: '6%', containLabel: true }
}

function valueAxisBase(s) {
  return {
    type: 'value',
    splitNumber: 4,
    axisLabel: { inside: false, margin: 10 * s, color: '#999', fontSize: 10 * s, fontFamily: FACE },
    splitLine: { lineStyle: { color: '#eee', width: 0.5 * s } },
    axisTick: { show: false },
    axisLine: { show: false },
  }
}

function timeAxisBase(s) {
  return {
    type: 'time',
    boundaryGap: false,
    splitLine: { show: false },
    axisLabel: { show: false },
    axisTick: { show: false },
    axisLine: { lineStyle: { color: '#eee', width: 0.5 * s } },
  }
}

// The option of a chart without points.
export function emptyOption(s) {
  return {
    backgroundColor: '#ffffff',
    grid: grid(s),
    xAxis: timeAxisBase(s),
    yAxis: valueAxisBase(s),
    series: [],
  }
}

// The tooltip text of one point, or '' for a point without a price. `escape`
// is ECharts' HTML encoder: the tooltip is HTML, and name and price are remote
// text.
export function tooltipText(param, escape) {
  const p = Array.isArray(param) ? param.find((x) => x?.seriesName === '日期') ?? param[0] : param
  if (!p) return ''
  const value = p.data?.value ?? p.value
  const price = Array.isArray(value) ? value[1] : undefined
  if (price === undefined || price === null || price === '') return ''
  return `${escape(String(p.data?.name ?? p.name ?? ''))}<br/>实时金价:${escape(String(price))}`
}

// The full option of a chart with points. `now` gives the day of the anchor.
export function chartOption(record, s, now, escape) {
  const points = pointsOf(record)
  const axis = axisBounds(points)
  if (!axis) return null
  const shapes = bubbles(hourScan(points))
  const bubbleLabel = (color, padding) => ({
    show: true,
    position: 'inside',
    color,
    fontFamily: FACE,
    fontSize: 11 * s,
    fontWeight: 500,
    lineHeight: 16,
    padding,
  })
  return {
    backgroundColor: '#ffffff',
    // The line draws itself in once, when the chart is made; later messages
    // and tab changes show their points at once instead of animating there.
    animationDurationUpdate: 0,
    tooltip: {
      confine: true,
      trigger: 'axis',
      backgroundColor: '#FB944A',
      padding: 10 * s,
      borderRadius: 4,
      borderWidth: 0,
      extraCssText: 'box-shadow: none;',
      textStyle: { color: '#fff', fontSize: 10 * s },
      position: (point) => (point[0] > 200 ? [point[0] - 145, 20] : [point[0] + 5, 20]),
      formatter: (param) => tooltipText(param, escape),
      axisPointer: { type: 'line', lineStyle: { type: 'solid', color: '#FFA61D', width: 0.5 * s }, z: 0 },
    },
    legend: { data: [''] },
    grid: grid(s),
    toolbox: { show: false, feature: { saveAsImage: { show: false } } },
    yAxis: {
      ...valueAxisBase(s),
      min: axis.min,
      max: axis.max,
      interval: axis.interval,
      axisLabel: { ...valueAxisBase(s).axisLabel, formatter: (v) => labelCut(v) },
    },
    xAxis: timeAxisBase(s),
    series: [
      {
        name: '日期',
        type: 'line',
        stack: '金价',
        data: points,
        showSymbol: false,
        symbol: 'circle',
        symbolSize: [2, 2],
        itemStyle: { borderColor: '#fff', borderWidth: 2 * s, color: '#eb9654', shadowColor: '#eb9654', shadowBlur: 3 },
        areaStyle: { color: ' rgba(237,168,63,0.2)' },
        lineStyle: { color: '#ED9857', width: 1.5 * s, opacity: 1 },
        emphasis: { lineStyle: { color: '#ED9857', width: 1.5 * s, opacity: 1 } },
        markPoint: {
          data: [
            {
              type: 'max',
              name: '最大值',
              symbol: shapes.max.symbol,
              symbolSize: [45 * s, 40 * s],
              symbolKeepAspect: true,
              symbolOffset: shapes.max.offset,
              itemStyle: { color: 'rgba(255,236,236,1)' },
              label: bubbleLabel('#FF2323', [0, 0, 5, 0]),
            },
            {
              type: 'min',
              name: '最小值',
              symbol: shapes.min.symbol,
              symbolSize: [45 * s, 40 * s],
              symbolKeepAspect: true,
              symbolOffset: shapes.min.offset,
              itemStyle: { color: 'rgba(221,243,233,1)' },
              label: bubbleLabel('#1DB270', [5, 0, 0, 0]),
            },
          ],
        },
      },
      {
        name: '.anchor',
        type: 'line',
        stack: '金价',
        showSymbol: false,
        symbol: 'none',
        areaStyle: { color: 'rgba(255,128,26,0)' },
        itemStyle: { opacity: 0 },
        lineStyle: { opacity: 0 },
        data: dayAnchor(now),
      },
    ],
  }
}
