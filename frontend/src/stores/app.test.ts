import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { call } from '../bridge'
import { useAppStore } from './app'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)

beforeEach(() => {
  setActivePinia(createPinia())
  callMock.mockReset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('checkFirstRun', () => {
  it.each([
    ['the back end says a vault exists', () => Promise.resolve(false), false],
    ['the back end says there is none', () => Promise.resolve(true), true],
    ['the call fails', () => Promise.reject(new Error('unknown method')), true],
  ])('stores the answer when %s, then stops loading', async (_, reply, firstRun) => {
    callMock.mockImplementation(reply)
    const app = useAppStore()

    await app.checkFirstRun()

    expect(callMock).toHaveBeenCalledWith('internal/app.TarnelApp.IsFirstRun')
    expect(app.isFirstRun).toBe(firstRun)
    expect(app.isLoading).toBe(false)
  })
})

describe('vault actions', () => {
  it('createVault opens the new vault and leaves first-run mode', async () => {
    callMock.mockResolvedValue({})
    const app = useAppStore()
    app.error = 'Passwords do not match'

    const pending = app.createVault('correct horse')
    expect(app.error).toBeNull()
    await pending

    expect(callMock).toHaveBeenCalledWith('internal/app.TarnelApp.CreateVault', 'correct horse')
    expect(app.isFirstRun).toBe(false)
    expect(app.isUnlocked).toBe(true)
  })

  it('unlock opens the vault and clears the previous error first', async () => {
    callMock.mockResolvedValue({})
    const app = useAppStore()
    app.error = 'incorrect master password'

    const pending = app.unlock('x')
    expect(app.error).toBeNull()
    await pending

    expect(callMock).toHaveBeenCalledWith('internal/app.TarnelApp.Unlock', 'x')
    expect(app.isUnlocked).toBe(true)
  })

  const wrongPassword =
    '{"message":"incorrect master password","cause":null,"kind":"RuntimeError"}'
  it.each([
    ['createVault', 'database is locked', 'Database is locked.'],
    ['createVault', '', 'Failed to create vault'],
    ['unlock', wrongPassword, 'Incorrect master password.'],
    ['unlock', '', 'Invalid master password'],
  ] as const)('%s failing with %j stores %j and fails again', async (action, message, shown) => {
    const failure = new Error(message)
    callMock.mockRejectedValue(failure)
    const app = useAppStore()

    await expect(app[action]('password1')).rejects.toBe(failure)

    expect(app.error).toBe(shown)
    expect(app.isUnlocked).toBe(false)
    expect(app.isFirstRun).toBe(true)
  })

  it.each([
    ['succeeds', () => Promise.resolve({}), false],
    ['fails', () => Promise.reject(new Error('vault is busy')), true],
  ])('lock hides the main layout before the back end drops the key, and the call %s', async (_, reply, logged) => {
    callMock.mockResolvedValue({})
    const app = useAppStore()
    await app.unlock('x')
    callMock.mockReset()
    let unlockedDuringCall: boolean | undefined
    callMock.mockImplementation(() => {
      unlockedDuringCall = app.isUnlocked
      return reply()
    })

    await app.lock()

    expect(callMock).toHaveBeenCalledWith('internal/app.TarnelApp.Lock')
    expect(unlockedDuringCall).toBe(false)
    expect(app.isUnlocked).toBe(false)
    expect(vi.mocked(console.error).mock.calls.some(([m]) => m === 'Failed to lock vault:')).toBe(logged)
  })
})
