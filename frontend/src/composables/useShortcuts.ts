import { onBeforeUnmount, onMounted } from 'vue'

export type ShortcutAction =
  | { kind: 'toggle-palette' }
  | { kind: 'close-tab' }
  | { kind: 'activate'; index: number }
  | { kind: 'toggle-sidebar' }

export interface ShortcutDecision {
  /** What to do, or null when the key is taken but nothing happens (e.g. Ctrl+Tab with one tab). */
  action: ShortcutAction | null
  preventDefault: boolean
}

export interface KeyInput {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  shiftKey: boolean
}

const TEXT_INPUT_TYPES = new Set([
  '', 'text', 'search', 'password', 'email', 'url', 'tel', 'number', 'date', 'time', 'datetime-local', 'month', 'week',
])

/** Text inputs, text areas and selection lists keep their keys; the terminal's input is a text area. */
export function isFieldTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== 'string') return false
  const el = target as HTMLElement
  switch (el.tagName) {
    case 'TEXTAREA':
    case 'SELECT':
      return true
    case 'INPUT':
      return TEXT_INPUT_TYPES.has(((el as HTMLInputElement).getAttribute('type') ?? '').toLowerCase())
    default:
      return false
  }
}

/**
 * The layout's answer to a key press: null when the key is not a shortcut
 * here (the browser keeps it), else the action and whether to stop the
 * browser's own handling.
 */
export function decideShortcut(
  e: KeyInput,
  inField: boolean,
  tabCount: number,
  activeIndex: number,
): ShortcutDecision | null {
  if (!e.ctrlKey && !e.metaKey) return null
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key

  if (key === 'k') return { action: { kind: 'toggle-palette' }, preventDefault: true }
  if (inField) return null

  switch (key) {
    case 'w':
      return { action: tabCount > 0 ? { kind: 'close-tab' } : null, preventDefault: true }
    case 'b':
      return { action: { kind: 'toggle-sidebar' }, preventDefault: true }
    case 'Tab': {
      if (tabCount < 2) return { action: null, preventDefault: true }
      const step = e.shiftKey ? -1 : 1
      const from = activeIndex < 0 ? (e.shiftKey ? 0 : -1) : activeIndex
      return { action: { kind: 'activate', index: (from + step + tabCount) % tabCount }, preventDefault: true }
    }
  }

  if (/^[1-9]$/.test(key)) {
    const index = Number(key) - 1
    return index < tabCount ? { action: { kind: 'activate', index }, preventDefault: true } : null
  }
  return null
}

/** Listens on the whole document while the calling component is mounted. */
export function useShortcuts(
  state: () => { tabCount: number; activeIndex: number },
  run: (action: ShortcutAction) => void,
): void {
  function onKeydown(e: KeyboardEvent): void {
    const { tabCount, activeIndex } = state()
    const decision = decideShortcut(e, isFieldTarget(e.target), tabCount, activeIndex)
    if (!decision) return
    if (decision.preventDefault) e.preventDefault()
    if (decision.action) run(decision.action)
  }
  onMounted(() => document.addEventListener('keydown', onKeydown))
  onBeforeUnmount(() => document.removeEventListener('keydown', onKeydown))
}
