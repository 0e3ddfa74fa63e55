import { expect, it } from 'vitest'
import { placeMenu } from './menuPlacement'

const menu = { width: 160, height: 120 }
const window = { width: 1000, height: 800 }

it.each([
  ['fits where the pointer is', 100, 100, { x: 100, y: 100 }],
  ['would pass the right edge', 950, 100, { x: 836, y: 100 }],
  ['would pass the bottom edge', 100, 750, { x: 100, y: 676 }],
  ['opened at the bottom-right corner', 999, 799, { x: 836, y: 676 }],
  ['touches the right edge exactly', 840, 680, { x: 840, y: 680 }],
])('a menu that %s', (_, x, y, expected) => {
  expect(placeMenu(x, y, menu, window)).toEqual(expected)
})

it('keeps a menu larger than the window at its top-left corner', () => {
  expect(placeMenu(50, 50, { width: 300, height: 300 }, { width: 200, height: 200 })).toEqual({ x: 0, y: 0 })
})
