import type { Group } from '../types'

export interface GroupChoice {
  id: number
  /** "Production / Web" */
  path: string
}

/** Every group with its full path from the top, in tree order (parents before their children, names in order). */
export function groupPaths(tree: readonly Group[]): GroupChoice[] {
  // The store lists groups as a tree (children inside their parent) or flat.
  const groups: Group[] = []
  const flatten = (list: readonly Group[]) => {
    for (const g of list) {
      groups.push(g)
      if (g.children?.length) flatten(g.children)
    }
  }
  flatten(tree)
  const children = new Map<number | null, Group[]>()
  const ids = new Set(groups.map((g) => g.id))
  for (const g of groups) {
    // A parent that is not in the list (or none) puts the group at the top.
    const parent = g.parentId != null && ids.has(g.parentId) ? g.parentId : null
    children.set(parent, [...(children.get(parent) ?? []), g])
  }
  const out: GroupChoice[] = []
  const seen = new Set<number>()
  const walk = (parent: number | null, prefix: string) => {
    const list = [...(children.get(parent) ?? [])].sort((a, b) => a.name.localeCompare(b.name))
    for (const g of list) {
      if (seen.has(g.id)) continue // a loop in stored parents must not hang the page
      seen.add(g.id)
      const path = prefix ? `${prefix} / ${g.name}` : g.name
      out.push({ id: g.id, path })
      walk(g.id, path)
    }
  }
  walk(null, '')
  return out
}
