import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { call } from '../bridge'
import type { Connection } from '../types'
import { useConnectionStore } from './connection'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const SVC = 'internal/connections.ConnectionService'

beforeEach(() => {
  setActivePinia(createPinia())
  callMock.mockReset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('loading', () => {
  it.each([
    ['a list', () => Promise.resolve([{ id: 1 }]), [{ id: 1 }], null],
    ['null', () => Promise.resolve(null), [], null],
    ['a failure', () => Promise.reject(new Error('db closed')), [], 'Failed to load connections:'],
  ])('ListConnections answering %s', async (_, reply, expected, logged) => {
    callMock.mockImplementation(reply)
    const store = useConnectionStore()
    store.connections = [{ id: 9 } as Connection]
    await store.loadConnections()
    expect(callMock).toHaveBeenCalledWith(`${SVC}.ListConnections`)
    expect(store.connections).toEqual(expected)
    if (logged) expect(console.error).toHaveBeenCalledWith(logged, expect.any(Error))
  })

  it('loadAll loads both lists; a failed group load is logged on its own', async () => {
    callMock.mockImplementation(((method: string) =>
      method.endsWith('ListGroups') ? Promise.reject(new Error('x')) : Promise.resolve([{ id: 1 }])) as never)
    const store = useConnectionStore()
    await store.loadAll()
    expect(store.connections).toEqual([{ id: 1 }])
    expect(store.groups).toEqual([])
    expect(console.error).toHaveBeenCalledWith('Failed to load groups:', expect.any(Error))
  })
})

describe('connectionsByGroup', () => {
  const c = (id: number, name: string, groupId: number | null | undefined, tags: string[] = []): Connection => ({
    id, name, hostname: `${name}.lan`, port: 22, protocol: 'ssh', groupId, tags,
  })

  it.each([
    ['', 1, [1, 2]],
    ['', null, [4, 5]],
    ['db', 1, [2]],
    ['db', 2, []],
    ['db', null, [5]],
    [' PROD ', 2, [3]],
  ])('search %j, group %j → %j', (query, groupId, ids) => {
    const store = useConnectionStore()
    store.connections = [
      c(1, 'web1', 1), c(2, 'db1', 1), c(3, 'web2', 2, ['prod-eu']), c(4, 'quick', null), c(5, 'db-old', undefined),
    ]
    store.searchQuery = query
    expect(store.connectionsByGroup(groupId).map((x) => x.id)).toEqual(ids)
    expect(store.groupHasResults(groupId)).toBe(ids.length > 0)
  })
})
