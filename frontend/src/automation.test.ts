// The counters RDP views keep for end-to-end tests and benchmarks exist only
// once automation is on.
import { describe, expect, it, vi } from 'vitest'
import { installRdpViewStats, trackRdpView } from './automation'

const ctxShowing = (colours: number[]) => {
  const queue = [...colours]
  return {
    getImageData: vi.fn(() => {
      const c = queue.shift()!
      return { data: [c >> 16, (c >> 8) & 255, c & 255, 255] }
    }),
  } as unknown as CanvasRenderingContext2D
}

describe('RDP view counters', () => {
  it('are not kept, nor window.__tarnelRdpViews made, while automation is off', () => {
    const tracker = trackRdpView('s1', document.createElement('canvas'))
    tracker.requested()
    tracker.drawn(ctxShowing([1]))
    tracker.end()
    expect(window.__tarnelRdpViews).toBeUndefined()
  })

  it('count requests, draws and whole frames at the probe pixel, until the loop ends', () => {
    installRdpViewStats()
    const canvas = document.createElement('canvas')
    const tracker = trackRdpView('s1', canvas)
    const stats = window.__tarnelRdpViews!.get('s1')!
    tracker.requested()
    tracker.drawn(ctxShowing([]))
    stats.probe = { x: 3, y: 4 }
    // Two draws of one remote frame leave the probe as it was: one frame.
    const ctx = ctxShowing([0x336699, 0x336699, 0x112233])
    tracker.drawn(ctx)
    tracker.drawn(ctx)
    tracker.drawn(ctx)
    tracker.reached(9)
    expect(ctx.getImageData).toHaveBeenCalledWith(3, 4, 1, 1)
    expect(stats).toMatchObject({ requests: 1, framesDrawn: 4, probeFrames: 2, lastSeq: 9, canvas })

    // A newer loop of the same session keeps its entry when the old one ends.
    const newer = trackRdpView('s1', canvas)
    tracker.end()
    expect(window.__tarnelRdpViews!.get('s1')).not.toBe(stats)
    newer.end()
    expect(window.__tarnelRdpViews!.has('s1')).toBe(false)
  })
})
