import { describe, expect, it } from 'vitest'
import { groupPaths } from './groups'

describe('groupPaths', () => {
  it('names nested groups by their path, parents first, and survives a loop or a missing parent', () => {
    const groups = [
      { id: 3, name: 'Web', parentId: 1 },
      { id: 1, name: 'Production', parentId: null },
      { id: 2, name: 'Lab' },
      { id: 4, name: 'Orphan', parentId: 99 },
      { id: 5, name: 'A', parentId: 6 },
      { id: 6, name: 'B', parentId: 5 },
    ]
    expect(groupPaths(groups).map((g) => g.path)).toEqual(['Lab', 'Orphan', 'Production', 'Production / Web'])
  })

  it('reads the tree the store holds', () => {
    const tree = [{ id: 1, name: 'Production', parentId: null, children: [{ id: 2, name: 'Web', parentId: 1, children: [] }] }]
    expect(groupPaths(tree)).toEqual([{ id: 1, path: 'Production' }, { id: 2, path: 'Production / Web' }])
  })
})
