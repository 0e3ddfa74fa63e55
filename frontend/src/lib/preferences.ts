// The settings the page reads and edits, each with the value it has while
// it was never set. Values are text, as the settings store keeps them.

export interface Preference {
  key: string
  fallback: string
}

/** "ask" or "accept-new": what a connect does with a host key it has not seen. */
export const HOST_KEY_POLICY: Preference = { key: 'ssh_host_key_policy', fallback: 'ask' }
/** "true" or "false": new SSH sessions get the prompt hook that reports the shell's folder. */
export const SHELL_INTEGRATION: Preference = { key: 'shell_integration', fallback: 'true' }
/** "true" or "false": a paste of several lines into a shell that runs each at once asks first. */
export const CONFIRM_MULTILINE_PASTE: Preference = { key: 'confirm_multiline_paste', fallback: 'true' }

/** "true" or "false": the file browser goes where the terminal's shell goes (needs shell integration). */
export const SFTP_FOLLOW_TERMINAL: Preference = { key: 'sftp_follow_terminal', fallback: 'true' }

/** "true" or "false": closing tabs or quitting while sessions are connected asks first. */
export const CONFIRM_CLOSE_LIVE: Preference = { key: 'confirm_close_live_sessions', fallback: 'true' }

/** A preference held as a whole number: its stored key, default and the range its control offers. */
export interface NumberPreference extends Preference {
  min: number
  max: number
  step: number
}

/** Pixels. */
export const SIDEBAR_WIDTH: NumberPreference = { key: 'sidebar_width', fallback: '240', min: 180, max: 400, step: 10 }
/** Points of the terminal's text. */
export const FONT_SIZE: NumberPreference = { key: 'font_size', fallback: '14', min: 8, max: 32, step: 1 }
/** Lines each terminal keeps above the screen. */
export const SCROLLBACK: NumberPreference = { key: 'scrollback_buffer', fallback: '5000', min: 100, max: 100000, step: 100 }
/** "ssh" or "rdp": the protocol a new connection starts with. */
export const DEFAULT_PROTOCOL: Preference = { key: 'default_protocol', fallback: 'ssh' }
/**
 * The terminal colour theme by name. The settings' "Default Theme" and the
 * theme picker choose the same thing, so both keys are written together and
 * the picker's wins when they differ.
 */
export const TERMINAL_THEME: Preference = { key: 'terminal_theme', fallback: 'Dracula' }
export const ACTIVE_THEME: Preference = { key: 'active_theme', fallback: '' }

/**
 * The number a stored text stands for, kept within the preference's range;
 * the default for anything that is not a whole number. A value typed into a
 * number field goes through the same rule.
 */
export function numberPreference(pref: NumberPreference, text: string | number | null | undefined): number {
  const fallback = Number(pref.fallback)
  const raw = typeof text === 'number' ? text : Number(String(text ?? '').trim())
  if (text === '' || text === null || text === undefined || !Number.isFinite(raw)) return fallback
  const whole = Math.round(raw)
  return Math.min(pref.max, Math.max(pref.min, whole))
}

/** "ssh" or "rdp"; anything else reads as the default. */
export function protocolPreference(text: string | null | undefined): 'ssh' | 'rdp' {
  return text === 'rdp' ? 'rdp' : 'ssh'
}

/** Where the About section's links lead; settings, so a packager can point them elsewhere. */
export const DOCUMENTATION_URL: Preference = { key: 'documentation_url', fallback: 'https://github.com/tarnel/tarnel#readme' }
export const SOURCE_URL: Preference = { key: 'source_url', fallback: 'https://github.com/tarnel/tarnel' }
