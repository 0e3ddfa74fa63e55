// The frame loop over a stand-in bridge: requests, drawing order, pacing,
// visibility and the counters end-to-end tests read.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { installRdpViewStats } from '../automation'
import { call } from '../bridge'
import { encodeBase64 } from '../lib/base64'
import { useRdpSession } from './rdpSession'
import { BINARY_POLL_MS, LONG_POLL_MS, useRdpFrames } from './useRdpFrames'
import { forgetFrameKey } from '../api/rdpBinary'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const APP = 'internal/app.TarnelApp'
const callMock = vi.mocked(call)

interface Pending {
  args: unknown[]
  resolve: (v: unknown) => void
  reject: (e: unknown) => void
}

let frameRequests: Pending[]
let wholeFrameReplies: string[]
let ops: string[]
let ctx: { putImageData: ReturnType<typeof vi.fn>; drawImage: ReturnType<typeof vi.fn>; getImageData: ReturnType<typeof vi.fn> }
let bitmaps: Map<string, (v: unknown) => void>
// What the back end answers RDPFrameKey; not a key: the page stays on the bridge.
let frameKeyReply: unknown

// The bytes' first value names a rectangle, so drawing order is visible.
const bytesOf = (...values: number[]) => encodeBase64(new Uint8Array(values))
const raw = (tag: number, x = 0, y = 0, w = 1, h = 1) => ({
  x, y, w, h, format: 'raw', data: bytesOf(tag, ...new Array(w * h * 4 - 1).fill(0)),
})
const jpeg = (tag: string, x = 0, y = 0) => ({ x, y, w: 8, h: 8, format: 'jpeg', data: encodeBase64(tag) })
const update = (seq: number, rects: unknown[], width = 1920, height = 1080) => ({ seq, width, height, rects })

function dispatch(name: string, data: unknown): void {
  window.__tarnelDispatch!([[name, data]])
}

beforeAll(() => installRdpViewStats())

