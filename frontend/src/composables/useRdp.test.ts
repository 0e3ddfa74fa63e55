import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { call } from '../bridge'
import { LONG_POLL_MS, useRdp } from './useRdp'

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
let ctx: { putImageData: ReturnType<typeof vi.fn>; drawImage: ReturnType<typeof vi.fn> }
let bitmaps: Map<string, (v: unknown) => void>
let clipboard: { readText: ReturnType<typeof vi.fn>; writeText: ReturnType<typeof vi.fn> }

// The bytes' first value names a rectangle, so drawing order is visible.
const raw = (tag: number, x = 0, y = 0, w = 1, h = 1) => ({
  x, y, w, h, format: 'raw', data: btoa(String.fromCharCode(tag, ...new Array(w * h * 4 - 1).fill(0))),
})
const jpeg = (tag: string, x = 0, y = 0) => ({ x, y, w: 8, h: 8, format: 'jpeg', data: btoa(tag) })
const update = (seq: number, rects: unknown[], width = 1920, height = 1080) => ({ seq, width, height, rects })

function inputCalls(): unknown[][] {
  return callMock.mock.calls.filter(([m]) => !String(m).includes('GetFrame'))
}

function dispatch(name: string, data: unknown): void {
  window.__tarnelDispatch!([[name, data]])
}

