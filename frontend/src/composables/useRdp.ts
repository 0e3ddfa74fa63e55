// One remote desktop session's traffic: the frame loop that long-polls the
// back end for what changed and draws it on a canvas, pointer and keyboard
// input as RDP events, and the clipboard in both directions.

import { ref } from 'vue'
import { call, errorMessage, eventText, on } from '../bridge'
import { scancodeFor } from './rdpInput'

const APP = 'internal/app.TarnelApp'

/** How long the back end may hold a frame request when nothing changes. */
export const LONG_POLL_MS = 800
/** Pause before asking again after a failed request, so a dead session does not spin. */
const RETRY_MS = 1000
/** Longest wait for the local clipboard before a Ctrl+V goes out anyway. */
const CLIPBOARD_READ_LIMIT_MS = 1000

export interface FrameRect {
  x: number
  y: number
  w: number
  h: number
  format: 'raw' | 'jpeg'
  data: string
}

export interface FrameUpdate {
  seq: number
  width: number
  height: number
  rects: FrameRect[]
}

/** What end-to-end tests and benchmarks read about each live view. */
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
    __tarnelRdpViews?: Map<string, RdpViewStats>
  }
}

function viewRegistry(): Map<string, RdpViewStats> {
  window.__tarnelRdpViews ??= new Map()
  return window.__tarnelRdpViews
}

type Base64Decoder = (text: string) => Uint8Array
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: Base64Decoder }).fromBase64

export function decodeBase64(text: string): Uint8Array {
  if (nativeFromBase64) return nativeFromBase64(text)
  const bin = atob(text)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

/** The bridge hands JSON results over parsed, but a text reply is parsed here. */
function parseUpdate(reply: unknown): FrameUpdate | null {
  const value = typeof reply === 'string' ? (JSON.parse(reply) as unknown) : reply
  if (value === null || typeof value !== 'object') return null
  const u = value as Partial<FrameUpdate>
  if (typeof u.seq !== 'number') return null
  return { seq: u.seq, width: u.width ?? 0, height: u.height ?? 0, rects: Array.isArray(u.rects) ? u.rects : [] }
}

// An unbound method is a failure of the bridge itself, delivered as plain text.
function isUnknownMethod(err: unknown): boolean {
  const text = errorMessage(err)
  return !text.startsWith('{') && text.includes('unknown method')
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

// putImageData writes alpha as it is, and a desktop copied from 32-bit BGRX
// may carry 0 there, which would draw nothing. Checked on the first pixel
// only, so opaque data costs nothing.
function makeOpaque(pixels: Uint8ClampedArray): void {
  for (let i = 3; i < pixels.length; i += 4) pixels[i] = 255
}

function countProbe(ctx: CanvasRenderingContext2D, s: RdpViewStats): void {
  if (!s.probe) return
  const [r, g, b] = ctx.getImageData(s.probe.x, s.probe.y, 1, 1).data
  const colour = (r << 16) | (g << 8) | b
  if (colour !== s.probeColour) s.probeFrames = (s.probeFrames ?? 0) + 1
  s.probeColour = colour
}

type Decoded = { kind: 'pixels'; image: ImageData; x: number; y: number } | { kind: 'bitmap'; image: ImageBitmap; x: number; y: number } | null

async function decodeRect(r: FrameRect): Promise<Decoded> {
  const bytes = decodeBase64(r.data)
  if (r.format === 'jpeg') {
    const image = await createImageBitmap(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'image/jpeg' }))
    return { kind: 'bitmap', image, x: r.x, y: r.y }
  }
  const expected = r.w * r.h * 4
  if (r.w <= 0 || r.h <= 0 || bytes.length !== expected) {
    console.error(`[useRdp] Frame size mismatch: got ${bytes.length}, expected ${expected}`)
    return null
  }
  const pixels = new Uint8ClampedArray(bytes.buffer as ArrayBuffer, bytes.byteOffset, bytes.length)
  if (pixels[3] === 0) makeOpaque(pixels)
  return { kind: 'pixels', image: new ImageData(pixels, r.w, r.h), x: r.x, y: r.y }
}

