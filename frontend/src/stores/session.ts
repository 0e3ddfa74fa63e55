import { defineStore } from 'pinia'
import { ref } from 'vue'

// Interim: only what the terminal view reads. The full session store (tabs,
// connect, close, reconnect) replaces this file.

/** A terminal colour theme as the theme picker hands it over. */
export interface TerminalTheme {
  background?: string
  foreground?: string
  cursor?: string
  black?: string
  red?: string
  green?: string
  yellow?: string
  blue?: string
  magenta?: string
  cyan?: string
  white?: string
  brightBlack?: string
  brightRed?: string
  brightGreen?: string
  brightYellow?: string
  brightBlue?: string
  brightMagenta?: string
  brightCyan?: string
  brightWhite?: string
}

export const useSessionStore = defineStore('session', () => {
  const activeTheme = ref<TerminalTheme | null>(null)
  const terminalDimensions = ref<Record<string, { cols: number; rows: number }>>({})

  function setTerminalDimensions(sessionId: string, cols: number, rows: number): void {
    terminalDimensions.value = { ...terminalDimensions.value, [sessionId]: { cols, rows } }
  }

  return { activeTheme, terminalDimensions, setTerminalDimensions }
})
