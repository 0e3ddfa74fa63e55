import { describe, expect, it } from 'vitest'
import { menuKeyAction, type MenuKeyAction, type MenuLine } from './menu'

// Open, ---, Edit, Rename (greyed), ---, Delete
const lines: MenuLine[] = [
  { label: 'Open' },
  { separator: true },
  { label: 'Edit' },
  { label: 'Rename', disabled: true },
  { separator: true },
  { label: 'Delete' },
]

describe('menuKeyAction', () => {
  it.each<[string, string, number, MenuKeyAction | null]>([
    ['Down from the menu itself takes the first item', 'ArrowDown', -1, { kind: 'focus', index: 0 }],
    ['Down passes over a separator', 'ArrowDown', 0, { kind: 'focus', index: 2 }],
    ['Down passes over a greyed item and a separator', 'ArrowDown', 2, { kind: 'focus', index: 5 }],
    ['Down from the last item goes round to the first', 'ArrowDown', 5, { kind: 'focus', index: 0 }],
    ['Up from the menu itself takes the last item', 'ArrowUp', -1, { kind: 'focus', index: 5 }],
    ['Up passes over greyed items and separators', 'ArrowUp', 5, { kind: 'focus', index: 2 }],
    ['Up from the first item goes round to the last', 'ArrowUp', 0, { kind: 'focus', index: 5 }],
    ['Home', 'Home', 5, { kind: 'focus', index: 0 }],
    ['End', 'End', 0, { kind: 'focus', index: 5 }],
    ['Enter picks the item', 'Enter', 2, { kind: 'activate', index: 2 }],
    ['Space picks the item', ' ', 5, { kind: 'activate', index: 5 }],
    ['Enter on a greyed item does nothing', 'Enter', 3, null],
    ['Enter with no item focused does nothing', 'Enter', -1, null],
    ['Escape closes', 'Escape', 2, { kind: 'close' }],
    ['Tab closes', 'Tab', 2, { kind: 'close' }],
    ['Left goes to the menu before', 'ArrowLeft', 2, { kind: 'sibling', step: -1 }],
    ['Right goes to the menu after', 'ArrowRight', 2, { kind: 'sibling', step: 1 }],
    ['a letter is not a menu key', 'x', 2, null],
  ])('%s', (_, key, index, action) => {
    expect(menuKeyAction(key, lines, index)).toEqual(action)
  })

  it.each<[string, MenuLine[]]>([
    ['only separators', [{ separator: true }]],
    ['only greyed items', [{ label: 'A', disabled: true }]],
    ['no lines', []],
  ])('moves nowhere in a menu of %s', (_, only) => {
    expect(menuKeyAction('ArrowDown', only, -1)).toBeNull()
    expect(menuKeyAction('End', only, -1)).toBeNull()
  })
})