export function useRdp() {
  const connected = ref(false)
  const keyboardGrabbed = ref(false)
  const clipboardSync = ref(false)
  /** The reason the server gave when the session ended; null while it lives. */
  const closedReason = ref<string | null>(null)
  /** The remote desktop's size as the last frame reported it. */
  const remoteSize = ref({ width: 0, height: 0 })

  let animationFrame: number | null = null
  // Bumped by every start and stop; a loop whose number is stale ends.
  let generation = 0
  let active = true
  let wakeLoop: (() => void) | null = null
  let stats: RdpViewStats | null = null
  let statsKey: string | null = null
  let unsubscribe: Array<() => void> = []
  let currentSession: string | null = null

  // Scan codes currently pressed on the remote side, released when we lose the keyboard.
  const heldKeys = new Set<number>()
  // While the local clipboard is being read for a Ctrl+V, input waits here so it keeps its order.
  let heldInput: Array<() => void> | null = null
  let lastClipboardSent: string | null = null
  let lastClipboardReceived: string | null = null

  async function fetchFrame(sessionId: string, width = 1920, height = 1080): Promise<ImageData | null> {
    let reply: string
    try {
      reply = await call<string>(`${APP}.RDPGetFrame`, sessionId)
    } catch {
      return null
    }
    if (!reply) return null
    const bytes = decodeBase64(reply)
    const expected = width * height * 4
    if (bytes.length !== expected) {
      console.error(`[useRdp] Frame size mismatch: got ${bytes.length}, expected ${expected}`)
      return null
    }
    return new ImageData(new Uint8ClampedArray(bytes.buffer as ArrayBuffer, bytes.byteOffset, bytes.length), width, height)
  }

  function resizeCanvas(canvas: HTMLCanvasElement, width: number, height: number): void {
    if (width > 0 && height > 0 && (canvas.width !== width || canvas.height !== height)) {
      canvas.width = width
      canvas.height = height
    }
    // Only on a change: every frame passes here, and the view's layout depends on it.
    if (remoteSize.value.width !== canvas.width || remoteSize.value.height !== canvas.height) {
      remoteSize.value = { width: canvas.width, height: canvas.height }
    }
  }

  /** Draws one update. JPEG decodes run side by side; drawing keeps the given order. */
  async function drawUpdate(canvas: HTMLCanvasElement, ctx: CanvasRenderingContext2D, update: FrameUpdate): Promise<void> {
    const decoded = await Promise.all(
      update.rects.map((r) =>
        decodeRect(r).catch((err) => {
          console.error('[useRdp] Frame rectangle dropped:', err)
          return null
        }),
      ),
    )
    resizeCanvas(canvas, update.width, update.height)
    for (const d of decoded) {
      if (!d) continue
      if (d.kind === 'pixels') ctx.putImageData(d.image, d.x, d.y)
      else {
        ctx.drawImage(d.image, d.x, d.y)
        d.image.close()
      }
    }
  }

  // One request is out while the update before it is drawn, so the back
  // end prepares the next picture while the engine decodes and paints this
  // one. At most one update waits to be drawn; draws keep their order.
  async function updateLoop(gen: number, sessionId: string, canvas: HTMLCanvasElement, ctx: CanvasRenderingContext2D, s: RdpViewStats): Promise<void> {
    let failing = false
    let drawing: Promise<void> = Promise.resolve()
    let seq = s.lastSeq
    while (gen === generation) {
      if (!active) {
        await new Promise<void>((resolve) => (wakeLoop = resolve))
        continue
      }
      let update: FrameUpdate | null
      try {
        s.requests++
        update = parseUpdate(await call(`${APP}.RDPGetFrameUpdate`, sessionId, seq, LONG_POLL_MS))
      } catch (err) {
        if (gen !== generation) return
        if (isUnknownMethod(err)) {
          await drawing
          wholeFrameLoop(gen, sessionId, canvas, ctx, s)
          return
        }
        // Once per run of failures, not once a second.
        if (!failing) console.error('[useRdp] Frame update failed:', err)
        failing = true
        await sleep(RETRY_MS)
        continue
      }
      failing = false
      if (gen !== generation) return
      if (!update) continue
      seq = update.seq
      const previous = drawing
      const u = update
      const changed = u.rects.length > 0
      drawing = previous.then(async () => {
        if (gen !== generation) return
        if (changed) {
          await drawUpdate(canvas, ctx, u)
          if (gen !== generation) return
          s.framesDrawn++
          countProbe(ctx, s)
        }
        s.lastSeq = u.seq
      })
      // Nothing changed: the next request waits behind no draw.
      if (changed) await previous
    }
  }

  // For a back end without frame updates: the whole frame, one request at a
  // time, at most once per display frame.
  function wholeFrameLoop(gen: number, sessionId: string, canvas: HTMLCanvasElement, ctx: CanvasRenderingContext2D, s: RdpViewStats): void {
    const tick = async () => {
      animationFrame = null
      if (gen !== generation) return
      if (!active) {
        await new Promise<void>((resolve) => (wakeLoop = resolve))
      } else {
        s.requests++
        const image = await fetchFrame(sessionId, canvas.width, canvas.height)
        if (gen !== generation) return
        if (image) {
          ctx.putImageData(image, 0, 0)
          s.framesDrawn++
        }
      }
      if (gen === generation) animationFrame = requestAnimationFrame(tick)
    }
    animationFrame = requestAnimationFrame(tick)
  }

  function startFrameLoop(sessionId: string, canvas: HTMLCanvasElement, width = 1920, height = 1080): void {
    stopFrameLoop()
    const gen = ++generation
    connected.value = true
    closedReason.value = null
    currentSession = sessionId
    if (!active) call(`${APP}.RDPSetVisible`, sessionId, false).catch((err) => console.debug('[useRdp] setVisible failed:', err))
    // A desktop is opaque; telling the engine so spares blending when it composites.
    const ctx = canvas.getContext('2d', { alpha: false })
    if (!ctx) return
    resizeCanvas(canvas, width, height)
    const s: RdpViewStats = { framesDrawn: 0, requests: 0, lastSeq: 0, canvas }
    stats = s
    statsKey = sessionId
    viewRegistry().set(sessionId, s)
    unsubscribe = [
      on(`rdp:closed:${sessionId}`, (ev) => {
        if (gen !== generation) return
        closedReason.value = eventText(ev) ?? ''
        heldKeys.clear()
        // Nothing more will come; stop asking but keep the last frame and stats.
        generation++
        wakeLoop?.()
      }),
      on(`rdp:clipboard:${sessionId}`, (ev) => {
        const text = eventText(ev)
        if (text === null || !clipboardSync.value) return
        lastClipboardReceived = text
        writeLocalClipboard(text)
      }),
    ]
    void updateLoop(gen, sessionId, canvas, ctx, s)
  }

  function stopFrameLoop(): void {
    generation++
    if (animationFrame !== null) cancelAnimationFrame(animationFrame)
    animationFrame = null
    wakeLoop?.()
    wakeLoop = null
    for (const off of unsubscribe) off()
    unsubscribe = []
    if (currentSession) releaseHeldKeys(currentSession)
    if (statsKey !== null && window.__tarnelRdpViews?.get(statsKey) === stats) window.__tarnelRdpViews.delete(statsKey)
    stats = null
    statsKey = null
    currentSession = null
    connected.value = false
  }

  /** A hidden view stops asking for frames; shown again, it asks from its last seq. */
  function setFrameLoopActive(value: boolean): void {
    const changed = value !== active
    active = value
    // A hidden desktop asks the server to stop sending pictures at all (the
    // back end would otherwise decode them for no one); shown again, the
    // server repaints the whole screen.
    if (changed && currentSession) {
      call(`${APP}.RDPSetVisible`, currentSession, value).catch((err) => console.debug('[useRdp] setVisible failed:', err))
    }
    if (value && wakeLoop) {
      const wake = wakeLoop
      wakeLoop = null
      wake()
    }
  }

  function runInput(fn: () => void): void {
    if (heldInput) heldInput.push(fn)
    else fn()
  }

  function sendMouse(sessionId: string, x: number, y: number, flags: number): void {
    runInput(() => {
      call(`${APP}.RDPSendMouse`, sessionId, x, y, flags).catch((err) => console.error('[useRdp] sendMouse failed:', err))
    })
  }

  function sendKey(sessionId: string, scancode: number, pressed: boolean): void {
    if (pressed) heldKeys.add(scancode)
    else heldKeys.delete(scancode)
    runInput(() => {
      call(`${APP}.RDPSendKey`, sessionId, scancode, pressed).catch((err) => console.error('[useRdp] sendKey failed:', err))
    })
  }

  /** Lets go of every key we pressed, so nothing sticks down on the remote side. */
  function releaseHeldKeys(sessionId: string): void {
    for (const code of [...heldKeys]) sendKey(sessionId, code, false)
  }

  async function sendClipboard(sessionId: string, text: string): Promise<void> {
    try {
      await call(`${APP}.RDPSendClipboard`, sessionId, text)
      lastClipboardSent = text
    } catch (err) {
      console.error('[useRdp] sendClipboard failed:', err)
    }
  }

  // The engine lets the page write the clipboard only soon after a user
  // gesture, which an event from the back end is not; such text waits for
  // the next gesture in the view (flushClipboard).
  let pendingLocalWrite: string | null = null
  let writeAttempt = 0

  function writeLocalClipboard(text: string): void {
    pendingLocalWrite = null
    if (!navigator.clipboard?.writeText) return
    const attempt = ++writeAttempt
    navigator.clipboard.writeText(text).catch(() => {
      // Unless a newer copy has come meanwhile.
      if (attempt === writeAttempt) pendingLocalWrite = text
    })
  }

  /** Call from a user gesture in the view: writes server text that could not be written before. */
  function flushClipboard(): void {
    if (pendingLocalWrite !== null && clipboardSync.value) writeLocalClipboard(pendingLocalWrite)
  }

  /** Text from the page's clipboard, or null when the engine will not give it. */
  async function readLocalClipboard(): Promise<string | null> {
    if (!navigator.clipboard?.readText) return null
    let timer: ReturnType<typeof setTimeout> | undefined
    try {
      return await Promise.race([
        navigator.clipboard.readText(),
        new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), CLIPBOARD_READ_LIMIT_MS))),
      ])
    } catch {
      return null // not allowed without a gesture, or nothing textual
    } finally {
      clearTimeout(timer)
    }
  }

  /** Offers local clipboard text to the remote side when sync is on and it changed. */
  async function pushLocalClipboard(sessionId: string, text?: string | null): Promise<void> {
    if (!clipboardSync.value) return
    const value = text ?? (await readLocalClipboard())
    // Skip what the server gave us or already has, so copies do not bounce back and forth.
    if (value === null || value === '' || value === lastClipboardSent || value === lastClipboardReceived) return
    await sendClipboard(sessionId, value)
  }

  /** A key event from the captured canvas; returns whether it was sent. */
  function handleKey(sessionId: string, event: KeyboardEvent, pressed: boolean): boolean {
    event.preventDefault()
    if (!keyboardGrabbed.value) return false
    const scancode = scancodeFor(event.code)
    if (scancode === null) return false
    const pasting = pressed && clipboardSync.value && event.code === 'KeyV' && (event.ctrlKey || event.metaKey) && !event.repeat
    if (pasting && !heldInput) {
      // The remote paste must see our text, so the V waits for the clipboard.
      heldInput = []
      void pushLocalClipboard(sessionId).finally(() => {
        const queued = heldInput ?? []
        heldInput = null
        for (const fn of queued) fn()
      })
    }
    sendKey(sessionId, scancode, pressed)
    return true
  }

  function toggleKeyboardGrab(): void {
    keyboardGrabbed.value = !keyboardGrabbed.value
    if (!keyboardGrabbed.value && currentSession) releaseHeldKeys(currentSession)
  }

  function toggleClipboardSync(): void {
    clipboardSync.value = !clipboardSync.value
    if (!clipboardSync.value) {
      lastClipboardSent = null
      lastClipboardReceived = null
      pendingLocalWrite = null
    }
  }

  return {
    connected,
    keyboardGrabbed,
    clipboardSync,
    closedReason,
    remoteSize,
    fetchFrame,
    sendMouse,
    sendKey,
    sendClipboard,
    startFrameLoop,
    stopFrameLoop,
    setFrameLoopActive,
    handleKey,
    releaseHeldKeys,
    pushLocalClipboard,
    flushClipboard,
    toggleKeyboardGrab,
    toggleClipboardSync,
  }
}
