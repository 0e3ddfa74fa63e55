import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { call } from '../bridge'
import type { Connection } from '../types'
import { useConnectionStore } from './connection'
import { useSessionStore } from './session'
import { answerDialogs, dialogAnswers } from './dialogAnswers'
import { useDialogStore, type FormAnswer } from './dialog'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const APP = 'internal/app.TarnelApp'
const conn = (id: number, protocol: 'ssh' | 'rdp', extra: Partial<Connection> = {}): Connection => ({
  id, name: `web${id}`, hostname: `h${id}.example`, port: protocol === 'rdp' ? 3389 : 22, protocol, ...extra,
})

// What the login dialog answers, one per question: user name and password,
// and whether "Save as credential" was ticked; null cancels.
let logins: Array<FormAnswer | null>
let formMock: ReturnType<typeof vi.fn>
let alertMock: ReturnType<typeof vi.fn>
let nextId: number

beforeEach(() => {
  setActivePinia(createPinia())
  answerDialogs()
  callMock.mockReset()
  nextId = 0
  logins = []
  formMock = vi.fn(async () => logins.shift() ?? null)
  vi.spyOn(useDialogStore(), 'form').mockImplementation(formMock)
  alertMock = vi.fn()
  dialogAnswers.alert = alertMock
  vi.spyOn(console, 'error').mockImplementation(() => {})
  useConnectionStore().connections = [
    conn(1, 'ssh'),
    conn(2, 'rdp'),
    conn(3, 'ssh', { options: '{"username":"deploy"}' }),
    conn(4, 'telnet' as 'ssh'),
  ]
})

/** Every connect call answers with a fresh session id unless a reply is queued. */
function backEnd(overrides: Record<string, Array<() => Promise<unknown>>> = {}) {
  callMock.mockImplementation((method: string) => {
    const queued = overrides[method]?.shift()
    if (queued) return queued() as Promise<never>
    if (method.includes('Connect')) return Promise.resolve(`s${++nextId}`) as Promise<never>
    return Promise.resolve({}) as Promise<never>
  })
}
const fail = (message: string) => () => Promise.reject(new Error(message))
const login = (username: string, password: string, checked = false): FormAnswer => ({ values: [username, password], checked })

