/** One line of a context menu: an entry with an action, or a separator. */
export type MenuEntry =
  | {
      label: string
      /** A 14 px line icon as SVG markup. */
      icon?: string
      shortcut?: string
      danger?: boolean
      /** Shown greyed; the keys pass over it. */
      disabled?: boolean
      action: () => void
    }
  | { separator: true }

/** What the keys need to know of a menu's lines. */
export type MenuLine = { separator: true } | { label: string; disabled?: boolean }

export type MenuKeyAction =
  | { kind: 'focus'; index: number }
  | { kind: 'activate'; index: number }
  | { kind: 'close' }
  /** Left/Right: the menu beside this one in a menu bar. */
  | { kind: 'sibling'; step: -1 | 1 }

const usable = (line: MenuLine | undefined): boolean => !!line && !('separator' in line) && !line.disabled

/** The next usable line from `from` in direction `step`, round the end; -1 when there is none. */
export function nextUsable(lines: readonly MenuLine[], from: number, step: 1 | -1): number {
  const n = lines.length
  for (let i = 1; i <= n; i++) {
    const at = (((from + step * i) % n) + n) % n
    if (usable(lines[at])) return at
  }
  return -1
}

/** What a key does in an open menu with line `index` focused (-1: the menu itself). Null: not a menu key. */
export function menuKeyAction(key: string, lines: readonly MenuLine[], index: number): MenuKeyAction | null {
  const focus = (at: number): MenuKeyAction | null => (at < 0 ? null : { kind: 'focus', index: at })
  switch (key) {
    case 'ArrowDown':
      return focus(nextUsable(lines, index < 0 ? -1 : index, 1))
    case 'ArrowUp':
      return focus(nextUsable(lines, index < 0 ? lines.length : index, -1))
    case 'Home':
      return focus(nextUsable(lines, -1, 1))
    case 'End':
      return focus(nextUsable(lines, lines.length, -1))
    case 'Enter':
    case ' ':
      return usable(lines[index]) ? { kind: 'activate', index } : null
    case 'Escape':
    case 'Tab':
      return { kind: 'close' }
    case 'ArrowLeft':
      return { kind: 'sibling', step: -1 }
    case 'ArrowRight':
      return { kind: 'sibling', step: 1 }
  }
  return null
}
