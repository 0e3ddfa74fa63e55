// Frame updates as bytes: the page fetches tarnel://app/rdp/frames and gets
// the update in the back end's binary layout (src/rdp/frame_updates.h), with
// no Base64 and no JSON around the pixels.
//
//   header, 24 bytes: "TRF1", u32 width, u32 height, u32 rect count, u64 seq
//   per rect, 24 bytes then the data: u32 x, y, w, h, u32 format
//   (0 raw RGBA rows, 1 JPEG), u32 data length, the data
// Every number is little-endian.
import { call } from '../bridge'
import { decodeBase64 } from '../lib/base64'
import type { FrameUpdate } from './rdp'

export const FRAME_ENDPOINT = '/rdp/frames'
export const FRAME_KEY_HEADER = 'X-Tarnel-Key'

const HEADER = 24
const RECT_HEADER = 24
const MAGIC = [0x54, 0x52, 0x46, 0x31] // "TRF1"

export interface FrameRectBytes {
  x: number
  y: number
  w: number
  h: number
  format: 'raw' | 'jpeg'
  /** RGBA rows for raw, the file for jpeg; a view into the received buffer. */
  bytes: Uint8Array<ArrayBuffer>
}

export interface FrameUpdateBytes {
  seq: number
  width: number
  height: number
  rects: FrameRectBytes[]
}

/** The update in the buffer; null when it is not one (wrong magic, cut short, trailing bytes). */
export function parseBinaryFrameUpdate(buffer: ArrayBuffer): FrameUpdateBytes | null {
  if (buffer.byteLength < HEADER) return null
  const view = new DataView(buffer)
  for (let i = 0; i < MAGIC.length; i++) if (view.getUint8(i) !== MAGIC[i]) return null
  const width = view.getUint32(4, true)
  const height = view.getUint32(8, true)
  const count = view.getUint32(12, true)
  const seq = view.getUint32(16, true) + view.getUint32(20, true) * 2 ** 32
  const rects: FrameRectBytes[] = []
  let at = HEADER
  for (let i = 0; i < count; i++) {
    if (at + RECT_HEADER > buffer.byteLength) return null
    const format = view.getUint32(at + 16, true)
    const length = view.getUint32(at + 20, true)
    if (format > 1 || at + RECT_HEADER + length > buffer.byteLength) return null
    rects.push({
      x: view.getUint32(at, true),
      y: view.getUint32(at + 4, true),
      w: view.getUint32(at + 8, true),
      h: view.getUint32(at + 12, true),
      format: format === 1 ? 'jpeg' : 'raw',
      bytes: new Uint8Array(buffer, at + RECT_HEADER, length),
    })
    at += RECT_HEADER + length
  }
  return at === buffer.byteLength ? { seq, width, height, rects } : null
}

/** A JSON update in the same form, for the bridge's path. */
export function fromJsonUpdate(u: FrameUpdate): FrameUpdateBytes {
  return {
    ...u,
    rects: u.rects.map((r) => ({ x: r.x, y: r.y, w: r.w, h: r.h, format: r.format, bytes: decodeBase64(r.data) as Uint8Array<ArrayBuffer> })),
  }
}

/** The endpoint answered, but with a refusal (403: the key; 404: no such session). */
export class FrameRefused extends Error {
  constructor(public readonly status: number) {
    super(`frame request refused (${status})`)
  }
}

let key: Promise<string | null> | null = null

/** The per-start key the endpoint asks for; null when the back end has none (then the JSON call is the way). */
export function frameKey(): Promise<string | null> {
  key ??= call<unknown>('internal/app.TarnelApp.RDPFrameKey').then(
    (k) => (typeof k === 'string' && k !== '' ? k : null),
    () => null,
  )
  return key
}

/** Forgets the key, so the next frameKey asks again (a test starting afresh). */
export function forgetFrameKey(): void {
  key = null
}

/**
 * Waits up to waitMs for a change after sinceSeq. Rejects with FrameRefused
 * for a refusal and with the fetch's own error when the endpoint cannot be
 * reached at all.
 */
export async function fetchFrameUpdate(sessionId: string, sinceSeq: number, waitMs: number, frameKey: string, signal?: AbortSignal): Promise<FrameUpdateBytes | null> {
  const query = new URLSearchParams({ session: sessionId, since: String(sinceSeq), wait: String(waitMs) })
  const reply = await fetch(`${FRAME_ENDPOINT}?${query.toString()}`, { headers: { [FRAME_KEY_HEADER]: frameKey }, cache: 'no-store', signal })
  if (!reply.ok) throw new FrameRefused(reply.status)
  return parseBinaryFrameUpdate(await reply.arrayBuffer())
}