beforeEach(() => {
  frameRequests = []
  wholeFrameReplies = []
  ops = []
  bitmaps = new Map()
  callMock.mockReset()
  callMock.mockImplementation(((method: string, ...args: unknown[]) => {
    if (method === `${APP}.RDPGetFrameUpdate`) {
      return new Promise((resolve, reject) => frameRequests.push({ args, resolve: resolve as (v: unknown) => void, reject }))
    }
    if (method === `${APP}.RDPGetFrame`) return Promise.resolve(wholeFrameReplies.shift() ?? '')
    return Promise.resolve({})
  }) as typeof call)
  ctx = {
    putImageData: vi.fn((img: { data: Uint8ClampedArray }, x: number, y: number) => ops.push(`put ${img.data[0]} @${x},${y}`)),
    drawImage: vi.fn((img: { tag: string }, x: number, y: number) => ops.push(`draw ${img.tag} @${x},${y}`)),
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
  clipboard = { readText: vi.fn(async () => 'local text'), writeText: vi.fn(async () => {}) }
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true })
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

function started(sessionId = 's1', active = true) {
  const rdp = useRdp()
  const canvas = document.createElement('canvas')
  rdp.setFrameLoopActive(active)
  rdp.startFrameLoop(sessionId, canvas, 1920, 1080)
  return { rdp, canvas }
}

describe('frame loop', () => {
  it('asks from seq 0 with a long-poll wait, then from the seq it drew, one request at a time', async () => {
    const { rdp } = started()
    await flushPromises()
    expect(frameRequests).toHaveLength(1)
    expect(frameRequests[0]!.args).toEqual(['s1', 0, LONG_POLL_MS])
    expect(rdp.connected.value).toBe(true)

    await flushPromises()
    expect(frameRequests).toHaveLength(1)

    frameRequests[0]!.resolve(update(7, [raw(1)]))
    await flushPromises()
    expect(frameRequests).toHaveLength(2)
    expect(frameRequests[1]!.args).toEqual(['s1', 7, LONG_POLL_MS])
    rdp.stopFrameLoop()
  })

  it('draws the rectangles in the order given even when JPEG decodes finish out of order', async () => {
    const { rdp } = started()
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
    rdp.stopFrameLoop()
  })

  it('asks for the next update while one is drawn, never with two waiting to be drawn', async () => {
    const { rdp } = started()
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
    rdp.stopFrameLoop()
  })

  it.each([
    ['transparent pixels (BGRX) are drawn opaque', 0, 255],
    ['opaque pixels stay as they are', 255, 255],
    ['a first pixel with some alpha leaves the rest alone', 128, 128],
  ])('%s', async (_, alpha, drawnAlpha) => {
    const pixels = ctx.putImageData
    const { rdp } = started()
    await flushPromises()
    frameRequests[0]!.resolve(update(1, [{ x: 0, y: 0, w: 2, h: 1, format: 'raw', data: btoa(String.fromCharCode(1, 2, 3, alpha, 4, 5, 6, alpha)) }]))
    await flushPromises()
    const data = (pixels.mock.calls[0]![0] as { data: Uint8ClampedArray }).data
    expect(Array.from(data)).toEqual([1, 2, 3, drawnAlpha, 4, 5, 6, drawnAlpha])
    rdp.stopFrameLoop()
  })

  it('accepts the reply as JSON text too', async () => {
    const { rdp } = started()
    await flushPromises()
    frameRequests[0]!.resolve(JSON.stringify(update(2, [raw(9)])))
    await flushPromises()
    expect(ops).toEqual(['put 9 @0,0'])
    expect(frameRequests[1]!.args[1]).toBe(2)
    rdp.stopFrameLoop()
  })

  it('skips a raw rectangle whose byte count does not match and draws the rest', async () => {
    const { rdp } = started()
    await flushPromises()
    const bad = { ...raw(5, 0, 0, 2, 2), data: btoa('\x05'.repeat(15)) }
    frameRequests[0]!.resolve(update(1, [bad, raw(6)]))
    await flushPromises()
    expect(ops).toEqual(['put 6 @0,0'])
    expect(console.error).toHaveBeenCalledWith('[useRdp] Frame size mismatch: got 15, expected 16')
    rdp.stopFrameLoop()
  })

  it('resizes the canvas when the desktop size changes', async () => {
    const { rdp, canvas } = started()
    expect([canvas.width, canvas.height]).toEqual([1920, 1080])
    await flushPromises()
    frameRequests[0]!.resolve(update(1, [raw(1)], 1280, 800))
    await flushPromises()
    expect([canvas.width, canvas.height]).toEqual([1280, 800])
    expect(rdp.remoteSize.value).toEqual({ width: 1280, height: 800 })
    rdp.stopFrameLoop()
  })

  it('stops asking while hidden and resumes from the last seq when shown', async () => {
    const { rdp } = started()
    await flushPromises()
    rdp.setFrameLoopActive(false)
    // The request already out is still drawn.
    frameRequests[0]!.resolve(update(12, [raw(1)]))
    await flushPromises()
    expect(ops).toEqual(['put 1 @0,0'])
    expect(frameRequests).toHaveLength(1)

    rdp.setFrameLoopActive(true)
    await flushPromises()
    expect(frameRequests).toHaveLength(2)
    expect(frameRequests[1]!.args).toEqual(['s1', 12, LONG_POLL_MS])

    // Hidden and shown again while a request is out: still one at a time.
    rdp.setFrameLoopActive(false)
    rdp.setFrameLoopActive(true)
    await flushPromises()
    expect(frameRequests).toHaveLength(2)
    rdp.stopFrameLoop()
  })

  it('tells the back end when the desktop is hidden and shown, once per change', async () => {
    const visibility = () => callMock.mock.calls.filter(([m]) => String(m).endsWith('.RDPSetVisible')).map(([, ...a]) => a)
    const { rdp } = started('s1', false)
    rdp.setFrameLoopActive(false)
    rdp.setFrameLoopActive(true)
    rdp.setFrameLoopActive(true)
    rdp.setFrameLoopActive(false)
    expect(visibility()).toEqual([['s1', false], ['s1', true], ['s1', false]])
    rdp.stopFrameLoop()
  })

  it('never asks when started hidden, until shown', async () => {
    const { rdp } = started('s1', false)
    await flushPromises()
    expect(frameRequests).toHaveLength(0)
    rdp.setFrameLoopActive(true)
    await flushPromises()
    expect(frameRequests.map((r) => r.args)).toEqual([['s1', 0, LONG_POLL_MS]])
    rdp.stopFrameLoop()
  })

  it('starts again from seq 0 for a new session id and drops the old session’s late reply', async () => {
    const { rdp, canvas } = started('old')
    await flushPromises()
    frameRequests[0]!.resolve(update(40, [raw(1)]))
    await flushPromises()
    expect(frameRequests[1]!.args).toEqual(['old', 40, LONG_POLL_MS])

    rdp.startFrameLoop('new', canvas, 1920, 1080)
    await flushPromises()
    expect(frameRequests[2]!.args).toEqual(['new', 0, LONG_POLL_MS])
    frameRequests[1]!.resolve(update(41, [raw(99)]))
    await flushPromises()
    expect(ops).toEqual(['put 1 @0,0'])
    expect(frameRequests).toHaveLength(3)
    expect(window.__tarnelRdpViews!.has('old')).toBe(false)
    rdp.stopFrameLoop()
  })

  it('keeps the counters that tests and benchmarks read, until stopped', async () => {
    const { rdp, canvas } = started('s9')
    await flushPromises()
    frameRequests[0]!.resolve(update(5, [raw(1)]))
    await flushPromises()
    frameRequests[1]!.resolve(update(5, []))
    await flushPromises()
    frameRequests[2]!.resolve(update(8, [raw(2), raw(3)]))
    await flushPromises()
    expect(window.__tarnelRdpViews!.get('s9')).toEqual({ framesDrawn: 2, requests: 4, lastSeq: 8, canvas })

    rdp.stopFrameLoop()
    expect(window.__tarnelRdpViews!.has('s9')).toBe(false)
    expect(rdp.connected.value).toBe(false)
  })

  it('stops asking when the session closes and shows the reason', async () => {
    const { rdp } = started('s2')
    await flushPromises()
    dispatch('rdp:closed:s2', 'server went away')
    expect(rdp.closedReason.value).toBe('server went away')
    frameRequests[0]!.resolve(update(1, [raw(1)]))
    await flushPromises()
    expect(frameRequests).toHaveLength(1)
    expect(ops).toEqual([])
    rdp.stopFrameLoop()
  })

  it('after a failed request waits before asking again from the same seq, and logs the run once', async () => {
    vi.useFakeTimers()
    try {
      const { rdp } = started('s7')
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
      rdp.stopFrameLoop()
    } finally {
      vi.useRealTimers()
    }
  })

  it('falls back to whole frames, one at a time, when the back end has no frame updates', async () => {
    const callbacks: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => callbacks.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    const rdp = useRdp()
    const canvas = document.createElement('canvas')
    rdp.startFrameLoop('s3', canvas, 2, 1)
    await flushPromises()
    frameRequests[0]!.reject(new Error(`unknown method: tarnel/${APP}.RDPGetFrameUpdate`))
    wholeFrameReplies.push(btoa('\x07' + '\x00'.repeat(7)), btoa('short'))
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
    rdp.stopFrameLoop()
  })
})

describe('keyboard', () => {
  const key = (code: string, init: KeyboardEventInit = {}) => new KeyboardEvent('keydown', { code, cancelable: true, ...init })

  it.each([
    ['capture off: KeyA', false, 'KeyA', []],
    ['capture on: KeyA', true, 'KeyA', [[`${APP}.RDPSendKey`, 's1', 0x1e, true], [`${APP}.RDPSendKey`, 's1', 0x1e, false]]],
    ['capture on: MetaLeft', true, 'MetaLeft', [[`${APP}.RDPSendKey`, 's1', 0xe05b, true], [`${APP}.RDPSendKey`, 's1', 0xe05b, false]]],
    ['capture on: a key not in the table', true, 'Lang1', []],
  ])('%s', (_, grabbed, code, calls) => {
    const rdp = useRdp()
    if (grabbed) rdp.toggleKeyboardGrab()
    const down = key(code)
    const up = key(code)
    rdp.handleKey('s1', down, true)
    rdp.handleKey('s1', up, false)
    expect(down.defaultPrevented && up.defaultPrevented).toBe(true)
    expect(inputCalls()).toEqual(calls)
  })

  it('sends repeated presses for key repeat', () => {
    const rdp = useRdp()
    rdp.toggleKeyboardGrab()
    for (let i = 0; i < 3; i++) rdp.handleKey('s1', key('KeyJ', { repeat: i > 0 }), true)
    expect(inputCalls()).toHaveLength(3)
  })

  it('lets go of held keys when capture is switched off, once each', () => {
    const rdp = useRdp()
    rdp.toggleKeyboardGrab()
    rdp.handleKey('s1', key('ControlLeft'), true)
    rdp.handleKey('s1', key('ShiftLeft'), true)
    rdp.handleKey('s1', key('ShiftLeft'), false)
    callMock.mockClear()
    rdp.releaseHeldKeys('s1')
    rdp.releaseHeldKeys('s1')
    expect(inputCalls()).toEqual([[`${APP}.RDPSendKey`, 's1', 0x1d, false]])
  })
})

describe('clipboard', () => {
  it.each([
    ['with sync on, server text reaches the local clipboard', true, ['copied remotely']],
    ['with sync off, nothing is written', false, []],
  ])('%s', async (_, sync, written) => {
    const { rdp } = started('s4')
    if (sync) rdp.toggleClipboardSync()
    dispatch('rdp:clipboard:s4', ['copied remotely'])
    dispatch('rdp:clipboard:other', 'not ours')
    await flushPromises()
    expect(clipboard.writeText.mock.calls.map(([t]) => t)).toEqual(written)
    rdp.stopFrameLoop()
  })

  it('writes server text refused for want of a user gesture at the next gesture, newest first', async () => {
    const { rdp } = started('s6')
    rdp.toggleClipboardSync()
    clipboard.writeText.mockRejectedValue(new DOMException('no gesture', 'NotAllowedError'))
    dispatch('rdp:clipboard:s6', 'first')
    dispatch('rdp:clipboard:s6', 'second')
    await flushPromises()
    clipboard.writeText.mockClear()
    clipboard.writeText.mockResolvedValue(undefined)

    rdp.flushClipboard()
    await flushPromises()
    rdp.flushClipboard()
    expect(clipboard.writeText.mock.calls).toEqual([['second']])
    rdp.stopFrameLoop()
  })

  it('sends local text with sync on, once, and never echoes server text back', async () => {
    const { rdp } = started('s5')
    await rdp.pushLocalClipboard('s5')
    expect(inputCalls()).toEqual([])

    rdp.toggleClipboardSync()
    await rdp.pushLocalClipboard('s5')
    await rdp.pushLocalClipboard('s5')
    expect(inputCalls()).toEqual([[`${APP}.RDPSendClipboard`, 's5', 'local text']])

    dispatch('rdp:clipboard:s5', 'from server')
    clipboard.readText.mockResolvedValue('from server')
    await rdp.pushLocalClipboard('s5')
    expect(inputCalls()).toHaveLength(1)

    await rdp.pushLocalClipboard('s5', 'pasted text')
    expect(inputCalls()[1]).toEqual([`${APP}.RDPSendClipboard`, 's5', 'pasted text'])
    rdp.stopFrameLoop()
  })

  it('ignores a clipboard the engine will not read', async () => {
    const rdp = useRdp()
    rdp.toggleClipboardSync()
    clipboard.readText.mockRejectedValue(new DOMException('denied', 'NotAllowedError'))
    await rdp.pushLocalClipboard('s1')
    expect(inputCalls()).toEqual([])
  })

  it('sends the local text before a Ctrl+V and keeps later input behind it', async () => {
    let give: (text: string) => void = () => {}
    clipboard.readText.mockImplementation(() => new Promise((resolve) => (give = resolve)))
    const rdp = useRdp()
    rdp.toggleKeyboardGrab()
    rdp.toggleClipboardSync()
    const ev = (code: string, ctrlKey = true) => new KeyboardEvent('keydown', { code, ctrlKey, cancelable: true })

    rdp.handleKey('s1', ev('ControlLeft', false), true)
    rdp.handleKey('s1', ev('KeyV'), true)
    rdp.handleKey('s1', ev('KeyV'), false)
    rdp.sendMouse('s1', 5, 5, 0x0800)
    expect(inputCalls()).toEqual([[`${APP}.RDPSendKey`, 's1', 0x1d, true]])

    give('to paste')
    await flushPromises()
    expect(inputCalls()).toEqual([
      [`${APP}.RDPSendKey`, 's1', 0x1d, true],
      [`${APP}.RDPSendClipboard`, 's1', 'to paste'],
      [`${APP}.RDPSendKey`, 's1', 0x2f, true],
      [`${APP}.RDPSendKey`, 's1', 0x2f, false],
      [`${APP}.RDPSendMouse`, 's1', 5, 5, 0x0800],
    ])
  })
})
