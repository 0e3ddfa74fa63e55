import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { call } from '../bridge'
import { useCredentialStore } from './credential'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const APP = 'internal/app.TarnelApp'
const stored = [{ id: 1, name: 'prod', username: 'root', type: 'password' }]

beforeEach(() => {
  setActivePinia(createPinia())
  callMock.mockReset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('credential store', () => {
  it.each([
    ['a list', () => Promise.resolve(stored), stored],
    ['null', () => Promise.resolve(null), []],
    ['a failure', () => Promise.reject(new Error('vault is locked')), []],
  ])('load with ListCredentials answering %s', async (_, reply, expected) => {
    callMock.mockImplementation(reply)
    const store = useCredentialStore()
    store.credentials = [{ id: 9, name: 'old', username: '', type: 'password' }]
    await store.load()
    expect(callMock).toHaveBeenCalledWith(`${APP}.ListCredentials`)
    expect(store.credentials).toEqual(expected)
  })

  type Store = ReturnType<typeof useCredentialStore>
  it.each([
    ['createPassword', (s: Store) => s.createPassword('prod', 'root', 'pw'), [`${APP}.CreatePassword`, 'prod', 'root', 'pw', '']],
    ['createSSHKey', (s: Store) => s.createSSHKey('k', 'git', 'KEY', 'pp'), [`${APP}.CreateSSHKeyCredential`, 'k', 'git', 'KEY', 'pp']],
    ['remove', (s: Store) => s.remove(4), [`${APP}.DeleteCredential`, 4]],
  ] as const)('%s sends its call and reloads the list', async (_, act, expected) => {
    callMock.mockImplementation(((method: string) =>
      Promise.resolve(method.endsWith('ListCredentials') ? stored : { id: 1 })) as never)
    const store = useCredentialStore()
    await act(store)
    expect(callMock.mock.calls).toEqual([expected, [`${APP}.ListCredentials`]])
    expect(store.byId(1)?.name).toBe('prod')
  })

  it('rejects with the failure and keeps the list', async () => {
    callMock.mockRejectedValue(new Error('duplicate name'))
    const store = useCredentialStore()
    store.credentials = stored
    await expect(store.createPassword('prod', 'root', 'pw')).rejects.toThrow('duplicate name')
    expect(store.credentials).toEqual(stored)
  })
})
