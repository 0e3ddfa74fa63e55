import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'

// The shell is stood in for as in bridge/index.test.ts: every request is
// recorded and answered with '{}'.
let requests: Array<{ name: string; args: unknown[] }>
let guard: typeof import('./closeGuard')
let bridge: typeof import('../bridge')
let stores: {
  sessions: ReturnType<typeof import('../stores/session').useSessionStore>
  prefs: ReturnType<typeof import('../stores/preferences').usePreferencesStore>
  confirm: ReturnType<typeof vi.fn>
}

beforeEach(async () => {
  requests = []
  window.webkit = {
    messageHandlers: {
      tarnel: {
        postMessage: async (text: string) => {
          const { name, args } = JSON.parse(text) as { name: string; args: unknown[] }
          requests.push({ name, args })
          return '{}'
        },
      },
    },
  }
  vi.resetModules()
  setActivePinia(createPinia())
  bridge = await import('../bridge')
  guard = await import('./closeGuard')
  const { useSessionStore } = await import('../stores/session')
  const { usePreferencesStore } = await import('../stores/preferences')
  const { useDialogStore } = await import('../stores/dialog')
  const confirm = vi.fn(async () => false)
  vi.spyOn(useDialogStore(), 'confirm').mockImplementation(confirm)
  stores = { sessions: useSessionStore(), prefs: usePreferencesStore(), confirm }
})

afterEach(() => {
  delete window.webkit
  delete window.__tarnelDispatch
  vi.restoreAllMocks()
})

const shellCalls = (name: string) => requests.filter((r) => r.name === name).map((r) => r.args)
const liveTab = (id: string) => ({ id, key: id, connectionId: 1, name: id, protocol: 'ssh' as const, active: true })
const flush = async () => {
  await nextTick()
  await new Promise((r) => setTimeout(r))
}

describe('the close guard', () => {
  it('is on only while a session is live and the setting asks for it', async () => {
    const stop = guard.installCloseGuard()
    await flush()
    stores.sessions.sessions.push(liveTab('s1'))
    await flush()
    stores.sessions.markEnded('s1', 'exit')
    await flush()
    stores.sessions.sessions.push(liveTab('s2'))
    await flush()
    stores.prefs.confirmCloseLive = false
    await flush()
    expect(shellCalls('shell:SetCloseGuard')).toEqual([[false], [true], [false], [true], [false]])
    stop()
  })

  it.each([
    ['the window\'s close button, kept open', 'close', true, false, 1, 0],
    ['the window\'s close button, quitting', 'close', true, true, 1, 1],
    ['File › Exit, kept open', 'menu', true, false, 1, 0],
    ['File › Exit with the question turned off', 'menu', false, false, 0, 1],
  ])('%s', async (_, how, confirmOn, answer, questions, quits) => {
    const stop = guard.installCloseGuard()
    stores.sessions.sessions.push(liveTab('s1'), liveTab('s2'))
    stores.prefs.confirmCloseLive = confirmOn
    stores.confirm.mockResolvedValue(answer)
    if (how === 'close') window.__tarnelDispatch!([['window:close-requested', null]])
    else await bridge.quit()
    await flush()
    expect(stores.confirm).toHaveBeenCalledTimes(questions)
    if (questions) expect(stores.confirm.mock.calls[0][0]).toBe('Quit Tarnel? 2 sessions are still connected and will end.')
    expect(shellCalls('shell:Quit')).toHaveLength(quits)
    stop()
  })

  it('quits without a question when nothing is connected', async () => {
    const stop = guard.installCloseGuard()
    stores.sessions.sessions.push({ ...liveTab('c'), connecting: true })
    await bridge.quit()
    expect(stores.confirm).not.toHaveBeenCalled()
    expect(shellCalls('shell:Quit')).toHaveLength(1)
    stop()
  })
})
