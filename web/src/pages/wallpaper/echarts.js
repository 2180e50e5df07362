// The parts of ECharts the price card uses, and nothing more.
import * as echarts from 'echarts/core'
import { LineChart } from 'echarts/charts'
import {
  GridComponent,
  TooltipComponent,
  LegendComponent,
  ToolboxComponent,
  MarkPointComponent,
} from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'

echarts.use([LineChart, GridComponent, TooltipComponent, LegendComponent, ToolboxComponent, MarkPointComponent, CanvasRenderer])

export default echarts

// Reachable from the developer tools (F12 on the card) and the page tests, to
// look at the chart's option.
window.__wallpaperEcharts = echarts
