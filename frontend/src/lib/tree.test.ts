import { describe, expect, it } from 'vitest'
import type { Connection, Group } from '../types'
import { canDrop, treeKeyAction, treeRows, type DragItem, type KeyPress, type TreeKeyAction } from './tree'

const conn = (id: number, groupId: number): Connection => ({ id, name: `c${id}`, hostname: 'h', port: 22, protocol: 'ssh', groupId })
const groups: Group[] = [
  { id: 1, name: 'Production', children: [{ id: 2, name: 'Web', parentId: 1, children: [{ id: 3, name: 'EU', parentId: 2 }] }] },
  { id: 4, name: 'Lab' },
]
const all = [conn(10, 1), conn(20, 2), conn(30, 3)]

const shape = (expanded: number[], searching = false, matching = all) =>
  treeRows({
    groups,
    connectionsOf: (id) => matching.filter((c) => c.groupId === id),
    expanded: new Set(expanded),
    searching,
  }).map((r) => (r.kind === 'group' ? `${r.depth}:${r.group.name}(${r.count})` : `${r.depth}:${r.connection.name}`))

describe('treeRows', () => {
  it('nests subgroups under their parent, each open group with its own connections first', () => {
    expect(shape([1, 2, 3, 4])).toEqual(['0:Production(1)', '1:c10', '1:Web(1)', '2:c20', '2:EU(1)', '3:c30', '0:Lab(0)'])
  })

  it('hides what is inside a closed group, subgroups included', () => {
    expect(shape([2, 3])).toEqual(['0:Production(1)', '0:Lab(0)'])
  })

  it('while searching keeps only the groups with a match somewhere below them', () => {
    expect(shape([1, 2, 3, 4], true, [conn(30, 3)])).toEqual(['0:Production(0)', '1:Web(0)', '2:EU(1)', '3:c30'])
  })
})

describe('treeKeyAction', () => {
  // Production (open) > c10, Web (open) > c20, EU (closed); Lab (open, empty); a loose c99.
  const rows = [
    ...treeRows({
      groups,
      connectionsOf: (id) => all.filter((c) => c.groupId === id),
      expanded: new Set([1, 2, 4]),
      searching: false,
    }),
    { kind: 'connection' as const, connection: conn(99, 0), depth: 0, parentId: null },
  ]
  const names = rows.map((r) => (r.kind === 'group' ? r.group.name : r.connection.name))
  const open = (id: number) => [1, 2, 4].includes(id)
  const at = (name: string) => names.indexOf(name)
  const press = (key: string, extra: Partial<KeyPress> = {}): KeyPress => ({ key, ...extra })

  it('lists the rows the cases below use', () => {
    expect(names).toEqual(['Production', 'c10', 'Web', 'c20', 'EU', 'Lab', 'c99'])
  })

  // What each key does on which row; focus targets are named by row.
  it.each<[string, KeyPress, string | null, TreeKeyAction['kind'] | null, (number | string)?]>([
    ['Down', press('ArrowDown'), 'c10', 'focus', 'Web'],
    ['Down on the last row stays', press('ArrowDown'), 'c99', 'focus', 'c99'],
    ['Down with nothing focused', press('ArrowDown'), null, 'focus', 'Production'],
    ['Up', press('ArrowUp'), 'Web', 'focus', 'c10'],
    ['Up on the first row stays', press('ArrowUp'), 'Production', 'focus', 'Production'],
    ['Up with nothing focused', press('ArrowUp'), null, 'focus', 'c99'],
    ['Home', press('Home'), 'EU', 'focus', 'Production'],
    ['End', press('End'), 'c10', 'focus', 'c99'],
    ['Enter on a group', press('Enter'), 'Web', 'toggle', 2],
    ['Enter on a connection', press('Enter'), 'c20', 'connect', 20],
    ['Enter on a loose connection', press('Enter'), 'c99', 'connect', 99],
    ['Right on a closed group', press('ArrowRight'), 'EU', 'expand', 3],
    ['Right on an open group', press('ArrowRight'), 'Web', 'focus', 'c20'],
    ['Right on an open empty group', press('ArrowRight'), 'Lab', null],
    ['Right on a connection', press('ArrowRight'), 'c10', null],
    ['Left on an open group', press('ArrowLeft'), 'Web', 'collapse', 2],
    ['Left on a closed subgroup', press('ArrowLeft'), 'EU', 'focus', 'Web'],
    ['Left on a connection', press('ArrowLeft'), 'c20', 'focus', 'Web'],
    ['Left on a loose connection', press('ArrowLeft'), 'c99', null],
    ['Left on an open top-level group', press('ArrowLeft'), 'Production', 'collapse', 1],
    ['F2 on a group', press('F2'), 'Lab', 'rename', 'Lab'],
    ['F2 on a connection', press('F2'), 'c10', 'rename', 'c10'],
    ['Delete', press('Delete'), 'c20', 'delete', 'c20'],
    ['Shift+F10', press('F10', { shiftKey: true }), 'EU', 'menu', 'EU'],
    ['the Menu key', press('ContextMenu'), 'c10', 'menu', 'c10'],
    ['Enter with nothing focused', press('Enter'), null, null],
    ['Ctrl+Down belongs to others', press('ArrowDown', { ctrlKey: true }), 'c10', null],
    ['Shift+Down belongs to others', press('ArrowDown', { shiftKey: true }), 'c10', null],
    ['a letter', press('a'), 'c10', null],
  ])('%s', (_, key, row, kind, what) => {
    const action = treeKeyAction(key, rows, row === null ? -1 : at(row), open)
    expect(action?.kind ?? null).toBe(kind)
    if (!action) return
    const got =
      action.kind === 'focus'
        ? names[action.index]
        : action.kind === 'connect'
          ? action.connectionId
          : 'groupId' in action
            ? action.groupId
            : names[rows.indexOf(action.row)]
    expect(got).toBe(what)
  })

  it('a closed group counts as open while searching', () => {
    expect(treeKeyAction(press('ArrowRight'), rows, at('EU'), () => true)).toBeNull()
  })

  it('does nothing in an empty tree', () => {
    expect(treeKeyAction(press('ArrowDown'), [], -1, open)).toBeNull()
  })
})

describe('canDrop', () => {
  const group = (id: number, from: number | null): DragItem => ({ kind: 'group', id, from })
  const connection = (id: number, from: number | null): DragItem => ({ kind: 'connection', id, from })

  it.each<[string, DragItem, number | null, boolean]>([
    ['a group into itself', group(2, 1), 2, false],
    ['a group into its child', group(1, null), 2, false],
    ['a group into its grandchild', group(1, null), 3, false],
    ['a group where it already is', group(2, 1), 1, false],
    ['a group into a group beside it', group(2, 1), 4, true],
    ['a subgroup to the top level', group(3, 2), null, true],
    ['a top-level group to the top level', group(4, null), null, false],
    ['a group into its parent\'s parent', group(3, 2), 1, true],
    ['a group that is gone', group(77, null), 4, false],
    ['a connection into another group', connection(10, 1), 3, true],
    ['a connection where it already is', connection(10, 1), 1, false],
    ['a connection to the top level', connection(10, 1), null, true],
    ['a loose connection to the top level', connection(99, null), null, false],
  ])('%s: %s', (_, item, target, allowed) => {
    expect(canDrop(item, target, groups)).toBe(allowed)
  })
})
