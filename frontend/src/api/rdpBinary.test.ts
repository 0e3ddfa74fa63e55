// The page's reader of the back end's binary frame updates, and the fetch
// around it.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { fetchFrameUpdate, FrameRefused, parseBinaryFrameUpdate } from './rdpBinary'

interface RectIn {
  x: number
  y: number
  w: number
  h: number
  format: number
  bytes: number[]
}

// Lays an update out as the back end does (src/rdp/frame_updates.cpp).
function encode(seq: number, width: number, height: number, rects: RectIn[], magic = 'TRF1'): ArrayBuffer {
  const size = 24 + rects.reduce((n, r) => n + 24 + r.bytes.length, 0)
  const buf = new ArrayBuffer(size)
  const v = new DataView(buf)
  for (let i = 0; i < 4; i++) v.setUint8(i, magic.charCodeAt(i))
  v.setUint32(4, width, true)
  v.setUint32(8, height, true)
  v.setUint32(12, rects.length, true)
  v.setUint32(16, seq % 2 ** 32, true)
  v.setUint32(20, Math.floor(seq / 2 ** 32), true)
  let at = 24
  for (const r of rects) {
    ;[r.x, r.y, r.w, r.h, r.format, r.bytes.length].forEach((n, i) => v.setUint32(at + 4 * i, n, true))
    new Uint8Array(buf, at + 24).set(r.bytes)
    at += 24 + r.bytes.length
  }
  return buf
}

const rawRect: RectIn = { x: 3, y: 4, w: 1, h: 2, format: 0, bytes: [1, 2, 3, 4, 5, 6, 7, 8] }
const jpegRect: RectIn = { x: 64, y: 0, w: 8, h: 8, format: 1, bytes: [0xff, 0xd8, 0xff] }

describe('parseBinaryFrameUpdate', () => {
  it.each([
    ['one raw rect', encode(9, 1920, 1080, [rawRect]), 9, [rawRect]],
    ['a jpeg rect after a raw one', encode(10, 1920, 1080, [rawRect, jpegRect]), 10, [rawRect, jpegRect]],
    ['no change: the same seq, nothing to draw', encode(10, 1920, 1080, []), 10, []],
    ['a seq past 32 bits', encode(2 ** 32 + 5, 1920, 1080, []), 2 ** 32 + 5, []],
  ])('%s', (_name, buf, seq, rects) => {
    const u = parseBinaryFrameUpdate(buf)
    expect(u).not.toBeNull()
    expect(u!.seq).toBe(seq)
    expect([u!.width, u!.height]).toEqual([1920, 1080])
    expect(u!.rects.map((r) => ({ x: r.x, y: r.y, w: r.w, h: r.h, format: r.format, bytes: [...r.bytes] }))).toEqual(
      rects.map((r) => ({ x: r.x, y: r.y, w: r.w, h: r.h, format: r.format === 1 ? 'jpeg' : 'raw', bytes: r.bytes })),
    )
  })

  it('reads pixels in place, without copying the buffer', () => {
    const buf = encode(1, 4, 4, [rawRect])
    expect(parseBinaryFrameUpdate(buf)!.rects[0]!.bytes.buffer).toBe(buf)
  })

  it.each([
    ['another magic', encode(1, 1, 1, [rawRect], 'XXXX')],
    ['a header cut short', encode(1, 1, 1, []).slice(0, 20)],
    ['a rect header cut short', encode(1, 1, 1, [rawRect]).slice(0, 30)],
    ['rect data cut short', encode(1, 1, 1, [rawRect]).slice(0, 24 + 24 + 3)],
    ['bytes after the last rect', (() => { const b = new Uint8Array(encode(1, 1, 1, []).byteLength + 1); b.set(new Uint8Array(encode(1, 1, 1, []))); return b.buffer })()],
    ['an unknown format', encode(1, 1, 1, [{ ...rawRect, format: 7 }])],
  ])('refuses %s', (_name, buf) => {
    expect(parseBinaryFrameUpdate(buf)).toBeNull()
  })
})

describe('fetchFrameUpdate', () => {
  afterEach(() => vi.unstubAllGlobals())

  it('asks the endpoint with the key in a header and the position in the query', async () => {
    const fetchMock = vi.fn<(url: string, init: RequestInit) => Promise<Response>>(async () => new Response(encode(3, 2, 2, [])))
    vi.stubGlobal('fetch', fetchMock)
    const u = await fetchFrameUpdate('a b&c', 2, 25000, 'k3y')
    expect(u?.seq).toBe(3)
    const [url, init] = fetchMock.mock.calls[0]!
    expect(url).toBe('/rdp/frames?session=a+b%26c&since=2&wait=25000')
    expect((init.headers as Record<string, string>)['X-Tarnel-Key']).toBe('k3y')
  })

  it('rejects a refusal with its status and passes on a failure to reach the endpoint', async () => {
    vi.stubGlobal('fetch', async () => new Response(null, { status: 403 }))
    await expect(fetchFrameUpdate('s', 0, 1, 'k')).rejects.toEqual(new FrameRefused(403))
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('unsupported scheme')))
    await expect(fetchFrameUpdate('s', 0, 1, 'k')).rejects.toThrow('unsupported scheme')
  })
})
