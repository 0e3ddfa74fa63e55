// Standard Base64, the form the back end uses for terminal output, desktop
// pixels and images. The engine's own decoder is used where it has one.

type NativeDecoder = (text: string) => Uint8Array

function nativeDecoder(): NativeDecoder | undefined {
  const fromBase64 = (Uint8Array as unknown as { fromBase64?: NativeDecoder }).fromBase64
  return typeof fromBase64 === 'function' ? fromBase64 : undefined
}

/** Bytes of the text; throws when it is not Base64. */
export function decodeBase64(text: string): Uint8Array {
  const native = nativeDecoder()
  if (native) return native(text)
  const binary = atob(text)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

/** Bytes of the text, or null when it is not Base64. */
export function tryDecodeBase64(text: string): Uint8Array | null {
  try {
    return decodeBase64(text)
  } catch {
    return null
  }
}

/** Base64 of the bytes; a string is taken as its UTF-8 bytes. */
export function encodeBase64(data: Uint8Array | string): string {
  const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : data
  let binary = ''
  // In pieces: one fromCharCode call with millions of arguments overflows the stack.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  }
  return btoa(binary)
}
