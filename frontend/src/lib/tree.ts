// The connection tree as the rows the sidebar draws: groups nest inside their
// parents, each open group shows its own connections, then its subgroups.
import type { Connection, Group } from '../types'

/** `parentId`: the group the row sits in, null at the top level. */
export type TreeRow =
  | { kind: 'group'; group: Group; depth: number; count: number; parentId: number | null }
  | { kind: 'connection'; connection: Connection; depth: number; parentId: number | null }

export interface TreeSource {
  /** Top-level groups, each with its `children`. */
  groups: readonly Group[]
  /** The connections of a group that match the search. */
  connectionsOf: (groupId: number) => Connection[]
  expanded: ReadonlySet<number>
  /** While searching, groups without a match anywhere below them are left out. */
  searching: boolean
}

export function treeRows({ groups, connectionsOf, expanded, searching }: TreeSource): TreeRow[] {
  const rows: TreeRow[] = []
  const seen = new Set<number>()
  const matches = new Map<number, boolean>()
  const hasMatch = (g: Group): boolean => {
    let found = matches.get(g.id)
    if (found === undefined) {
      matches.set(g.id, false) // a loop in stored parents ends here
      found = connectionsOf(g.id).length > 0 || (g.children ?? []).some(hasMatch)
      matches.set(g.id, found)
    }
    return found
  }
  const walk = (list: readonly Group[], depth: number, parentId: number | null) => {
    for (const group of list) {
      if (seen.has(group.id) || (searching && !hasMatch(group))) continue
      seen.add(group.id)
      const own = connectionsOf(group.id)
      rows.push({ kind: 'group', group, depth, count: own.length, parentId })
      if (!expanded.has(group.id)) continue
      for (const connection of own) rows.push({ kind: 'connection', connection, depth: depth + 1, parentId: group.id })
      walk(group.children ?? [], depth + 1, group.id)
    }
  }
  walk(groups, 0, null)
  return rows
}

/** Every group id in the tree, children included. */
export function allGroupIds(groups: readonly Group[]): number[] {
  return groups.flatMap((g) => [g.id, ...allGroupIds(g.children ?? [])])
}

/** A row's name in the page, also the id its element carries. */
export function rowKey(row: TreeRow): string {
  return row.kind === 'group' ? `tree-g${row.group.id}` : `tree-c${row.connection.id}`
}

export interface KeyPress {
  key: string
  shiftKey?: boolean
  ctrlKey?: boolean
  altKey?: boolean
  metaKey?: boolean
}

export type TreeKeyAction =
  | { kind: 'focus'; index: number }
  | { kind: 'expand' | 'collapse' | 'toggle'; groupId: number }
  | { kind: 'connect'; connectionId: number }
  | { kind: 'rename' | 'delete' | 'menu'; row: TreeRow }

/**
 * What a key does on the tree with the row at `index` focused (-1: none yet).
 * `isOpen` says whether a group shows its contents. Null: the key is not the tree's.
 */
export function treeKeyAction(
  e: KeyPress,
  rows: readonly TreeRow[],
  index: number,
  isOpen: (groupId: number) => boolean,
): TreeKeyAction | null {
  if (e.ctrlKey || e.altKey || e.metaKey || rows.length === 0) return null
  const last = rows.length - 1
  const row = rows[index] as TreeRow | undefined
  if (e.key === 'F10' && e.shiftKey) return row ? { kind: 'menu', row } : null
  if (e.shiftKey) return null
  switch (e.key) {
    case 'ArrowDown':
      return { kind: 'focus', index: row ? Math.min(index + 1, last) : 0 }
    case 'ArrowUp':
      return { kind: 'focus', index: row ? Math.max(index - 1, 0) : last }
    case 'Home':
      return { kind: 'focus', index: 0 }
    case 'End':
      return { kind: 'focus', index: last }
  }
  if (!row) return null
  switch (e.key) {
    case 'Enter':
      return row.kind === 'group' ? { kind: 'toggle', groupId: row.group.id } : { kind: 'connect', connectionId: row.connection.id }
    case 'F2':
      return { kind: 'rename', row }
    case 'Delete':
      return { kind: 'delete', row }
    case 'ContextMenu':
      return { kind: 'menu', row }
    case 'ArrowRight': {
      if (row.kind !== 'group') return null
      if (!isOpen(row.group.id)) return { kind: 'expand', groupId: row.group.id }
      const next = rows[index + 1]
      return next && next.depth > row.depth ? { kind: 'focus', index: index + 1 } : null
    }
    case 'ArrowLeft': {
      if (row.kind === 'group' && isOpen(row.group.id)) return { kind: 'collapse', groupId: row.group.id }
      if (row.parentId === null) return null
      const parent = rows.findIndex((r) => r.kind === 'group' && r.group.id === row.parentId)
      return parent >= 0 ? { kind: 'focus', index: parent } : null
    }
  }
  return null
}

/** What is being dragged, with where it sits now (its group, null at the top level). */
export type DragItem = { kind: 'group' | 'connection'; id: number; from: number | null }

function findGroup(groups: readonly Group[], id: number): Group | undefined {
  for (const g of groups) {
    if (g.id === id) return g
    const inner = findGroup(g.children ?? [], id)
    if (inner) return inner
  }
  return undefined
}

/**
 * Whether `item` may be dropped into group `target` (null: the top level).
 * Staying where it is moves nothing; a group never goes into itself or
 * below itself, which would cut its branch off the tree.
 */
export function canDrop(item: DragItem, target: number | null, groups: readonly Group[]): boolean {
  if (target === item.from) return false
  if (item.kind === 'connection' || target === null) return true
  const self = findGroup(groups, item.id)
  if (!self) return false
  return target !== item.id && !allGroupIds(self.children ?? []).includes(target)
}