describe('connect', () => {
  it.each([
    ['ssh', 1, [`${APP}.ConnectSSH`, 1, 120, 40], undefined],
    ['rdp', 2, [`${APP}.ConnectRDP`, 2, 1920, 1080], undefined],
    ['ssh with a user in its options', 3, [`${APP}.ConnectSSH`, 3, 120, 40], 'deploy'],
  ] as const)('opens %s and adds an active tab', async (protocol, id, expectedCall, username) => {
    backEnd()
    const s = useSessionStore()
    await s.connect(id)
    expect(callMock).toHaveBeenCalledWith(...expectedCall)
    expect(s.sessions).toEqual([
      { id: 's1', key: 's1', connectionId: id, name: `web${id}`, protocol: protocol.slice(0, 3), active: true, ...(username ? { username } : {}) },
    ])
    expect(s.activeSessionId).toBe('s1')
    expect(s.connecting).toBe(false)
  })

  it.each([
    ['an unknown connection', 42],
    ['a protocol the page cannot open', 4],
  ])('does nothing for %s', async (_, id) => {
    backEnd()
    const s = useSessionStore()
    await s.connect(id)
    expect(callMock).not.toHaveBeenCalled()
    expect(s.sessions).toEqual([])
    expect(alertMock).not.toHaveBeenCalled()
  })

  it('names repeated tabs by the number of open tabs of the connection', async () => {
    backEnd()
    const s = useSessionStore()
    for (let i = 0; i < 3; i++) await s.connect(1)
    expect(s.sessions.map((t) => t.name)).toEqual(['web1', 'web1 (2)', 'web1 (3)'])
    await s.closeSession('s2')
    await s.connect(1)
    expect(s.sessions.map((t) => t.name)).toEqual(['web1', 'web1 (3)', 'web1 (3)'])
  })

  describe('when the back end has no credentials', () => {
    it.each([
      ['NO_CREDENTIALS: connection has no credential', 'No login is saved for web3.', login('admin', 'pw'), 'admin', 'pw'],
      ['ssh: handshake failed: unable to authenticate', 'h3.example did not accept the saved login.', login('root', ''), 'root', ''],
    ])('%j asks for user and password in one masked dialog', async (message, reason, answer, user, password) => {
      backEnd({ [`${APP}.ConnectSSH`]: [fail(message)] })
      logins = [answer]
      const s = useSessionStore()
      await s.connect(3)
      expect(formMock).toHaveBeenCalledTimes(1)
      expect(formMock.mock.calls[0][0]).toMatchObject({
        title: 'Log in to h3.example',
        message: `${reason} Enter a user name and password to connect.`,
        // The name from the options is offered before the generic "root".
        fields: [{ label: 'User name', value: 'deploy' }, { label: 'Password', secret: true }],
        checkbox: { label: 'Save as credential' },
      })
      expect(callMock).toHaveBeenLastCalledWith(`${APP}.ConnectSSHWithPassword`, 3, user, password, 120, 40)
      // The typed name wins over the one in the options.
      expect(s.sessions[0]).toMatchObject({ id: 's1', username: user })
    })

    it.each([
      ['cancelling the dialog', null],
      ['an empty user name', login('', 'pw')],
    ])('%s quietly adds no tab', async (_, answer) => {
      backEnd({ [`${APP}.ConnectSSH`]: [fail('NO_CREDENTIALS')] })
      logins = [answer]
      const s = useSessionStore()
      await s.connect(1)
      expect(alertMock).not.toHaveBeenCalled()
      expect(s.lastError).toBe('Connection cancelled')
      expect(s.sessions).toEqual([])
      expect(callMock).not.toHaveBeenCalledWith(`${APP}.ConnectSSHWithPassword`, expect.anything(), expect.anything(), expect.anything(), 120, 40)
    })

    it('keeps a login that worked as the connection\'s credential when asked to', async () => {
      backEnd({
        [`${APP}.ConnectSSH`]: [fail('NO_CREDENTIALS')],
        [`${APP}.CreatePassword`]: [() => Promise.resolve({ id: 7, name: 'ops@h1.example', type: 'password', username: 'ops' })],
      })
      logins = [login('ops', 'secret', true)]
      const s = useSessionStore()
      await s.connect(1)
      expect(s.sessions).toMatchObject([{ id: 's1', username: 'ops' }])
      expect(callMock).toHaveBeenCalledWith(`${APP}.CreatePassword`, 'ops@h1.example', 'ops', 'secret', '')
      expect(callMock).toHaveBeenCalledWith(
        'internal/connections.ConnectionService.UpdateConnection',
        1,
        expect.objectContaining({ credentialId: 7, hostname: 'h1.example' }),
      )
    })

    it('keeps the session when the login cannot be saved, and says so', async () => {
      backEnd({ [`${APP}.ConnectSSH`]: [fail('NO_CREDENTIALS')], [`${APP}.CreatePassword`]: [fail('the vault is locked')] })
      logins = [login('ops', 'secret', true)]
      const s = useSessionStore()
      await s.connect(1)
      expect(s.sessions).toMatchObject([{ id: 's1', username: 'ops' }])
      expect(alertMock).toHaveBeenCalledWith('The session is open, but the login could not be saved: the vault is locked')
    })
  })

  it.each([
    ['a refused SSH port', 1, `${APP}.ConnectSSH`, 'SSH connect failed: ssh dial h1:22: Connection refused',
      'h1.example:22 refused the connection; nothing may be listening on that port.'],
    ['an RDP host that does not answer', 2, `${APP}.ConnectRDP`, 'rdp connect: timeout',
      'The connection to h2.example:3389 timed out: the host did not answer.'],
    ['any other SSH failure', 1, `${APP}.ConnectSSH`, 'ssh dial h1:22: kex error', 'Connection failed: ssh dial h1:22: kex error'],
    ['a refused host key, in the back end\'s reply', 1, `${APP}.ConnectSSH`,
      'SSH connect failed: ssh dial h1:22: You did not trust the host key of h1:22, so the connection was cancelled',
      'Connection failed: SSH connect failed: ssh dial h1:22: You did not trust the host key of h1:22, so the connection was cancelled',
      true],
  ])('reports %s in one alert without prompting', async (_, id, method, message, shown, asReply = false) => {
    // The bridge delivers a service's failure as its JSON reply; the sentence inside is what is shown.
    backEnd({ [method]: [fail(asReply ? JSON.stringify({ message, kind: 'Error' }) : message)] })
    const s = useSessionStore()
    await s.connect(id)
    expect(formMock).not.toHaveBeenCalled()
    expect(alertMock).toHaveBeenCalledTimes(1)
    expect(alertMock).toHaveBeenCalledWith(shown)
    expect(s.lastError).toBe(message)
    expect(s.connecting).toBe(false)
    expect(s.sessions).toEqual([])
  })
})

