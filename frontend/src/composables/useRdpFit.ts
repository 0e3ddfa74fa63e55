// The remote desktop follows the tab: once the area for it settles on a new
// size (a window resize, the sidebar or the copilot panel), the server is
// asked for a desktop of that size through the display control channel.
// Until the new desktop comes, and for good on a server that cannot change
// its size, the view scales the desktop it has into the area.

import { onScopeDispose, watch } from 'vue'
import { DESKTOP_SIDE } from '../lib/rdpOptions'

/** How long the area keeps still before the server is asked (a drag of the window edge asks once). */
export const FIT_SETTLE_MS = 400
/** A refused request is asked once more after this long: the server's channel may not have been up yet. */
export const FIT_RETRY_MS = 1500

export interface Size {
  width: number
  height: number
}

export interface RdpFitOptions {
  /** Whether the desktop follows the tab now: connected, and no fixed size. */
  enabled: () => boolean
  /** The area the desktop is drawn into, in CSS pixels. */
  area: () => Size
  /** The desktop the server sends now. */
  remote: () => Size
  resize: (width: number, height: number) => Promise<void>
}

/** The desktop to ask for an area: within what RDP carries, its width even. */
export function desktopForArea(area: Size): Size {
  const side = (n: number) => Math.min(DESKTOP_SIDE.max, Math.max(DESKTOP_SIDE.min, Math.floor(n)))
  return { width: side(area.width) & ~1, height: side(area.height) }
}

export function useRdpFit(options: RdpFitOptions): void {
  let timer: ReturnType<typeof setTimeout> | null = null
  let retried = false

  function clear(): void {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  function ask(): void {
    timer = null
    if (!options.enabled()) return
    const area = options.area()
    if (area.width < 1 || area.height < 1) return // hidden: nothing to fit
    const wanted = desktopForArea(area)
    const remote = options.remote()
    if (wanted.width === remote.width && wanted.height === remote.height) return
    options.resize(wanted.width, wanted.height).catch(() => {
      // The view goes on scaling the desktop it has.
      if (retried) return
      retried = true
      clear()
      timer = setTimeout(ask, FIT_RETRY_MS)
    })
  }

  watch(
    () => {
      const a = options.area()
      return `${options.enabled()} ${a.width} ${a.height}`
    },
    () => {
      clear()
      retried = false
      timer = setTimeout(ask, FIT_SETTLE_MS)
    },
    { immediate: true },
  )
  onScopeDispose(clear)
}
