import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { getSettingOr, setSetting } from '../api/settings'
import { listThemes } from '../api/theme'
import { failureText } from '../lib/failure'
import {
  ACTIVE_THEME, CONFIRM_CLOSE_LIVE, DEFAULT_PROTOCOL, FONT_SIZE, SCROLLBACK, SIDEBAR_WIDTH, TERMINAL_THEME,
  numberPreference, protocolPreference, type NumberPreference, type Preference,
} from '../lib/preferences'
import type { Protocol, StoredTheme, TerminalTheme } from '../types'
import { useDialogStore } from './dialog'
import { useSessionStore } from './session'

/** The members of a stored theme that a terminal takes. */
const THEME_COLOURS = [
  'foreground', 'background', 'cursor',
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
] as const

export function terminalTheme(stored: StoredTheme): TerminalTheme {
  const theme: TerminalTheme = { name: stored.name }
  for (const key of THEME_COLOURS) if (stored[key]) theme[key] = stored[key]
  return theme
}

/**
 * The preferences that shape the window (sidebar width, the terminals' font,
 * scrollback and colours, the protocol of new connections). Read once after
 * unlock; every control writes here, and every view watches here, so a change
 * made in one place shows everywhere at once and is stored for the next start.
 */
export const usePreferencesStore = defineStore('preferences', () => {
  const sidebarWidth = ref(numberPreference(SIDEBAR_WIDTH, SIDEBAR_WIDTH.fallback))
  const fontSize = ref(numberPreference(FONT_SIZE, FONT_SIZE.fallback))
  const scrollback = ref(numberPreference(SCROLLBACK, SCROLLBACK.fallback))
  const defaultProtocol = ref<Protocol>(protocolPreference(DEFAULT_PROTOCOL.fallback))
  const themeName = ref(TERMINAL_THEME.fallback)
  const confirmCloseLive = ref(CONFIRM_CLOSE_LIVE.fallback !== 'false')
  const themes = ref<StoredTheme[]>([])
  const loaded = ref(false)

  const theme = computed(() => themes.value.find((t) => t.name === themeName.value) ?? null)

  async function read(pref: Preference): Promise<string> {
    try {
      const text = await getSettingOr(pref.key, pref.fallback)
      return typeof text === 'string' && text ? text : pref.fallback
    } catch (err) {
      console.error('Failed to load settings:', err)
      return pref.fallback
    }
  }

  async function loadThemes(): Promise<void> {
    try {
      themes.value = await listThemes()
    } catch (err) {
      console.error('Failed to load themes:', err)
    }
    applyTheme()
  }

  /** Reads every preference and the theme list; values that are not valid read as their defaults. */
  async function load(): Promise<void> {
    const [width, font, lines, protocol, defaultTheme, activeTheme, confirmClose] = await Promise.all(
      [SIDEBAR_WIDTH, FONT_SIZE, SCROLLBACK, DEFAULT_PROTOCOL, TERMINAL_THEME, ACTIVE_THEME, CONFIRM_CLOSE_LIVE].map(read),
    )
    confirmCloseLive.value = confirmClose !== 'false'
    sidebarWidth.value = numberPreference(SIDEBAR_WIDTH, width)
    fontSize.value = numberPreference(FONT_SIZE, font)
    scrollback.value = numberPreference(SCROLLBACK, lines)
    defaultProtocol.value = protocolPreference(protocol)
    themeName.value = activeTheme || defaultTheme
    await loadThemes()
    loaded.value = true
  }

  function applyTheme(): void {
    useSessionStore().setTheme(theme.value ? terminalTheme(theme.value) : null)
  }

  async function store(keys: string[], text: string): Promise<void> {
    try {
      for (const key of keys) await setSetting(key, text)
    } catch (err) {
      await useDialogStore().alert(`The setting could not be saved: ${failureText(err)}`)
    }
  }

  async function setNumber(pref: NumberPreference, target: typeof sidebarWidth, value: number | string): Promise<void> {
    const next = numberPreference(pref, value)
    if (next === target.value) return
    target.value = next
    await store([pref.key], String(next))
  }

  const setSidebarWidth = (v: number | string) => setNumber(SIDEBAR_WIDTH, sidebarWidth, v)
  const setFontSize = (v: number | string) => setNumber(FONT_SIZE, fontSize, v)
  const setScrollback = (v: number | string) => setNumber(SCROLLBACK, scrollback, v)

  async function setDefaultProtocol(value: string): Promise<void> {
    const next = protocolPreference(value)
    if (next === defaultProtocol.value) return
    defaultProtocol.value = next
    await store([DEFAULT_PROTOCOL.key], next)
  }

  async function setConfirmCloseLive(on: boolean): Promise<void> {
    if (on === confirmCloseLive.value) return
    confirmCloseLive.value = on
    await store([CONFIRM_CLOSE_LIVE.key], String(on))
  }

  /** Recolours every open terminal and remembers the choice. Unknown names are ignored. */
  async function setTheme(name: string): Promise<void> {
    if (!themes.value.some((t) => t.name === name)) return
    themeName.value = name
    applyTheme()
    await store([ACTIVE_THEME.key, TERMINAL_THEME.key], name)
  }

  return {
    sidebarWidth, fontSize, scrollback, defaultProtocol, themeName, themes, theme, loaded, confirmCloseLive,
    load, loadThemes, setSidebarWidth, setFontSize, setScrollback, setDefaultProtocol, setTheme, setConfirmCloseLive,
  }
})
