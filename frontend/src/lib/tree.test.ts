import { describe, expect, it } from 'vitest'
import type { Connection, Group } from '../types'
import { treeRows } from './tree'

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
