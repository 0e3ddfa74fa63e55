import { describe, expect, it } from 'vitest'
import { decideShortcut, isFieldTarget, placeOf, shortcutCommand } from './useShortcuts'

const key = (k: string, mods: { shift?: boolean; meta?: boolean; ctrl?: boolean } = {}) => ({
  key: k, ctrlKey: mods.ctrl ?? !mods.meta, metaKey: mods.meta ?? false, shiftKey: mods.shift ?? false,
})

describe('decideShortcut', () => {
  it.each([
    // label, event, where, tabs, active index, action, preventDefault
    ['Ctrl+K', key('k'), 'page', 0, -1, { kind: 'toggle-palette' }, true],
    ['Ctrl+K in a field', key('k'), 'field', 0, -1, { kind: 'toggle-palette' }, true],
    ['Cmd+K', key('k', { meta: true }), 'field', 0, -1, { kind: 'toggle-palette' }, true],
    ['Ctrl+Shift+K', key('K', { shift: true }), 'page', 0, -1, { kind: 'toggle-palette' }, true],
    ['Ctrl+W', key('w'), 'page', 2, 0, { kind: 'close-tab' }, true],
    ['Ctrl+W without tabs', key('w'), 'page', 0, -1, null, true],
    ['Ctrl+B', key('b'), 'page', 0, -1, { kind: 'toggle-sidebar' }, true],
    ['Ctrl+Q', key('q'), 'page', 2, 0, { kind: 'quit' }, true],
    ['Ctrl+Shift+A', key('A', { shift: true }), 'page', 0, -1, { kind: 'toggle-copilot' }, true],
    ['Ctrl+Shift+A in a field', key('A', { shift: true }), 'field', 0, -1, { kind: 'toggle-copilot' }, true],
    ['Ctrl+Tab with one tab', key('Tab'), 'page', 1, 0, null, true],
    ['Ctrl+Tab from the last of three', key('Tab'), 'page', 3, 2, { kind: 'activate', index: 0 }, true],
    ['Ctrl+Tab from the first of three', key('Tab'), 'page', 3, 0, { kind: 'activate', index: 1 }, true],
    ['Ctrl+Shift+Tab from the first of three', key('Tab', { shift: true }), 'page', 3, 0, { kind: 'activate', index: 2 }, true],
    ['Ctrl+Shift+Tab from the last of three', key('Tab', { shift: true }), 'page', 3, 2, { kind: 'activate', index: 1 }, true],
    ['Ctrl+1', key('1'), 'page', 2, 1, { kind: 'activate', index: 0 }, true],
    ['Ctrl+2 with two tabs', key('2'), 'page', 2, 0, { kind: 'activate', index: 1 }, true],
  ] as const)('%s', (_, event, place, tabs, active, action, prevent) => {
    expect(decideShortcut(event, place, tabs, active)).toEqual({ action, preventDefault: prevent })
  })

  it.each([
    ['Ctrl+3 with two tabs', key('3'), 'page', 2],
    ['Ctrl+0', key('0'), 'page', 2],
    ['Ctrl+W in a field', key('w'), 'field', 2],
    ['Ctrl+Tab in a field', key('Tab'), 'field', 3],
    ['Ctrl+1 in a field', key('1'), 'field', 3],
    ['Ctrl+B in a field', key('b'), 'field', 0],
    ['Ctrl+Q in a field', key('q'), 'field', 0],
    ['plain K', { key: 'k', ctrlKey: false, metaKey: false, shiftKey: false }, 'page', 0],
    ['Ctrl+C', key('c'), 'page', 2],
    ['Ctrl+A', key('a'), 'page', 0],
    ['Ctrl+A in a field', key('a'), 'field', 0],
  ] as const)('%s is left to the browser', (_, event, place, tabs) => {
    expect(decideShortcut(event, place, tabs, 0)).toBeNull()
  })
})

describe('shortcutCommand in a terminal', () => {
  it.each([
    // a shell keeps its Ctrl+letters; the Shift forms, Ctrl+Tab and Ctrl+digits are the program's
    ['Ctrl+K', key('k'), null],
    ['Ctrl+W', key('w'), null],
    ['Ctrl+B', key('b'), null],
    ['Ctrl+N', key('n'), null],
    ['Ctrl+Q', key('q'), null],
    ['Ctrl+C', key('c'), null],
    ['Ctrl+Shift+C', key('C', { shift: true }), null],
    ['Ctrl+Shift+K', key('K', { shift: true }), 'palette'],
    ['Ctrl+Shift+W', key('W', { shift: true }), 'close-tab'],
    ['Ctrl+Shift+B', key('B', { shift: true }), 'sidebar'],
    ['Ctrl+Shift+N', key('N', { shift: true }), 'new-connection'],
    ['Ctrl+Shift+Q', key('Q', { shift: true }), 'quit'],
    ['Ctrl+Shift+A', key('A', { shift: true }), 'copilot'],
    ['Ctrl+A', key('a'), null],
    ['Ctrl+Tab', key('Tab'), 'next-tab'],
    ['Ctrl+Shift+Tab', key('Tab', { shift: true }), 'previous-tab'],
    ['Ctrl+Shift+Tab as WebKitGTK names it', { ...key('Unidentified', { shift: true }), code: 'Tab' }, 'previous-tab'],
    ['Ctrl+3', key('3'), 'tab-3'],
    ['Ctrl+0', key('0'), null],
    ['plain Tab', { key: 'Tab', ctrlKey: false, metaKey: false, shiftKey: false }, null],
  ] as const)('%s → %s', (_, event, command) => {
    expect(shortcutCommand(event, 'terminal')).toBe(command)
  })

  it('knows the terminal by its input', () => {
    const area = document.createElement('textarea')
    area.className = 'xterm-helper-textarea'
    expect([placeOf(area), placeOf(document.createElement('textarea')), placeOf(document.body)]).toEqual([
      'terminal', 'field', 'page',
    ])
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
    ['<div class="cm-content" contenteditable="true"></div>', true],
    ['<div contenteditable="false"></div>', false],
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
