// A remote desktop's picture: the loop that long-polls the back end for what
// changed and draws it on the view's canvas. It runs for the session the
// view shows while the canvas is there, pauses while the view is hidden, and
// ends when the session does.

import { onScopeDispose, ref, toValue, watch, type MaybeRefOrGetter, type Ref } from 'vue'
import * as rdp from '../api/rdp'
import { fetchFrameUpdate, frameKey, FrameRefused, fromJsonUpdate, type FrameRectBytes, type FrameUpdateBytes } from '../api/rdpBinary'
import { trackRdpView, type RdpViewTracker } from '../automation'
import { errorMessage } from '../bridge'
import { decodeBase64 } from '../lib/base64'
import type { RdpSession } from './rdpSession'

/** How long the back end may hold a JSON frame request when nothing changes. */
export const LONG_POLL_MS = 800
/**
 * The same over the binary endpoint, which holds no bridge worker while it
 * waits: a still desktop costs one request per this long.
 */
export const BINARY_POLL_MS = 25000
/** Pause before asking again after a failed request, so a dead session does not spin. */
const RETRY_MS = 1000

export interface RdpFramesOptions {
  /** Whether the view is shown; a hidden one asks for nothing. */
  active: MaybeRefOrGetter<boolean>
  /** The canvas size until the first frame says otherwise. */
  width?: number
  height?: number
}

// An unbound method is a failure of the bridge itself, delivered as plain text.
function isUnknownMethod(err: unknown): boolean {
  const text = errorMessage(err)
  return !text.startsWith('{') && text.includes('unknown method')
}

// putImageData writes alpha as it is, and a desktop copied from 32-bit BGRX
// may carry 0 there, which would draw nothing. Checked on the first pixel
// only, so opaque data costs nothing.
function makeOpaque(pixels: Uint8ClampedArray): void {
  for (let i = 3; i < pixels.length; i += 4) pixels[i] = 255
}

type Decoded =
  | { kind: 'pixels'; image: ImageData; x: number; y: number }
  | { kind: 'bitmap'; image: ImageBitmap; x: number; y: number }
  | null

// Raw pixels are drawn by putImageData over the received bytes, without a
// copy; JPEG decodes off the main thread through createImageBitmap.
async function decodeRect(r: FrameRectBytes): Promise<Decoded> {
  const bytes = r.bytes
  if (r.format === 'jpeg') {
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }))
    return { kind: 'bitmap', image, x: r.x, y: r.y }
  }
  const expected = r.w * r.h * 4
  if (r.w <= 0 || r.h <= 0 || bytes.length !== expected) {
    console.error(`[useRdp] Frame size mismatch: got ${bytes.length}, expected ${expected}`)
    return null
  }
  const pixels = new Uint8ClampedArray(bytes.buffer, bytes.byteOffset, bytes.length)
  if (pixels[3] === 0) makeOpaque(pixels)
  return { kind: 'pixels', image: new ImageData(pixels, r.w, r.h), x: r.x, y: r.y }
}

