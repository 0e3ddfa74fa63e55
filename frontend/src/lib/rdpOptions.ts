// What an RDP connection keeps in its options text besides the rest: the
// Windows domain ("domain") and a fixed desktop size ("desktopSize"), which
// the back end and the connect read. Members the form does not know are kept.

export const DESKTOP_SIDE = { min: 200, max: 8192 }

export interface RdpSettings {
  /** '' leaves the credential's domain in charge. */
  domain: string
  /** "fit": the desktop takes the size of the tab when connecting. */
  size: 'fit' | 'fixed'
  /** As typed; checked by rdpSettingsProblem. */
  width: number | string
  height: number | string
}

/** The options text as an object; anything that is not a JSON object reads as empty. */
export function optionsObject(options: string | null | undefined): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(options || '{}')
    if (value && typeof value === 'object' && !Array.isArray(value)) return value as Record<string, unknown>
  } catch {
    // Free text that is not JSON has nothing worth keeping.
  }
  return {}
}

function side(value: unknown): number | null {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value
  return typeof n === 'number' && Number.isInteger(n) && n >= DESKTOP_SIDE.min && n <= DESKTOP_SIDE.max ? n : null
}

/** The fixed desktop size the options name, or null for "fit to the tab" (or a size that cannot be used). */
export function fixedDesktopSize(options: string | null | undefined): { width: number; height: number } | null {
  const size = optionsObject(options).desktopSize
  if (!size || typeof size !== 'object') return null
  const { width, height } = size as Record<string, unknown>
  const w = typeof width === 'number' ? side(width) : null
  const h = typeof height === 'number' ? side(height) : null
  return w !== null && h !== null ? { width: w, height: h } : null
}

export function rdpSettings(options: string | null | undefined): RdpSettings {
  const parsed = optionsObject(options)
  const fixed = fixedDesktopSize(options)
  return {
    domain: typeof parsed.domain === 'string' ? parsed.domain : '',
    size: fixed ? 'fixed' : 'fit',
    width: fixed?.width ?? 1920,
    height: fixed?.height ?? 1080,
  }
}

/** Why the settings cannot be saved, as a sentence; null when they can. */
export function rdpSettingsProblem(s: RdpSettings): string | null {
  if (s.size === 'fit') return null
  if (side(s.width) === null || side(s.height) === null)
    return `The desktop width and height must be whole numbers from ${DESKTOP_SIDE.min} to ${DESKTOP_SIDE.max}.`
  return null
}

/** The options text with the settings written in; a blank domain and "fit" leave their members out. */
export function optionsWithRdp(options: string, s: RdpSettings): string {
  const parsed = optionsObject(options)
  const domain = s.domain.trim()
  if (domain) parsed.domain = domain
  else delete parsed.domain
  const w = side(s.width)
  const h = side(s.height)
  if (s.size === 'fixed' && w !== null && h !== null) parsed.desktopSize = { width: w, height: h }
  else delete parsed.desktopSize
  return JSON.stringify(parsed)
}
