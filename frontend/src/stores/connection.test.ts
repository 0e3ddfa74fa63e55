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

describe('changes', () => {
  const input = {
    name: 'web', hostname: 'h', port: 22, protocol: 'ssh' as const, groupId: null, credentialId: null,
    color: '', tags: [], notes: '', options: '{}',
  }
  type Store = ReturnType<typeof useConnectionStore>

  it.each([
    ['createConnection', (s: Store) => s.createConnection(input), [`${SVC}.CreateConnection`, input]],
    ['updateConnection', (s: Store) => s.updateConnection(4, input), [`${SVC}.UpdateConnection`, 4, input]],
    ['deleteConnection', (s: Store) => s.deleteConnection(4), [`${SVC}.DeleteConnection`, 4]],
    ['createGroup', (s: Store) => s.createGroup('Lab'), [`${SVC}.CreateGroup`, 'Lab', null]],
    ['renameGroup', (s: Store) => s.renameGroup(2, 'Lab2'), [`${SVC}.RenameGroup`, 2, 'Lab2']],
    ['deleteGroup', (s: Store) => s.deleteGroup(2), [`${SVC}.DeleteGroup`, 2]],
  ] as const)('%s sends its call, then shows both lists as the back end has them', async (_, act, expected) => {
    callMock.mockImplementation(((method: string) => {
      if (method.endsWith('ListConnections')) return Promise.resolve([{ id: 7 }])
      if (method.endsWith('ListGroups')) return Promise.resolve([{ id: 8 }])
      return Promise.resolve({ id: 7 })
    }) as never)
    const store = useConnectionStore()
    await act(store)
    expect(callMock.mock.calls[0]).toEqual(expected)
    expect(store.connections).toEqual([{ id: 7 }])
    expect(store.groups).toEqual([{ id: 8 }])
  })

  it('rejects with the failure and reloads nothing', async () => {
    callMock.mockRejectedValue(new Error('UNIQUE constraint failed'))
    const store = useConnectionStore()
    await expect(store.renameGroup(2, 'Lab')).rejects.toThrow('UNIQUE constraint failed')
    expect(callMock).toHaveBeenCalledTimes(1)
  })

  it('keeps a new connection in the list when the reload fails, so it can be opened', async () => {
    callMock.mockImplementation(((method: string) =>
      method.endsWith('CreateConnection') ? Promise.resolve({ id: 12 }) : Promise.reject(new Error('db busy'))) as never)
    const store = useConnectionStore()
    const created = await store.createConnection(input)
    expect(created.id).toBe(12)
    expect(store.connections).toEqual([{ ...input, id: 12 }])
  })

  it('duplicates a connection with everything it carries under a new name', async () => {
    callMock.mockResolvedValue([])
    const store = useConnectionStore()
    await store.duplicateConnection({ id: 3, name: 'db', hostname: 'db.lan', port: 2222, protocol: 'ssh', groupId: 5 })
    expect(callMock).toHaveBeenCalledWith(`${SVC}.CreateConnection`, {
      name: 'db (copy)', hostname: 'db.lan', port: 2222, protocol: 'ssh', groupId: 5, credentialId: null,
      color: '', tags: [], notes: '', options: '{}',
    })
  })
})
