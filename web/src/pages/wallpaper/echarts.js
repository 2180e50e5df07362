// The parts of ECharts the price card uses, and nothing more (its toolbox is
// hidden, so the toolbox component is left out).
import * as echarts from 'echarts/core'
import { LineChart } from 'echarts/charts'
import {
  GridComponent,
  TooltipComponent,
  LegendComponent,
  MarkPointComponent,
} from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'

echarts.use([LineChart, GridComponent, TooltipComponent, LegendComponent, MarkPointComponent, CanvasRenderer])

export default echarts

// Reachable from the developer tools (F12 on the card) and the page tests, to
// look at the chart's option.
window.__wallpaperEcharts = echarts
