// Hooks for end-to-end tests and benchmarks, installed only when the page is
// driven through WebDriver (navigator.webdriver): the stores, the live
// terminals, a terminal shown without the main layout, and the counters of
// every live RDP view.
// Without them a view's counting is a call that does nothing.
import { createApp, type App as VueApp } from 'vue'
import type { Pinia } from 'pinia'
import TerminalView from './components/TerminalView.vue'
import { exposeTerminals } from './composables/useTerminal'

/** What end-to-end tests and benchmarks read about each live RDP view. */
export interface RdpViewStats {
  framesDrawn: number
  /** Frame requests sent to the back end. */
  requests: number
  lastSeq: number
  canvas: HTMLCanvasElement | null
  /** Set by a benchmark: a pixel whose colour changes with every frame of the remote picture. */
  probe?: { x: number; y: number }
  /** Draws after which the probe pixel had a new colour: whole remote frames, not pieces of one. */
  probeFrames?: number
  probeColour?: number
}

declare global {
  interface Window {
    __tarnelPinia?: Pinia
    __tarnelMountTerminal?: (sessionId: string, shown?: boolean) => void
    __tarnelUnmountTerminal?: (sessionId: string) => void
    __tarnelRdpViews?: Map<string, RdpViewStats>
  }
}

/** What an RDP view's frame loop reports as it goes. */
export interface RdpViewTracker {
  requested(): void
  /** After a draw that changed the picture. */
  drawn(ctx: CanvasRenderingContext2D): void
  /** The update up to this seq is on the canvas. */
  reached(seq: number): void
  /** The loop is over: the view no longer counts. */
  end(): void
}

const NOT_TRACKED: RdpViewTracker = { requested() {}, drawn() {}, reached() {}, end() {} }

let rdpViews: Map<string, RdpViewStats> | null = null

function countProbe(ctx: CanvasRenderingContext2D, s: RdpViewStats): void {
  if (!s.probe) return
  const [r, g, b] = ctx.getImageData(s.probe.x, s.probe.y, 1, 1).data
  const colour = (r << 16) | (g << 8) | b
  if (colour !== s.probeColour) s.probeFrames = (s.probeFrames ?? 0) + 1
  s.probeColour = colour
}

/** Counts one frame loop of a view under its session id, when automation is on. */
export function trackRdpView(sessionId: string, canvas: HTMLCanvasElement): RdpViewTracker {
  const views = rdpViews
  if (!views) return NOT_TRACKED
  const s: RdpViewStats = { framesDrawn: 0, requests: 0, lastSeq: 0, canvas }
  views.set(sessionId, s)
  return {
    requested: () => void s.requests++,
    drawn: (ctx) => {
      s.framesDrawn++
      countProbe(ctx, s)
    },
    reached: (seq) => void (s.lastSeq = seq),
    // A newer loop of the same session may have taken the entry already.
    end: () => void (views.get(sessionId) === s && views.delete(sessionId)),
  }
}

/** window.__tarnelRdpViews: live RDP views by session id. */
export function installRdpViewStats(): void {
  rdpViews = window.__tarnelRdpViews ??= new Map()
}

export function installAutomationHooks(pinia: Pinia): void {
  window.__tarnelPinia = pinia
  const views = new Map<string, { app: VueApp; el: HTMLElement }>()
  window.__tarnelMountTerminal = (sessionId, shown = true) => {
    const el = document.createElement('div')
    // Like a tab of the session container: full size, hidden unless shown.
    el.style.cssText = `position:fixed;inset:0;z-index:1000;display:${shown ? 'block' : 'none'}`
    document.body.appendChild(el)
    const app = createApp(TerminalView, { sessionId, isActive: shown }).use(pinia)
    app.mount(el)
    views.set(sessionId, { app, el })
  }
  window.__tarnelUnmountTerminal = (sessionId) => {
    const view = views.get(sessionId)
    if (!view) return
    view.app.unmount()
    view.el.remove()
    views.delete(sessionId)
  }
  installRdpViewStats()
  exposeTerminals()
}