describe('closeSession', () => {
  async function openFive() {
    backEnd()
    const s = useSessionStore()
    for (let i = 0; i < 5; i++) await s.connect(1)
    return s
  }

  it.each([
    ['the active middle tab', 's3', 's3', 's4'],
    ['the active last tab', 's5', 's5', 's4'],
    ['a tab that is not active', 's2', 's4', 's4'],
  ])('closing %s', async (_, closed, active, expected) => {
    const s = await openFive()
    s.activateSession(active)
    await s.closeSession(closed)
    expect(s.sessions.map((t) => t.id)).not.toContain(closed)
    expect(s.sessionCount).toBe(4)
    expect(s.activeSessionId).toBe(expected)
  })

  it('closing the only tab leaves none active', async () => {
    backEnd()
    const s = useSessionStore()
    await s.connect(1)
    await s.closeSession('s1')
    expect(s.activeSessionId).toBeNull()
    expect(s.activeSession).toBeNull()
  })

  it.each([
    ['rdp', 2, `${APP}.RDPDisconnect`],
    ['ssh', 1, `${APP}.DisconnectSession`],
  ])('a %s tab is closed with %s, even when that fails', async (_, id, method) => {
    backEnd({ [method]: [fail('gone')] })
    const s = useSessionStore()
    await s.connect(id)
    await s.closeSession('s1')
    expect(callMock).toHaveBeenLastCalledWith(method, 's1')
    expect(s.sessions).toEqual([])
    expect(console.error).toHaveBeenCalledWith('Failed to disconnect session:', expect.any(Error))
  })

  it('ignores an unknown id', async () => {
    backEnd()
    const s = useSessionStore()
    await s.closeSession('nope')
    expect(callMock).not.toHaveBeenCalled()
  })
})

describe('derived values', () => {
  it('activeDimensions follows the active tab', async () => {
    backEnd()
    const s = useSessionStore()
    await s.connect(1)
    await s.connect(1)
    expect(s.activeDimensions).toBeNull()
    s.setTerminalDimensions('s1', 80, 24)
    expect(s.activeDimensions).toBeNull()
    s.activateSession('s1')
    expect(s.activeDimensions).toEqual({ cols: 80, rows: 24 })
  })
})

