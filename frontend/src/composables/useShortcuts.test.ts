import { describe, expect, it } from 'vitest'
import { decideShortcut, isFieldTarget } from './useShortcuts'

const key = (k: string, mods: { shift?: boolean; meta?: boolean; ctrl?: boolean } = {}) => ({
  key: k, ctrlKey: mods.ctrl ?? !mods.meta, metaKey: mods.meta ?? false, shiftKey: mods.shift ?? false,
})

describe('decideShortcut', () => {
  it.each([
    // label, event, in a field, tabs, active index, action, preventDefault
    ['Ctrl+K', key('k'), false, 0, -1, { kind: 'toggle-palette' }, true],
    ['Ctrl+K in a field', key('k'), true, 0, -1, { kind: 'toggle-palette' }, true],
    ['Cmd+K', key('k', { meta: true }), true, 0, -1, { kind: 'toggle-palette' }, true],
    ['Ctrl+Shift+K', key('K', { shift: true }), false, 0, -1, { kind: 'toggle-palette' }, true],
    ['Ctrl+W', key('w'), false, 2, 0, { kind: 'close-tab' }, true],
    ['Ctrl+W without tabs', key('w'), false, 0, -1, null, true],
    ['Ctrl+B', key('b'), false, 0, -1, { kind: 'toggle-sidebar' }, true],
    ['Ctrl+Tab with one tab', key('Tab'), false, 1, 0, null, true],
    ['Ctrl+Tab from the last of three', key('Tab'), false, 3, 2, { kind: 'activate', index: 0 }, true],
    ['Ctrl+Tab from the first of three', key('Tab'), false, 3, 0, { kind: 'activate', index: 1 }, true],
    ['Ctrl+Shift+Tab from the first of three', key('Tab', { shift: true }), false, 3, 0, { kind: 'activate', index: 2 }, true],
    ['Ctrl+Shift+Tab from the last of three', key('Tab', { shift: true }), false, 3, 2, { kind: 'activate', index: 1 }, true],
    ['Ctrl+1', key('1'), false, 2, 1, { kind: 'activate', index: 0 }, true],
    ['Ctrl+2 with two tabs', key('2'), false, 2, 0, { kind: 'activate', index: 1 }, true],
  ] as const)('%s', (_, event, inField, tabs, active, action, prevent) => {
    expect(decideShortcut(event, inField, tabs, active)).toEqual({ action, preventDefault: prevent })
  })

  it.each([
    ['Ctrl+3 with two tabs', key('3'), false, 2],
    ['Ctrl+0', key('0'), false, 2],
    ['Ctrl+W in the terminal', key('w'), true, 2],
    ['Ctrl+Tab in a field', key('Tab'), true, 3],
    ['Ctrl+1 in a field', key('1'), true, 3],
    ['Ctrl+B in a field', key('b'), true, 0],
    ['plain K', { key: 'k', ctrlKey: false, metaKey: false, shiftKey: false }, false, 0],
    ['Ctrl+C', key('c'), false, 2],
  ] as const)('%s is left to the browser', (_, event, inField, tabs) => {
    expect(decideShortcut(event, inField, tabs, 0)).toBeNull()
  })
})

describe('isFieldTarget', () => {
  const el = (html: string) => {
    const box = document.createElement('div')
    box.innerHTML = html
    return box.firstElementChild
  }
  it.each([
    ['<input>', true],
    ['<input type="text">', true],
    ['<input type="password">', true],
    ['<input type="checkbox">', false],
    ['<textarea></textarea>', true],
    ['<select></select>', true],
    ['<button></button>', false],
    ['<div></div>', false],
  ])('%s → %s', (html, expected) => {
    expect(isFieldTarget(el(html))).toBe(expected)
  })

  it('is false for the document itself', () => {
    expect(isFieldTarget(document)).toBe(false)
    expect(isFieldTarget(null)).toBe(false)
  })
})
