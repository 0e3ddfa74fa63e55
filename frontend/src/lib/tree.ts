// The connection tree as the rows the sidebar draws: groups nest inside their
// parents, each open group shows its own connections, then its subgroups.
import type { Connection, Group } from '../types'

export type TreeRow =
  | { kind: 'group'; group: Group; depth: number; count: number }
  | { kind: 'connection'; connection: Connection; depth: number }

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
  const walk = (list: readonly Group[], depth: number) => {
    for (const group of list) {
      if (seen.has(group.id) || (searching && !hasMatch(group))) continue
      seen.add(group.id)
      const own = connectionsOf(group.id)
      rows.push({ kind: 'group', group, depth, count: own.length })
      if (!expanded.has(group.id)) continue
      for (const connection of own) rows.push({ kind: 'connection', connection, depth: depth + 1 })
      walk(group.children ?? [], depth + 1)
    }
  }
  walk(groups, 0)
  return rows
}

/** Every group id in the tree, children included. */
export function allGroupIds(groups: readonly Group[]): number[] {
  return groups.flatMap((g) => [g.id, ...allGroupIds(g.children ?? [])])
}
