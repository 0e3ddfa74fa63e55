// Hooks for end-to-end tests and benchmarks, installed only when the page is
// driven through WebDriver (navigator.webdriver): the stores, and a terminal
// shown without the main layout.
import { createApp, type App as VueApp } from 'vue'
import type { Pinia } from 'pinia'
import TerminalView from './components/TerminalView.vue'

declare global {
  interface Window {
    __tarnelPinia?: Pinia
    __tarnelMountTerminal?: (sessionId: string, shown?: boolean) => void
    __tarnelUnmountTerminal?: (sessionId: string) => void
  }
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
}
