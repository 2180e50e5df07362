// Click and exposure analytics for the local pages. Elements marked with a
// `clstag` attribute are reported through the `vessa_report` command, which
// hands each record to the analytics SDK of the main window's page.
import { invoke } from './kerno.js'

export const EventType = Object.freeze({
  PAGE_VIEW: 'page_view',
  CLICK: 'click',
  EXPOSURE: 'exposure',
  CUSTOM: 'custom',
})

const BASE_RECORD = Object.freeze({ app: 'gold_app', platform: 'pc', timestamp: 0 })
const EXPOSURE_OPTIONS = Object.freeze({ threshold: 0.5, rootMargin: '0px' })
const EXPOSURE_DELAY_MS = 3000
const RESCAN_DELAY_MS = 300

// Elements already reported as exposed, for the life of the page.
const exposedElements = new WeakSet()

function parseJsonAttribute(element, name) {
  const text = element.getAttribute(name)
  if (!text) return {}
  try {
    return JSON.parse(text)
  } catch (e) {
    console.warn(`解析${name}失败:`, e)
    return {}
  }
}

export class PageTracker {
  constructor() {
    this.observer = null
    this.clickListener = null
    this.initialized = false
  }

  init() {
    if (this.initialized) return
    this.initClickTracking()
    setTimeout(() => {
      this.initExposureTracking()
      console.log('曝光埋点初始化完成（延迟加载）')
    }, EXPOSURE_DELAY_MS)
    if (document.readyState === 'complete') {
      this.autoPageView()
    } else {
      window.addEventListener('load', () => this.autoPageView())
    }
    this.initialized = true
    console.log('埋点系统初始化完成')
  }

  initClickTracking() {
    this.clickListener = (event) => {
      try {
        let element = event.target
        while (element && !(element.nodeType === 1 && element.hasAttribute('clstag'))) {
          element = element.parentElement ?? null
        }
        if (!element) return
        const clstag = element.getAttribute('clstag')
        const spj = parseJsonAttribute(element, 'data-vessa-spj')
        const ext = parseJsonAttribute(element, 'data-vessa-ext')
        this.reportClick(clstag, spj, ext)
      } catch (e) {
        console.error('点击埋点上报失败:', e)
      }
    }
    document.addEventListener('click', this.clickListener)
  }

  initExposureTracking() {
    if (typeof IntersectionObserver === 'undefined') {
      console.warn('当前浏览器不支持IntersectionObserver，曝光统计将无法使用')
      return
    }
    this.observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const element = entry.target
        if (!entry.isIntersecting || exposedElements.has(element)) continue
        try {
          const clstag = element.getAttribute('clstag')
          if (!clstag) continue
          const spj = parseJsonAttribute(element, 'data-vessa-spj')
          const ext = parseJsonAttribute(element, 'data-vessa-ext')
          exposedElements.add(element)
          this.reportExposure(clstag, spj, ext)
        } catch (e) {
          console.error('曝光埋点上报失败:', e)
        }
      }
    }, EXPOSURE_OPTIONS)
    this.scanExposureElements()
    this.initDomChangeListener()
  }

  scanExposureElements() {
    if (!this.observer) return
    for (const element of document.querySelectorAll('[clstag]')) {
      if (element.offsetWidth > 0 && element.offsetHeight > 0) {
        this.observer.observe(element)
      }
    }
  }

  initDomChangeListener() {
    if (typeof MutationObserver === 'undefined' || !document.body) return
    const mutationObserver = new MutationObserver((records) => {
      if (records.some((r) => r.type === 'childList' && r.addedNodes.length > 0)) {
        setTimeout(() => this.scanExposureElements(), RESCAN_DELAY_MS)
      }
    })
    mutationObserver.observe(document.body, { childList: true, subtree: true })
  }

  autoPageView() {
    this.pageView()
  }

  pageView() {
    const record = { title: document.title, path: window.location.pathname }
    console.log('pageView', record)
  }

  reportClick(clstag, spj, ext) {
    console.log('点击埋点上报:', clstag, spj, ext)
    this.report(EventType.CLICK, {
      clstag,
      spj: JSON.stringify(spj),
      ext: JSON.stringify(ext),
    })
  }

  reportExposure(clstag, spj, ext) {
    console.log('曝光埋点上报:', clstag, spj, ext)
    this.report(EventType.EXPOSURE, {
      clstag,
      spj: JSON.stringify(spj),
      ext: JSON.stringify(ext),
    })
  }

  async report(type, fields) {
    const record = { ...BASE_RECORD, ...fields, event_type: type }
    console.log('埋点上报数据:', record)
    try {
      return await invoke('vessa_report', { data: record })
    } catch (e) {
      console.error('埋点上报失败:', e)
      return false
    }
  }
}

export const pageTracker = new PageTracker()

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => pageTracker.init())
  } else {
    pageTracker.init()
  }
}

export default pageTracker
