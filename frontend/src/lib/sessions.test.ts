import { describe, expect, it } from 'vitest'
import type { Connection, SessionTab } from '../types'
import { activeAfterClose, isRootTab, tabName, tagChipColors, usernameFromOptions } from './sessions'

const tab = (id: string, connectionId = 1, extra: Partial<SessionTab> = {}): SessionTab => ({
  id, key: id, connectionId, name: id, protocol: 'ssh', active: true, ...extra,
})

describe('tabName', () => {
  it.each([
    ['no tab of it is open', [tab('a', 2)], 'web1'],
    ['one is open', [tab('a'), tab('b', 2)], 'web1 (2)'],
    ['two are open', [tab('a'), tab('b')], 'web1 (3)'],
  ])('when %s', (_, tabs, expected) => {
    expect(tabName({ id: 1, name: 'web1' }, tabs)).toBe(expected)
  })
})

describe('activeAfterClose', () => {
  const five = ['a', 'b', 'c', 'd', 'e']
  const without = (ids: string[], gone: string) => ids.filter((i) => i !== gone).map((i) => tab(i))
  it.each([
    ['the active middle tab', five, 2, true, 'c', 'd'],
    ['the active last tab', five, 4, true, 'e', 'd'],
    ['the active first tab', five, 0, true, 'a', 'b'],
    ['the only tab', ['a'], 0, true, 'a', null],
    ['a tab that was not active', five, 1, false, 'd', 'd'],
  ])('closing %s', (_, ids, index, wasActive, active, expected) => {
    expect(activeAfterClose(without(ids, ids[index]), index, wasActive, active)).toBe(expected)
  })
})

describe('usernameFromOptions', () => {
  it.each([
    [undefined, undefined],
    ['', undefined],
    ['{}', undefined],
    ['{"username":"admin"}', 'admin'],
    ['{"username":7}', undefined],
    ['not json', undefined],
    ['null', undefined],
  ])('%j → %j', (options, expected) => {
    expect(usernameFromOptions(options)).toBe(expected)
  })
})

describe('isRootTab', () => {
  const c = (extra: Partial<Connection>): Connection => ({ id: 1, name: 'h', hostname: 'h', port: 22, protocol: 'ssh', ...extra })
  it.each([
    ['typed root at the prompt', tab('a', 1, { username: 'root' }), undefined, true],
    ['root in the options', tab('a'), c({ options: '{"username":"root"}' }), true],
    ['the root tag', tab('a'), c({ tags: ['prod', 'root'] }), true],
    ['another user', tab('a', 1, { username: 'admin' }), c({ tags: ['ROOT'] }), false],
    ['an unknown connection', tab('a'), undefined, false],
  ])('%s → %s', (_, t, connection, expected) => {
    expect(isRootTab(t, connection)).toBe(expected)
  })
})

describe('tagChipColors', () => {
  it.each([
    ['prod', '#f85149'],
    ['Production', '#f85149'],
    ['dev', '#3fb950'],
    ['DEVELOPMENT', '#3fb950'],
    ['staging', '#d29922'],
    ['stg', '#d29922'],
    ['qa', '#58a6ff'],
    ['Test', '#58a6ff'],
    ['linux', 'var(--tarnel-text-muted)'],
  ])('%s → %s', (tag, color) => {
    expect(tagChipColors(tag).color).toBe(color)
  })
})
