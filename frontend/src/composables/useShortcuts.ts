import { onBeforeUnmount, onMounted } from 'vue'

export type ShortcutAction =
  | { kind: 'toggle-palette' }
  | { kind: 'close-tab' }
  | { kind: 'activate'; index: number }
  | { kind: 'toggle-sidebar' }
  | { kind: 'new-connection' }
  | { kind: 'toggle-copilot' }
  | { kind: 'quit' }

export interface ShortcutDecision {
  /** What to do, or null when the key is taken but nothing happens (e.g. Ctrl+Tab with one tab). */
  action: ShortcutAction | null
  preventDefault: boolean
}

export interface KeyInput {
  key: string
  code?: string
  ctrlKey: boolean
  metaKey: boolean
  shiftKey: boolean
}

const TEXT_INPUT_TYPES = new Set([
  '', 'text', 'search', 'password', 'email', 'url', 'tel', 'number', 'date', 'time', 'datetime-local', 'month', 'week',
])

/**
 * Text inputs, text areas, selection lists and edited text (the file
 * editor) keep their keys; the terminal's input is a text area.
 */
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
      return el.getAttribute?.('contenteditable') === 'true'
  }
}

/**
 * Where a key was pressed: a shell (or a remote desktop) needs its
 * Ctrl+letters, a text field its Ctrl+Tab and Ctrl+digits.
 */
export type KeyPlace = 'page' | 'field' | 'terminal' | 'desktop'

export function placeOf(target: EventTarget | null): KeyPlace {
  const classes = target ? (target as Element).classList : undefined
  if (classes?.contains('xterm-helper-textarea')) return 'terminal'
  if (classes?.contains('rdp-canvas')) return 'desktop'
  return isFieldTarget(target) ? 'field' : 'page'
}

export type ShortcutCommand =
  | 'palette' | 'close-tab' | 'sidebar' | 'new-connection' | 'copilot' | 'quit' | 'next-tab' | 'previous-tab' | `tab-${number}`

const LETTERS: Record<string, ShortcutCommand> = { k: 'palette', w: 'close-tab', b: 'sidebar', n: 'new-connection', q: 'quit' }

/**
 * The program's keys. Ctrl+Shift+K, W, B, N and Q work everywhere; the plain
 * Ctrl forms only outside text (and Ctrl+K in a field too), so a shell keeps
 * Ctrl+K, Ctrl+W, Ctrl+B, Ctrl+N and Ctrl+Q. Ctrl+Shift+A (the copilot) works
 * everywhere and has no plain form: Ctrl+A selects all. Ctrl+Tab,
 * Ctrl+Shift+Tab and Ctrl+1..9 switch tabs from the page and from a terminal;
 * a text field keeps them.
 */
export function shortcutCommand(e: KeyInput, place: KeyPlace): ShortcutCommand | null {
  if (!e.ctrlKey && !e.metaKey) return null
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
  if (key === 'a' && e.shiftKey) return 'copilot'
  const letter = LETTERS[key]
  if (letter) {
    if (e.shiftKey || place === 'page' || (place === 'field' && letter === 'palette')) return letter
    return null
  }
  if (place === 'field') return null
  // WebKitGTK names Shift+Tab (ISO_Left_Tab) "Unidentified"; its code is still Tab.
  if (key === 'Tab' || e.code === 'Tab') return e.shiftKey ? 'previous-tab' : 'next-tab'
  if (/^[1-9]$/.test(key) && !e.shiftKey) return `tab-${Number(key)}`
  return null
}

/**
 * The layout's answer to a key press: null when the key is not a shortcut
 * here (the browser keeps it), else the action and whether to stop the
 * browser's own handling.
 */
export function decideShortcut(
  e: KeyInput,
  place: KeyPlace,
  tabCount: number,
  activeIndex: number,
): ShortcutDecision | null {
  const command = shortcutCommand(e, place)
  switch (command) {
    case null:
      return null
    case 'palette':
      return { action: { kind: 'toggle-palette' }, preventDefault: true }
    case 'close-tab':
      return { action: tabCount > 0 ? { kind: 'close-tab' } : null, preventDefault: true }
    case 'sidebar':
      return { action: { kind: 'toggle-sidebar' }, preventDefault: true }
    case 'new-connection':
      return { action: { kind: 'new-connection' }, preventDefault: true }
    case 'copilot':
      return { action: { kind: 'toggle-copilot' }, preventDefault: true }
    case 'quit':
      return { action: { kind: 'quit' }, preventDefault: true }
    case 'next-tab':
    case 'previous-tab': {
      if (tabCount < 2) return { action: null, preventDefault: true }
      const back = command === 'previous-tab'
      const from = activeIndex < 0 ? (back ? 0 : -1) : activeIndex
      return { action: { kind: 'activate', index: (from + (back ? -1 : 1) + tabCount) % tabCount }, preventDefault: true }
    }
    default: {
      const index = Number(command.slice('tab-'.length)) - 1
      return index < tabCount ? { action: { kind: 'activate', index }, preventDefault: true } : null
    }
  }
}

/** Listens on the whole document while the calling component is mounted. */
export function useShortcuts(
  state: () => { tabCount: number; activeIndex: number; enabled?: boolean },
  run: (action: ShortcutAction) => void,
): void {
  function onKeydown(e: KeyboardEvent): void {
    const { tabCount, activeIndex, enabled = true } = state()
    if (!enabled) return
    const decision = decideShortcut(e, placeOf(e.target), tabCount, activeIndex)
    if (!decision) return
    if (decision.preventDefault) e.preventDefault()
    if (decision.action) run(decision.action)
  }
  onMounted(() => document.addEventListener('keydown', onKeydown))
  onBeforeUnmount(() => document.removeEventListener('keydown', onKeydown))
}