async function fetchFrame(sessionId: string, width: number, height: number): Promise<ImageData | null> {
  let reply: string
  try {
    reply = await rdp.getFrame(sessionId)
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

export function useRdpFrames(session: RdpSession, canvas: Readonly<Ref<HTMLCanvasElement | null>>, options: RdpFramesOptions) {
  const width = options.width ?? 1920
  const height = options.height ?? 1080
  /** Set once a loop has started for the session: the view is past "connecting". */
  const connected = ref(false)
  /** The remote desktop's size as the last frame reported it. */
  const remoteSize = ref({ width: 0, height: 0 })

  // Bumped by every start and stop; a loop whose number is stale ends.
  let generation = 0
  let active = toValue(options.active)
  let wakeLoop: (() => void) | null = null
  let animationFrame: number | null = null
  let retry: { timer: ReturnType<typeof setTimeout>; resolve: () => void } | null = null
  let tracker: RdpViewTracker | null = null
  // Ends the binary request out when the loop stops.
  let abort: AbortController | null = null
  // The session the running loop belongs to; null when none runs.
  let running: string | null = null

  function setVisible(sessionId: string, visible: boolean): void {
    rdp.setVisible(sessionId, visible).catch((err) => console.debug('[useRdp] setVisible failed:', err))
  }

  function resizeCanvas(el: HTMLCanvasElement, w: number, h: number): void {
    if (w > 0 && h > 0 && (el.width !== w || el.height !== h)) {
      el.width = w
      el.height = h
    }
    // Only on a change: every frame passes here, and the view's layout depends on it.
    if (remoteSize.value.width !== el.width || remoteSize.value.height !== el.height) {
      remoteSize.value = { width: el.width, height: el.height }
    }
  }

  /** Draws one update. JPEG decodes run side by side; drawing keeps the given order. */
  async function drawUpdate(el: HTMLCanvasElement, ctx: CanvasRenderingContext2D, update: FrameUpdateBytes): Promise<void> {
    const decoded = await Promise.all(
      update.rects.map((r) =>
        decodeRect(r).catch((err) => {
          console.error('[useRdp] Frame rectangle dropped:', err)
          return null
        }),
      ),
    )
    resizeCanvas(el, update.width, update.height)
    for (const d of decoded) {
      if (!d) continue
      if (d.kind === 'pixels') ctx.putImageData(d.image, d.x, d.y)
      else {
        ctx.drawImage(d.image, d.x, d.y)
        d.image.close()
      }
    }
  }

  function retryLater(): Promise<void> {
    return new Promise<void>((resolve) => {
      retry = { timer: setTimeout(() => ((retry = null), resolve()), RETRY_MS), resolve }
    })
  }

  /** Ends a pause after a failure at once; the loop then sees whether it still runs. */
  function cancelRetry(): void {
    if (!retry) return
    clearTimeout(retry.timer)
    const { resolve } = retry
    retry = null
    resolve()
  }

  // One request is out while the update before it is drawn, so the back
  // end prepares the next picture while the engine decodes and paints this
  // one. At most one update waits to be drawn; draws keep their order.
  async function updateLoop(gen: number, sessionId: string, el: HTMLCanvasElement, ctx: CanvasRenderingContext2D, t: RdpViewTracker): Promise<void> {
    let failing = false
    let drawing: Promise<void> = Promise.resolve()
    let seq = 0
    // The binary endpoint while it works; the JSON call otherwise.
    let key = await frameKey()
    while (gen === generation) {
      if (!active) {
        await new Promise<void>((resolve) => (wakeLoop = resolve))
        continue
      }
      let update: FrameUpdateBytes | null
      let request: AbortController | null = null
      try {
        t.requested()
        if (key) {
          request = abort = new AbortController()
          update = await fetchFrameUpdate(sessionId, seq, BINARY_POLL_MS, key, request.signal)
        } else {
          const u = await rdp.getFrameUpdate(sessionId, seq, LONG_POLL_MS)
          update = u && fromJsonUpdate(u)
        }
      } catch (err) {
        if (gen !== generation) return
        // Hidden while it waited: asked again, from the same seq, when shown.
        if (request?.signal.aborted) continue
        if (key && !(err instanceof FrameRefused && err.status === 404)) {
          // Not reachable, or the key refused: the bridge still carries frames.
          console.warn('[useRdp] Binary frames unavailable, using the bridge:', errorMessage(err))
          key = null
          continue
        }
        if (isUnknownMethod(err)) {
          await drawing
          wholeFrameLoop(gen, sessionId, el, ctx, t)
          return
        }
        // Once per run of failures, not once a second.
        if (!failing) console.error('[useRdp] Frame update failed:', err)
        failing = true
        await retryLater()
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
          await drawUpdate(el, ctx, u)
          if (gen !== generation) return
          t.drawn(ctx)
        }
        t.reached(u.seq)
      })
      // Nothing changed: the next request waits behind no draw.
      if (changed) await previous
    }
  }

  // For a back end without frame updates: the whole frame, one request at a
  // time, at most once per display frame.
  function wholeFrameLoop(gen: number, sessionId: string, el: HTMLCanvasElement, ctx: CanvasRenderingContext2D, t: RdpViewTracker): void {
    const tick = async () => {
      animationFrame = null
      if (gen !== generation) return
      if (!active) {
        await new Promise<void>((resolve) => (wakeLoop = resolve))
      } else {
        t.requested()
        const image = await fetchFrame(sessionId, el.width, el.height)
        if (gen !== generation) return
        if (image) {
          ctx.putImageData(image, 0, 0)
          t.drawn(ctx)
        }
      }
      if (gen === generation) animationFrame = requestAnimationFrame(tick)
    }
    animationFrame = requestAnimationFrame(tick)
  }

  function start(sessionId: string, el: HTMLCanvasElement): void {
    const gen = ++generation
    connected.value = true
    running = sessionId
    if (!active) setVisible(sessionId, false)
    // A desktop is opaque; telling the engine so spares blending when it composites.
    const ctx = el.getContext('2d', { alpha: false })
    if (!ctx) return
    resizeCanvas(el, width, height)
    tracker = trackRdpView(sessionId, el)
    // Ended before this view was built: keep the overlay, ask for nothing.
    if (session.closedReason.value !== null) return
    void updateLoop(gen, sessionId, el, ctx, tracker)
  }

  /** Ends the loop and its pending waits; the counters of a tracked view go too. */
  function stop(): void {
    generation++
    if (animationFrame !== null) cancelAnimationFrame(animationFrame)
    animationFrame = null
    cancelRetry()
    abort?.abort()
    abort = null
    wakeLoop?.()
    wakeLoop = null
    tracker?.end()
    tracker = null
    running = null
    connected.value = false
  }

  // A new session id (a reconnect) or a new canvas: begin again from seq 0.
  watch(
    [() => session.id.value, canvas],
    ([id, el]) => {
      stop()
      if (el) start(id, el)
    },
    { immediate: true },
  )

  // Nothing more will come; stop asking but keep the last frame and the counters.
  watch(
    () => session.closedReason.value,
    (reason) => {
      if (reason === null) return
      generation++
      cancelRetry()
      abort?.abort()
      wakeLoop?.()
    },
    { flush: 'sync' },
  )

  /** A hidden view stops asking for frames; shown again, it asks from its last seq. */
  watch(
    () => toValue(options.active),
    (value) => {
      if (value === active) return
      active = value
      // A hidden desktop asks the server to stop sending pictures at all (the
      // back end would otherwise decode them for no one); shown again, the
      // server repaints the whole screen.
      if (running) setVisible(running, value)
      // A long wait would outlast the hiding; a shown view asks afresh.
      if (!value) {
        abort?.abort()
        abort = null
      }
      if (value && wakeLoop) {
        const wake = wakeLoop
        wakeLoop = null
        wake()
      }
    },
    { flush: 'sync' },
  )

  onScopeDispose(stop)

  return { connected, remoteSize }
}