describe('reconnect', () => {
  async function threeTabs() {
    backEnd()
    const s = useSessionStore()
    await s.connect(3)
    await s.connect(1)
    await s.connect(2)
    return s
  }

  it.each([
    ['the active tab', 's2', 's2'],
    ['a background tab', 's2', 's3'],
  ])('replaces the id of %s in place and keeps its key, name and size', async (_, target, active) => {
    const s = await threeTabs()
    s.activateSession(active)
    s.setTerminalDimensions('s2', 100, 30)
    callMock.mockClear()

    await s.reconnect(target)

    expect(callMock.mock.calls).toEqual([
      [`${APP}.DisconnectSession`, 's2'],
      [`${APP}.ConnectSSH`, 1, 120, 40],
    ])
    expect(s.sessions.map((t) => [t.id, t.key, t.name])).toEqual([
      ['s1', 's1', 'web3'], ['s4', 's2', 'web1'], ['s3', 's3', 'web2'],
    ])
    expect(s.activeSessionId).toBe(active === target ? 's4' : active)
    expect(s.terminalDimensions).toEqual({ s4: { cols: 100, rows: 30 } })
  })

  it('reconnects an RDP tab through the RDP calls', async () => {
    const s = await threeTabs()
    callMock.mockClear()
    await s.reconnect('s3')
    expect(callMock.mock.calls).toEqual([
      [`${APP}.RDPDisconnect`, 's3'],
      [`${APP}.ConnectRDP`, 2, 1920, 1080],
    ])
    expect(s.sessions[2]).toMatchObject({ id: 's4', key: 's3' })
  })

  it('goes on when the old session cannot be disconnected', async () => {
    const s = await threeTabs()
    backEnd({ [`${APP}.DisconnectSession`]: [fail('session s2 not found')] })
    await s.reconnect('s2')
    expect(s.sessions[1].id).toBe('s4')
    expect(alertMock).not.toHaveBeenCalled()
  })

  it('asks again for credentials, offering the last user name', async () => {
    backEnd({ [`${APP}.ConnectSSH`]: [fail('NO_CREDENTIALS')] })
    logins = [login('ops', 'secret')]
    const s = useSessionStore()
    await s.connect(1)
    backEnd({ [`${APP}.ConnectSSH`]: [fail('NO_CREDENTIALS')] })
    logins = [login('ops', 'secret2')]

    await s.reconnect('s1')

    expect(formMock).toHaveBeenCalledTimes(2)
    expect(formMock.mock.calls[1][0].fields[0]).toEqual({ label: 'User name', value: 'ops' })
    expect(callMock).toHaveBeenLastCalledWith(`${APP}.ConnectSSHWithPassword`, 1, 'ops', 'secret2', 120, 40)
    expect(s.sessions).toMatchObject([{ id: 's2', key: 's1', username: 'ops' }])
  })

  it.each([
    ['the connect fails', [fail('ssh dial h1:22: kex error')], [], 'ssh dial h1:22: kex error'],
    ['the user cancels the login dialog', [fail('NO_CREDENTIALS')], [null], null],
  ])('keeps the old tab and reports when %s', async (_, replies, answers, message) => {
    const s = await threeTabs()
    backEnd({ [`${APP}.ConnectSSH`]: replies })
    logins = answers
    s.activateSession('s2')

    await s.reconnect('s2')

    expect(s.sessions.map((t) => t.id)).toEqual(['s1', 's2', 's3'])
    expect(s.activeSessionId).toBe('s2')
    // Cancelling is not a failure: nothing is said.
    if (message) expect(alertMock).toHaveBeenCalledWith(`Connection failed: ${message}`)
    else expect(alertMock).not.toHaveBeenCalled()
    expect(s.lastError).toBe(message ?? 'Connection cancelled')
    expect(s.connecting).toBe(false)
  })

  it('reports a connection that no longer exists without touching the session', async () => {
    const s = await threeTabs()
    useConnectionStore().connections = []
    callMock.mockClear()
    await s.reconnect('s2')
    expect(callMock).not.toHaveBeenCalled()
    expect(alertMock).toHaveBeenCalledWith('Connection failed: connection 1 not found')
    expect(s.sessions[1].id).toBe('s2')
  })

  it('drops the new session when the tab was closed meanwhile', async () => {
    const s = await threeTabs()
    let answer!: (id: string) => void
    backEnd({ [`${APP}.ConnectSSH`]: [() => new Promise((r) => (answer = r))] })
    const pending = s.reconnect('s2')
    await vi.waitFor(() => expect(callMock).toHaveBeenCalledWith(`${APP}.ConnectSSH`, 1, 120, 40))
    await s.closeSession('s2')
    answer('s9')
    await pending
    expect(s.sessions.map((t) => t.id)).toEqual(['s1', 's3'])
    expect(callMock).toHaveBeenLastCalledWith(`${APP}.DisconnectSession`, 's9')
  })

  it('ignores an unknown id and a second request while one runs', async () => {
    const s = await threeTabs()
    callMock.mockClear()
    await s.reconnect('nope')
    expect(callMock).not.toHaveBeenCalled()
    const first = s.reconnect('s2')
    const second = s.reconnect('s2')
    await Promise.all([first, second])
    expect(callMock.mock.calls.filter(([m]) => m === `${APP}.ConnectSSH`)).toHaveLength(1)
  })
})

