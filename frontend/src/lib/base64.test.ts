import { afterEach, describe, expect, it, vi } from 'vitest'
import { decodeBase64, encodeBase64, tryDecodeBase64 } from './base64'

afterEach(() => {
  delete (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64
})

describe('Base64', () => {
  it.each([
    ['empty', '', []],
    ['one byte, two pad characters', 'AA==', [0]],
    ['every bit set', '/w==', [255]],
    ['three bytes, no padding', 'AQID', [1, 2, 3]],
    ['the last two alphabet letters', '+/8=', [251, 255]],
  ])('decodes %s', (_, text, bytes) => {
    expect([...decodeBase64(text)]).toEqual(bytes)
    expect(encodeBase64(new Uint8Array(bytes))).toBe(text)
  })

  it('encodes text as its UTF-8 bytes', () => {
    expect([...decodeBase64(encodeBase64('é€'))]).toEqual([0xc3, 0xa9, 0xe2, 0x82, 0xac])
  })

  it('keeps every byte of a large buffer', () => {
    const big = new Uint8Array(70_000).map((_, i) => (i * 7) & 255)
    expect(decodeBase64(encodeBase64(big))).toEqual(big)
  })

  it.each(['not base64!', 'A', '=AAA'])('rejects %j, or gives null when asked to try', (text) => {
    expect(() => decodeBase64(text)).toThrow()
    expect(tryDecodeBase64(text)).toBeNull()
  })

  it('uses the engine decoder when there is one', () => {
    const native = vi.fn(() => new Uint8Array([9]))
    ;(Uint8Array as unknown as { fromBase64?: unknown }).fromBase64 = native
    expect([...decodeBase64('CQ==')]).toEqual([9])
    expect(native).toHaveBeenCalledWith('CQ==')
  })
})