beforeEach(() => {
  frameRequests = []
  wholeFrameReplies = []
  ops = []
  bitmaps = new Map()
  frameKeyReply = {}
  forgetFrameKey()
  callMock.mockReset()
  callMock.mockImplementation(((method: string, ...args: unknown[]) => {
    if (method === `${APP}.RDPGetFrameUpdate`) {
      return new Promise((resolve, reject) => frameRequests.push({ args, resolve: resolve as (v: unknown) => void, reject }))
    }
    if (method === `${APP}.RDPGetFrame`) return Promise.resolve(wholeFrameReplies.shift() ?? '')
    if (method === `${APP}.RDPFrameKey`) return Promise.resolve(frameKeyReply)
    return Promise.resolve({})
  }) as typeof call)
  ctx = {
    putImageData: vi.fn((img: { data: Uint8ClampedArray }, x: number, y: number) => ops.push(`put ${img.data[0]} @${x},${y}`)),
    drawImage: vi.fn((img: { tag: string }, x: number, y: number) => ops.push(`draw ${img.tag} @${x},${y}`)),
    getImageData: vi.fn(() => ({ data: [0, 0, 0, 255] })),
  }
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as unknown as CanvasRenderingContext2D)
  vi.stubGlobal(
    'ImageData',
    class {
      constructor(public data: Uint8ClampedArray, public width: number, public height: number) {}
    },
  )
  // Each JPEG decode finishes only when the test says so.
  vi.stubGlobal('createImageBitmap', async (blob: Blob) => {
    const tag = await blob.text()
    return new Promise((resolve) => bitmaps.set(tag, () => resolve({ tag, close: () => {} })))
  })
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

/** The frame loop of a view showing the session, with the id and visibility it follows. */
function started(sessionId = 's1', active = true, size: { width?: number; height?: number } = { width: 1920, height: 1080 }) {
  const id = ref(sessionId)
  const shown = ref(active)
  const canvas = document.createElement('canvas')
  const scope = effectScope()
  const parts = scope.run(() => {
    const session = useRdpSession(id)
    return { session, frames: useRdpFrames(session, ref(canvas), { active: shown, ...size }) }
  })!
  return { ...parts, id, shown, canvas, unmount: () => scope.stop() }
}

// One update in the endpoint's binary layout, with 1 x 1 raw rectangles whose
// first byte is their tag.
function binaryUpdate(seq: number, tags: number[]): ArrayBuffer {
  const buf = new ArrayBuffer(24 + tags.length * 28)
  const v = new DataView(buf)
  ;[0x54, 0x52, 0x46, 0x31].forEach((b, i) => v.setUint8(i, b))
  v.setUint32(4, 1920, true)
  v.setUint32(8, 1080, true)
  v.setUint32(12, tags.length, true)
  v.setUint32(16, seq, true)
  tags.forEach((tag, i) => {
    const at = 24 + i * 28
    ;[i * 10, 0, 1, 1, 0, 4].forEach((n, k) => v.setUint32(at + 4 * k, n, true))
    v.setUint8(at + 24, tag)
  })
  return buf
}

describe('frame loop over the binary endpoint', () => {
  let fetches: { url: string; init: RequestInit; resolve: (r: Response) => void; reject: (e: unknown) => void }[]
  beforeEach(() => {
    fetches = []
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => new Promise<Response>((resolve, reject) => fetches.push({ url, init, resolve, reject })))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  it('fetches bytes with the key, waits long when nothing changes, and never uses the bridge for frames', async () => {
    frameKeyReply = 'k3y'
    const view = started()
    await flushPromises()
    expect(fetches).toHaveLength(1)
    expect(fetches[0]!.url).toBe(`/rdp/frames?session=s1&since=0&wait=${BINARY_POLL_MS}`)
    expect((fetches[0]!.init.headers as Record<string, string>)['X-Tarnel-Key']).toBe('k3y')

    fetches[0]!.resolve(new Response(binaryUpdate(7, [1, 2])))
    await flushPromises()
    expect(ops).toEqual(['put 1 @0,0', 'put 2 @10,0'])
    expect(fetches).toHaveLength(2)
    expect(fetches[1]!.url).toContain('since=7&')

    // Nothing changed: the same seq back, nothing drawn, the next wait from there.
    fetches[1]!.resolve(new Response(binaryUpdate(7, [])))
    await flushPromises()
    expect(ops).toHaveLength(2)
    expect(fetches[2]!.url).toContain('since=7&')
    expect(frameRequests).toHaveLength(0)

    // Leaving the view ends the request out.
    view.unmount()
    expect(fetches[2]!.init.signal?.aborted).toBe(true)
  })

  it('ends its wait when hidden and asks again from the last seq when shown', async () => {
    frameKeyReply = 'k3y'
    const view = started()
    await flushPromises()
    fetches[0]!.resolve(new Response(binaryUpdate(4, [1])))
    await flushPromises()
    expect(fetches).toHaveLength(2)

    view.shown.value = false
    await flushPromises()
    expect(fetches[1]!.init.signal?.aborted).toBe(true)
    fetches[1]!.reject(new DOMException('aborted', 'AbortError'))
    await flushPromises()
    expect(fetches).toHaveLength(2)
    expect(console.warn).not.toHaveBeenCalled() // not a reason to leave the endpoint

    view.shown.value = true
    await flushPromises()
    expect(fetches).toHaveLength(3)
    expect(fetches[2]!.url).toContain('since=4&')
    view.unmount()
  })

  it.each([
    ['the endpoint cannot be reached', (f: (typeof fetches)[0]) => f.reject(new TypeError('unsupported scheme'))],
    ['the endpoint refuses the key', (f: (typeof fetches)[0]) => f.resolve(new Response(null, { status: 403 }))],
  ])('falls back to the bridge when %s', async (_name, fail) => {
    frameKeyReply = 'k3y'
    const view = started()
    await flushPromises()
    fail(fetches[0]!)
    await flushPromises()
    expect(frameRequests).toHaveLength(1)
    expect(frameRequests[0]!.args).toEqual(['s1', 0, LONG_POLL_MS])
    frameRequests[0]!.resolve(update(5, [raw(3)]))
    await flushPromises()
    expect(ops).toEqual(['put 3 @0,0'])
    expect(fetches).toHaveLength(1)
    expect(console.warn).toHaveBeenCalledTimes(1)
    view.unmount()
  })

  it('treats an unknown session (404) as a failed request and asks the endpoint again', async () => {
    vi.useFakeTimers()
    try {
      frameKeyReply = 'k3y'
      const view = started()
      await flushPromises()
      fetches[0]!.resolve(new Response(null, { status: 404 }))
      await vi.advanceTimersByTimeAsync(1000)
      expect(fetches).toHaveLength(2)
      expect(frameRequests).toHaveLength(0)
      view.unmount()
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('frame loop', () => {
  it('asks from seq 0 with a long-poll wait, then from the seq it drew, one request at a time', async () => {
    const view = started()
    await flushPromises()
    expect(frameRequests).toHaveLength(1)
    expect(frameRequests[0]!.args).toEqual(['s1', 0, LONG_POLL_MS])
    expect(view.frames.connected.value).toBe(true)

    await flushPromises()
    expect(frameRequests).toHaveLength(1)

    frameRequests[0]!.resolve(update(7, [raw(1)]))
    await flushPromises()
    expect(frameRequests).toHaveLength(2)
    expect(frameRequests[1]!.args).toEqual(['s1', 7, LONG_POLL_MS])
    view.unmount()
  })

  it('draws the rectangles in the order given even when JPEG decodes finish out of order', async () => {
    const view = started()
    await flushPromises()
    frameRequests[0]!.resolve(update(3, [jpeg('A', 0, 0), raw(2, 10, 20), jpeg('C', 64, 0), raw(4, 30, 40)]))
    await flushPromises()
    expect(ops).toEqual([])

    bitmaps.get('C')!(undefined)
    await flushPromises()
    expect(ops).toEqual([])
    bitmaps.get('A')!(undefined)
    await flushPromises()

    expect(ops).toEqual(['draw A @0,0', 'put 2 @10,20', 'draw C @64,0', 'put 4 @30,40'])
    expect(frameRequests).toHaveLength(2)
    view.unmount()
  })

  it('asks for the next update while one is drawn, never with two waiting to be drawn', async () => {
    const view = started()
    await flushPromises()
    frameRequests[0]!.resolve(update(1, [jpeg('A')]))
    await flushPromises()
    expect(frameRequests).toHaveLength(2)
    expect(frameRequests[1]!.args).toEqual(['s1', 1, LONG_POLL_MS])

    frameRequests[1]!.resolve(update(2, [jpeg('B', 8, 0)]))
    await flushPromises()
    expect(frameRequests).toHaveLength(2)

    bitmaps.get('A')!(undefined)
    await flushPromises()
    expect(ops).toEqual(['draw A @0,0'])
    expect(frameRequests).toHaveLength(3)
    expect(frameRequests[2]!.args).toEqual(['s1', 2, LONG_POLL_MS])

    bitmaps.get('B')!(undefined)
    await flushPromises()
    expect(ops).toEqual(['draw A @0,0', 'draw B @8,0'])
    expect(window.__tarnelRdpViews!.get('s1')).toMatchObject({ framesDrawn: 2, lastSeq: 2 })
    view.unmount()
  })

  it.each([
    ['transparent pixels (BGRX) are drawn opaque', 0, 255],
    ['opaque pixels stay as they are', 255, 255],
    ['a first pixel with some alpha leaves the rest alone', 128, 128],
  ])('%s', async (_, alpha, drawnAlpha) => {
    const pixels = ctx.putImageData
    const view = started()
    await flushPromises()
    frameRequests[0]!.resolve(update(1, [{ x: 0, y: 0, w: 2, h: 1, format: 'raw', data: bytesOf(1, 2, 3, alpha, 4, 5, 6, alpha) }]))
    await flushPromises()
    const data = (pixels.mock.calls[0]![0] as { data: Uint8ClampedArray }).data
    expect(Array.from(data)).toEqual([1, 2, 3, drawnAlpha, 4, 5, 6, drawnAlpha])
    view.unmount()
  })

  it('accepts the reply as JSON text too', async () => {
    const view = started()
    await flushPromises()
    frameRequests[0]!.resolve(JSON.stringify(update(2, [raw(9)])))
    await flushPromises()
    expect(ops).toEqual(['put 9 @0,0'])
    expect(frameRequests[1]!.args[1]).toBe(2)
    view.unmount()
  })

  it('skips a raw rectangle whose byte count does not match and draws the rest', async () => {
    const view = started()
    await flushPromises()
    const bad = { ...raw(5, 0, 0, 2, 2), data: encodeBase64('\x05'.repeat(15)) }
    frameRequests[0]!.resolve(update(1, [bad, raw(6)]))
    await flushPromises()
    expect(ops).toEqual(['put 6 @0,0'])
    expect(console.error).toHaveBeenCalledWith('[useRdp] Frame size mismatch: got 15, expected 16')
    view.unmount()
  })

  it('resizes the canvas when the desktop size changes', async () => {
    const view = started()
    const { canvas } = view
    expect([canvas.width, canvas.height]).toEqual([1920, 1080])
    await flushPromises()
    frameRequests[0]!.resolve(update(1, [raw(1)], 1280, 800))
    await flushPromises()
    expect([canvas.width, canvas.height]).toEqual([1280, 800])
    expect(view.frames.remoteSize.value).toEqual({ width: 1280, height: 800 })
    view.unmount()
  })

  it('stops asking while hidden and resumes from the last seq when shown', async () => {
    const view = started()
    await flushPromises()
    view.shown.value = false
    // The request already out is still drawn.
    frameRequests[0]!.resolve(update(12, [raw(1)]))
    await flushPromises()
    expect(ops).toEqual(['put 1 @0,0'])
    expect(frameRequests).toHaveLength(1)

    view.shown.value = true
    await flushPromises()
    expect(frameRequests).toHaveLength(2)
    expect(frameRequests[1]!.args).toEqual(['s1', 12, LONG_POLL_MS])

    // Hidden and shown again while a request is out: still one at a time.
    view.shown.value = false
    view.shown.value = true
    await flushPromises()
    expect(frameRequests).toHaveLength(2)
    view.unmount()
  })

  it('tells the back end when the desktop is hidden and shown, once per change', async () => {
    const visibility = () => callMock.mock.calls.filter(([m]) => String(m).endsWith('.RDPSetVisible')).map(([, ...a]) => a)
    const view = started('s1', false)
    view.shown.value = false
    view.shown.value = true
    view.shown.value = true
    view.shown.value = false
    expect(visibility()).toEqual([['s1', false], ['s1', true], ['s1', false]])
    view.unmount()
  })

  it('never asks when started hidden, until shown', async () => {
    const view = started('s1', false)
    await flushPromises()
    expect(frameRequests).toHaveLength(0)
    view.shown.value = true
    await flushPromises()
    expect(frameRequests.map((r) => r.args)).toEqual([['s1', 0, LONG_POLL_MS]])
    view.unmount()
  })

  it('starts again from seq 0 for a new session id and drops the old session’s late reply', async () => {
    const view = started('old')
    await flushPromises()
    frameRequests[0]!.resolve(update(40, [raw(1)]))
    await flushPromises()
    expect(frameRequests[1]!.args).toEqual(['old', 40, LONG_POLL_MS])

    view.id.value = 'new'
    await flushPromises()
    expect(frameRequests[2]!.args).toEqual(['new', 0, LONG_POLL_MS])
    frameRequests[1]!.resolve(update(41, [raw(99)]))
    await flushPromises()
    expect(ops).toEqual(['put 1 @0,0'])
    expect(frameRequests).toHaveLength(3)
    expect(window.__tarnelRdpViews!.has('old')).toBe(false)
    view.unmount()
  })

  it('keeps the counters that tests and benchmarks read, until stopped', async () => {
    const view = started('s9')
    const { canvas } = view
    await flushPromises()
    frameRequests[0]!.resolve(update(5, [raw(1)]))
    await flushPromises()
    frameRequests[1]!.resolve(update(5, []))
    await flushPromises()
    frameRequests[2]!.resolve(update(8, [raw(2), raw(3)]))
    await flushPromises()
    expect(window.__tarnelRdpViews!.get('s9')).toEqual({ framesDrawn: 2, requests: 4, lastSeq: 8, canvas })

    view.unmount()
    expect(window.__tarnelRdpViews!.has('s9')).toBe(false)
    expect(view.frames.connected.value).toBe(false)
  })

  it('stops asking when the session closes and shows the reason', async () => {
    const view = started('s2')
    await flushPromises()
    dispatch('rdp:closed:s2', 'server went away')
    expect(view.session.closedReason.value).toBe('server went away')
    frameRequests[0]!.resolve(update(1, [raw(1)]))
    await flushPromises()
    expect(frameRequests).toHaveLength(1)
    expect(ops).toEqual([])
    view.unmount()
  })

  it('after a failed request waits before asking again from the same seq, and logs the run once', async () => {
    vi.useFakeTimers()
    try {
      const view = started('s7')
      await flushPromises()
      frameRequests[0]!.resolve(update(4, [raw(1)]))
      await flushPromises()
      const failure = new Error('{"message":"session s7 not found","cause":null,"kind":"RuntimeError"}')
      frameRequests[1]!.reject(failure)
      await flushPromises()
      expect(frameRequests).toHaveLength(2)

      await vi.advanceTimersByTimeAsync(1000)
      expect(frameRequests).toHaveLength(3)
      frameRequests[2]!.reject(failure)
      await vi.advanceTimersByTimeAsync(1000)
      expect(frameRequests.map((r) => r.args[1])).toEqual([0, 4, 4, 4])
      expect(console.error).toHaveBeenCalledTimes(1)
      view.unmount()
    } finally {
      vi.useRealTimers()
    }
  })

  it('falls back to whole frames, one at a time, when the back end has no frame updates', async () => {
    const callbacks: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => callbacks.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    const view = started('s3', true, { width: 2, height: 1 })
    await flushPromises()
    frameRequests[0]!.reject(new Error(`unknown method: tarnel/${APP}.RDPGetFrameUpdate`))
    wholeFrameReplies.push(encodeBase64('\x07' + '\x00'.repeat(7)), encodeBase64('short'))
    await flushPromises()
    expect(callbacks).toHaveLength(1)

    callbacks.shift()!(0)
    await flushPromises()
    expect(ops).toEqual(['put 7 @0,0'])
    expect(callMock).toHaveBeenCalledWith(`${APP}.RDPGetFrame`, 's3')
    expect(callbacks).toHaveLength(1)

    callbacks.shift()!(0)
    await flushPromises()
    expect(ops).toHaveLength(1)
    expect(console.error).toHaveBeenCalledWith('[useRdp] Frame size mismatch: got 5, expected 8')
    view.unmount()
  })
})

describe('frame loop lifetime', () => {
  it('asks for nothing for a session that ended before the view was built, and shows it connected', async () => {
    const id = ref('gone')
    const scope = effectScope()
    const { frames, session } = scope.run(() => {
      const session = useRdpSession(id, { endReason: (s) => (s === 'gone' ? 'logged off' : null) })
      return { session, frames: useRdpFrames(session, ref(document.createElement('canvas')), { active: true }) }
    })!
    await flushPromises()
    expect(frameRequests).toEqual([])
    expect(session.closedReason.value).toBe('logged off')
    expect(frames.connected.value).toBe(true)
    scope.stop()
  })

  it('leaves no timer behind when the view goes during the pause after a failure', async () => {
    vi.useFakeTimers()
    try {
      const view = started('s8')
      await flushPromises()
      frameRequests[0]!.reject(new Error('{"message":"busy"}'))
      await flushPromises()
      expect(vi.getTimerCount()).toBe(1)
      view.unmount()
      await flushPromises()
      expect(vi.getTimerCount()).toBe(0)
      expect(frameRequests).toHaveLength(1)
    } finally {
      vi.useRealTimers()
    }
  })

  it('starts once the canvas is there', async () => {
    const canvas = ref<HTMLCanvasElement | null>(null)
    const scope = effectScope()
    const frames = scope.run(() => useRdpFrames(useRdpSession('s1'), canvas, { active: true }))!
    await flushPromises()
    expect(frameRequests).toEqual([])
    expect(frames.connected.value).toBe(false)
    canvas.value = document.createElement('canvas')
    await flushPromises()
    expect(frameRequests.map((r) => r.args)).toEqual([['s1', 0, LONG_POLL_MS]])
    scope.stop()
  })
})