describe('end reasons', () => {
  type Store = ReturnType<typeof useSessionStore>
  it.each([
    ['closing the tab', (s: Store) => s.closeSession('s1')],
    ['reconnecting it', (s: Store) => s.reconnect('s1')],
  ] as const)('are kept for views built later and forgotten on %s', async (_, act) => {
    backEnd()
    const s = useSessionStore()
    await s.connect(1)
    expect(s.endReason('s1')).toBeNull()
    s.markEnded('s1', 'the remote shell exited')
    expect(s.endReason('s1')).toBe('the remote shell exited')
    await act(s)
    expect(s.endReason('s1')).toBeNull()
    expect(s.endReason('s2')).toBeNull()
  })
})

describe('a connect under way', () => {
  it('shows a connecting tab at once that becomes the session\'s tab, and counts only live sessions', async () => {
    let answer!: (id: string) => void
    backEnd({ [`${APP}.ConnectSSH`]: [() => new Promise((r) => (answer = r))] })
    const s = useSessionStore()
    const pending = s.connect(1)
    expect(s.sessions).toMatchObject([{ name: 'web1', protocol: 'ssh', connecting: true }])
    expect(s.activeSessionId).toBe(s.sessions[0].id)
    expect(s.connecting).toBe(true)
    expect(s.sessionCount).toBe(0)
    answer('s7')
    await pending
    expect(s.sessions).toEqual([{ id: 's7', key: 's7', connectionId: 1, name: 'web1', protocol: 'ssh', active: true }])
    expect(s.sessionCount).toBe(1)
    s.markEnded('s7', 'the remote shell exited')
    expect(s.sessionCount).toBe(0)
  })

  it.each([
    ['succeeds', (r: { ok: (id: string) => void }) => r.ok('s9'), [[`${APP}.DisconnectSession`, 's9']]],
    ['fails', (r: { fail: (e: Error) => void }) => r.fail(new Error('ssh dial h1:22: Connection refused')), []],
  ] as const)('cancelled, closes quietly; a connect that then %s leaves nothing behind', async (_, settle, after) => {
    const reply = {} as { ok: (id: string) => void; fail: (e: Error) => void }
    backEnd({ [`${APP}.ConnectSSH`]: [() => new Promise((ok, fail) => Object.assign(reply, { ok, fail }))] })
    const s = useSessionStore()
    const pending = s.connect(1)
    await vi.waitFor(() => expect(reply.ok).toBeDefined())
    s.cancelConnect(s.sessions[0].key)
    expect(s.sessions).toEqual([])
    expect(s.activeSessionId).toBeNull()
    callMock.mockClear()
    settle(reply as never)
    await pending
    expect(s.sessions).toEqual([])
    expect(callMock.mock.calls).toEqual(after)
    expect(alertMock).not.toHaveBeenCalled()
    expect(s.connecting).toBe(false)
  })

  it('cancelled while the login question is up, takes the question away', async () => {
    backEnd({ [`${APP}.ConnectSSH`]: [fail('NO_CREDENTIALS')] })
    formMock.mockImplementation(() => new Promise(() => {}))
    const withdraw = vi.spyOn(useDialogStore(), 'withdraw')
    const s = useSessionStore()
    void s.connect(1)
    await vi.waitFor(() => expect(formMock).toHaveBeenCalled())
    const key = s.sessions[0].key
    expect(formMock.mock.calls[0][0].tag).toBe(key)
    s.cancelConnect(key)
    expect(withdraw).toHaveBeenCalledWith(key)
  })
})

