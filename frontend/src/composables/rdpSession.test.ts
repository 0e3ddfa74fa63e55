// The session context of an RDP view: its listeners, its attachment, and how
// the end of the session reaches the view and its owner.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { call } from '../bridge'
import { useRdpSession, type RdpSessionOptions } from './rdpSession'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const APP = 'internal/app.TarnelApp'
const callMock = vi.mocked(call)
const dispatch = (name: string, data: unknown) => window.__tarnelDispatch!([[name, data]])
const attachments = () =>
  callMock.mock.calls.filter(([m]) => m === `${APP}.AttachView` || m === `${APP}.DetachView`).map(([m, id]) => [String(m).slice(APP.length + 1), id])

function context(id = ref('s1'), options: RdpSessionOptions = {}) {
  const scope = effectScope()
  const session = scope.run(() => useRdpSession(id, options))!
  return { session, id, unmount: () => scope.stop() }
}

beforeEach(() => {
  callMock.mockReset()
  callMock.mockResolvedValue({})
})

describe('useRdpSession', () => {
  it('attaches once it listens, so a held end finds the view', () => {
    callMock.mockImplementation((async (method: string) => {
      // What the back end held goes out as soon as it is told.
      if (method === `${APP}.AttachView`) {
        dispatch('rdp:closed:s1', 'held end')
      }
      return {}
    }) as typeof call)
    const { session, unmount } = context()
    expect(session.closedReason.value).toBe('held end')
    unmount()
    expect(attachments()).toEqual([['AttachView', 's1'], ['DetachView', 's1']])
  })

  it('moves its listeners and attachment to a new session id', () => {
    const onEnded = vi.fn()
    const { session, id, unmount } = context(ref('old'), { onEnded })
    dispatch('rdp:closed:old', 'logged off')
    expect(session.closedReason.value).toBe('logged off')
    id.value = 'new'
    expect(session.id.value).toBe('new')
    expect(session.closedReason.value).toBeNull()
    expect(attachments()).toEqual([['AttachView', 'old'], ['DetachView', 'old'], ['AttachView', 'new']])
    dispatch('rdp:closed:old', 'stale')
    expect(session.closedReason.value).toBeNull()
    dispatch('rdp:closed:new', 'server shut down')
    expect(onEnded.mock.calls).toEqual([['old', 'logged off'], ['new', 'server shut down']])
    unmount()
  })

  it('takes an end its owner already knew, and hands clipboard text to every listener until removed', () => {
    const { session, unmount } = context(ref('s1'), { endReason: () => '' })
    expect(session.closedReason.value).toBe('')
    const a: string[] = []
    const b: string[] = []
    const offA = session.onClipboard((t) => a.push(t))
    session.onClipboard((t) => b.push(t))
    dispatch('rdp:clipboard:s1', ['one'])
    offA()
    dispatch('rdp:clipboard:s1', 'two')
    dispatch('rdp:clipboard:s1', { unexpected: true })
    expect([a, b]).toEqual([['one'], ['one', 'two']])
    unmount()
  })
})