describe('a saved password the server rejects', () => {
  const saved = { id: 5, name: 'web admin', username: 'admin', type: 'password' }

  it.each([
    ['corrected and kept', true, [[`${APP}.UpdateCredential`, 5, { username: 'admin', password: 'right' }]]],
    ['corrected for this session only', false, []],
  ] as const)('is named, and the answer is %s', async (_, save, updates) => {
    useConnectionStore().connections = [conn(1, 'ssh', { credentialId: 5, options: '{"username":"deploy"}' })]
    backEnd({
      [`${APP}.ConnectSSH`]: [fail('SSH connect failed: ssh dial h1:22: unable to authenticate, attempted methods [none password]')],
      [`${APP}.ListCredentials`]: [() => Promise.resolve([saved])],
    })
    logins = [login('admin', 'right', save)]
    const s = useSessionStore()
    await s.connect(1)
    expect(formMock.mock.calls[0][0]).toMatchObject({
      message: 'The saved password for admin was rejected. Enter a user name and password to connect.',
      // The credential's user, not the one in the options.
      fields: [{ label: 'User name', value: 'admin' }, { label: 'Password', secret: true }],
      checkbox: { label: 'Update the saved credential' },
    })
    expect(callMock).toHaveBeenCalledWith(`${APP}.ConnectSSHWithPassword`, 1, 'admin', 'right', 120, 40)
    expect(callMock.mock.calls.filter(([m]) => m === `${APP}.UpdateCredential`)).toEqual(updates)
    expect(callMock).not.toHaveBeenCalledWith(`${APP}.CreatePassword`, expect.anything(), expect.anything(), expect.anything(), expect.anything())
    expect(s.sessions).toMatchObject([{ id: 's1', username: 'admin' }])
  })

  it('asks as before when the saved login is a key', async () => {
    useConnectionStore().connections = [conn(1, 'ssh', { credentialId: 6 })]
    backEnd({
      [`${APP}.ConnectSSH`]: [fail('unable to authenticate')],
      [`${APP}.ListCredentials`]: [() => Promise.resolve([{ id: 6, name: 'deploy key', username: 'ci', type: 'ssh_key' }])],
    })
    logins = [null]
    await useSessionStore().connect(1)
    expect(formMock.mock.calls[0][0]).toMatchObject({
      message: 'h1.example did not accept the saved login. Enter a user name and password to connect.',
      checkbox: { label: 'Save as credential' },
    })
  })
})

describe('the desktop an RDP connect asks for', () => {
  function area(width: number, height: number) {
    const el = document.createElement('div')
    el.dataset.testid = 'session-area'
    el.getBoundingClientRect = () => ({ width, height }) as DOMRect
    document.body.appendChild(el)
    return el
  }

  it.each([
    ['the session area\'s size', '{}', [1280.4, 700.6], [1280, 701]],
    ['the fixed size of the connection', '{"desktopSize":{"width":1024,"height":768}}', [1280, 700], [1024, 768]],
    ['1920 x 1080 when the area has no size', '{}', [0, 0], [1920, 1080]],
    ['the area\'s size when the fixed size is out of range', '{"desktopSize":{"width":100,"height":768}}', [800, 600], [800, 600]],
  ])('is %s', async (_, options, [w, h], [width, height]) => {
    useConnectionStore().connections = [conn(2, 'rdp', { options })]
    const el = area(w, h)
    backEnd()
    await useSessionStore().connect(2)
    expect(callMock).toHaveBeenCalledWith(`${APP}.ConnectRDP`, 2, width, height)
    el.remove()
  })
})
