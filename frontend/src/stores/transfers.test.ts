import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises } from '@vue/test-utils'
import { call, chooseFiles } from '../bridge'
import type { Transfer } from '../types'
import { answerDialogs, dialogAnswers } from './dialogAnswers'
import { useDialogStore } from './dialog'
import { useTransferStore } from './transfers'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
  chooseFiles: vi.fn(),
}))

const callMock = vi.mocked(call)
const chooseMock = vi.mocked(chooseFiles)
const T = 'internal/sftp.TransferService'
const MB = 1024 * 1024

let listed: Transfer[]
let nextId: number

function transfer(extra: Partial<Transfer> = {}): Transfer {
  return {
    id: 'transfer-1', direction: 'upload', sessionId: 's1', name: 'big.bin', localPath: '/home/me/big.bin',
    remotePath: '/tmp/big.bin', state: 'queued', bytesDone: 0, bytesTotal: 50 * MB, filesDone: 0, filesTotal: 1,
    bytesPerSecond: 0, secondsLeft: -1, error: '', resumable: false, conflict: null, ...extra,
  }
}

const emit = (t: Transfer) => window.__tarnelDispatch?.([['sftp:transfer', JSON.stringify(t)]])
const callsOf = (method: string) => callMock.mock.calls.filter(([m]) => m === `${T}.${method}`).map(([, ...args]) => args)

beforeEach(() => {
  setActivePinia(createPinia())
  answerDialogs()
  dialogAnswers.choose = () => null
  dialogAnswers.alert = () => {}
  listed = []
  nextId = 1
  callMock.mockReset()
  chooseMock.mockReset()
  callMock.mockImplementation(((method: string) => {
    if (method === `${T}.List`) return Promise.resolve(listed)
    if (method === `${T}.StartDownload` || method === `${T}.StartUpload`) return Promise.resolve(`transfer-${nextId++}`)
    return Promise.resolve({})
  }) as never)
})

async function listening() {
  const store = useTransferStore()
  await store.listen()
  return store
}

describe('the transfer list', () => {
  it('follows a transfer from its events until it is done, and tells who listens once', async () => {
    const store = await listening()
    const finished = vi.fn()
    store.onFinished(finished)
    emit(transfer())
    expect(store.transfers.map((t) => t.state)).toEqual(['queued'])
    emit(transfer({ state: 'running', bytesDone: 12 * MB, bytesPerSecond: 4 * MB, secondsLeft: 10 }))
    expect(store.transfers).toHaveLength(1)
    expect(store.transfers[0]).toMatchObject({ state: 'running', bytesDone: 12 * MB, secondsLeft: 10 })
    emit(transfer({ state: 'done', bytesDone: 50 * MB }))
    emit(transfer({ state: 'done', bytesDone: 50 * MB }))
    expect(store.transfers[0].state).toBe('done')
    expect(finished).toHaveBeenCalledTimes(1)
    expect(finished.mock.calls[0][0]).toMatchObject({ id: 'transfer-1', state: 'done' })
    store.stopListening()
  })

  it.each([
    ['failed', { error: 'The connection was lost while uploading big.bin.', resumable: true }],
    ['cancelled', {}],
  ] as const)('ends as %s with what the back end said', async (state, extra) => {
    const store = await listening()
    const finished = vi.fn()
    store.onFinished(finished)
    emit(transfer({ state: 'running', bytesDone: MB }))
    emit(transfer({ state, ...extra }))
    expect(store.transfers[0]).toMatchObject({ state, ...extra })
    expect(finished).toHaveBeenCalledTimes(1)
    store.stopListening()
  })

  it('reads what already runs, and forgets finished ones on the back end too', async () => {
    listed = [transfer({ id: 'transfer-1', state: 'done' }), transfer({ id: 'transfer-2', state: 'running' })]
    const store = await listening()
    expect(store.transfers.map((t) => t.id)).toEqual(['transfer-1', 'transfer-2'])
    await store.clearFinished()
    expect(callsOf('Forget')).toEqual([['transfer-1']])
    expect(store.transfers.map((t) => t.id)).toEqual(['transfer-2'])
    await store.cancel('transfer-2')
    expect(callsOf('Cancel')).toEqual([['transfer-2']])
    store.stopListening()
  })

  it('resumes over the session given (a reconnected tab), else over its own', async () => {
    const store = await listening()
    emit(transfer({ state: 'failed', resumable: true }))
    await store.resume('transfer-1', 's2')
    await store.resume('transfer-1')
    expect(callsOf('Resume')).toEqual([['transfer-1', 's2'], ['transfer-1', 's1']])
    store.stopListening()
  })
})

describe('a conflict', () => {
  const conflict = {
    path: '/tmp/big.bin', localSize: 50 * MB, localModTime: '2024-03-05T14:07:09Z', remoteSize: 12 * MB,
    remoteModTime: '2024-03-01T08:00:00Z', canResume: true,
  }

  it.each([
    ['overwrite', false],
    ['rename', true],
    ['skip', false],
    ['resume', true],
    ['cancel', false],
  ] as const)('is asked in the program\'s dialog and answered %s (apply to all: %s)', async (choice, checked) => {
    const asked = vi.fn(() => ({ choice, checked }))
    dialogAnswers.choose = asked
    const store = await listening()
    emit(transfer({ state: 'waiting', conflict }))
    emit(transfer({ state: 'waiting', conflict }))
    await flushPromises()
    expect(asked).toHaveBeenCalledTimes(1)
    const request = asked.mock.calls[0] as unknown as [Parameters<typeof dialogAnswers.choose>[0]]
    expect(request[0].message).toContain('/tmp/big.bin')
    expect(request[0].choices?.map((c) => c.label)).toEqual(['Overwrite', 'Skip', 'Rename', 'Resume', 'Cancel'])
    expect(request[0].checkbox?.label).toBe('Apply to all')
    expect(request[0].details?.map((d) => d.value).join(' | ')).toMatch(/^\/tmp\/big\.bin \| 50\.0 MB, changed .* \| 12\.0 MB, changed /)
    expect(callsOf('AnswerConflict')).toEqual([['transfer-1', choice, checked]])
    store.stopListening()
  })

  it('offers Resume only when the target can be continued, and a dismissed question cancels', async () => {
    const asked = vi.fn<typeof dialogAnswers.choose>(() => null)
    dialogAnswers.choose = asked
    const store = await listening()
    emit(transfer({ state: 'waiting', conflict: { ...conflict, canResume: false } }))
    await flushPromises()
    expect(asked.mock.calls[0][0].choices?.map((c) => c.value)).toEqual(['overwrite', 'skip', 'rename', 'cancel'])
    expect(callsOf('AnswerConflict')).toEqual([['transfer-1', 'cancel', false]])
    store.stopListening()
  })

  it('takes the question away, unanswered, when the transfer moves on without it', async () => {
    const store = await listening()
    const dialogs = useDialogStore()
    vi.mocked(dialogs.choose).mockRestore()
    emit(transfer({ state: 'waiting', conflict }))
    await flushPromises()
    expect(dialogs.current?.kind).toBe('choice')
    // Another transfer's "Apply to all" answered this one.
    emit(transfer({ state: 'running', conflict: null }))
    await flushPromises()
    expect(dialogs.current).toBeNull()
    expect(callsOf('AnswerConflict')).toEqual([])
    store.stopListening()
  })
})

describe('starting transfers', () => {
  it('downloads one file to the target picked in a save dialog', async () => {
    chooseMock.mockResolvedValueOnce(['/home/me/Downloads/report.pdf'])
    const store = await listening()
    await store.download('s1', [{ name: 'report.pdf', path: '/srv/report.pdf', isDir: false }])
    expect(chooseMock).toHaveBeenCalledWith(expect.objectContaining({ mode: 'save', suggestedName: 'report.pdf' }))
    expect(callsOf('StartDownload')).toEqual([['s1', '/srv/report.pdf', '/home/me/Downloads/report.pdf']])
    store.stopListening()
  })

  it.each([
    ['a folder', [{ name: 'logs', path: '/var/logs', isDir: true }], [['s1', '/var/logs', '/home/me/got/logs']]],
    [
      'several items',
      [{ name: 'a.txt', path: '/srv/a.txt', isDir: false }, { name: 'b', path: '/srv/b', isDir: true }],
      [['s1', '/srv/a.txt', '/home/me/got/a.txt'], ['s1', '/srv/b', '/home/me/got/b']],
    ],
  ])('downloads %s into a folder picked for them', async (_, items, started) => {
    chooseMock.mockResolvedValueOnce(['/home/me/got'])
    const store = await listening()
    await store.download('s1', items)
    expect(chooseMock).toHaveBeenCalledWith(expect.objectContaining({ mode: 'folder' }))
    expect(callsOf('StartDownload')).toEqual(started)
    store.stopListening()
  })

  it('uploads what was picked into the shown folder, each under its own name', async () => {
    chooseMock.mockResolvedValueOnce(['/home/me/notes.txt', '/home/me/todo.md'])
    chooseMock.mockResolvedValueOnce(['/home/me/photos'])
    const store = await listening()
    await store.upload('s1', '/srv/www/')
    expect(chooseMock).toHaveBeenLastCalledWith(expect.objectContaining({ mode: 'open', multiple: true }))
    // The system's chooser picks files or one folder, never both at once.
    await store.upload('s1', '/srv/www', undefined, 'folder')
    expect(chooseMock).toHaveBeenLastCalledWith(expect.objectContaining({ mode: 'folder' }))
    expect(callsOf('StartUpload')).toEqual([
      ['s1', '/home/me/notes.txt', '/srv/www/notes.txt'],
      ['s1', '/home/me/todo.md', '/srv/www/todo.md'],
      ['s1', '/home/me/photos', '/srv/www/photos'],
    ])
    store.stopListening()
  })

  it('starts nothing when the chooser is cancelled, and says why a start fails', async () => {
    chooseMock.mockResolvedValue([])
    const alerts: string[] = []
    dialogAnswers.alert = (m) => void alerts.push(m)
    const store = await listening()
    await store.upload('s1', '/srv')
    await store.download('s1', [{ name: 'a', path: '/a', isDir: false }])
    expect(callsOf('StartUpload')).toEqual([])
    expect(callsOf('StartDownload')).toEqual([])

    callMock.mockImplementation(((method: string) =>
      method === `${T}.StartUpload` ? Promise.reject(new Error('The session has ended.')) : Promise.resolve([])) as never)
    await store.upload('s1', '/srv', ['/home/me/a.txt'])
    expect(alerts).toEqual(['a.txt could not be uploaded: The session has ended.'])
    store.stopListening()
  })
})

describe('a file open in a local program', () => {
  const status = (state: string) =>
    window.__tarnelDispatch?.([['sftp:open-with', JSON.stringify({ id: 'ow-1', remotePath: '/etc/motd', localPath: '/tmp/x/motd', state, error: '' })]])

  it.each([
    ['overwrite', true],
    ['keep', false],
  ])('shows its state and, changed on the server, answers %s as overwrite=%s', async (choice, overwrite) => {
    dialogAnswers.choose = () => ({ choice, checked: false })
    const store = await listening()
    callMock.mockImplementation(((method: string) =>
      Promise.resolve(method.endsWith('.OpenWith') ? 'ow-1' : [])) as never)
    await store.open('s1', '/etc/motd')
    expect(store.openWithFiles.map((f) => f.state)).toEqual(['opening'])
    status('watching')
    status('conflict')
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith('internal/sftp.TransferService.AnswerOpenWithConflict', 'ow-1', overwrite)
    expect(store.openWithFiles.map((f) => f.state)).toEqual(['conflict'])
    await store.stopWatching('ow-1')
    expect(callMock).toHaveBeenCalledWith('internal/sftp.TransferService.StopOpenWith', 'ow-1')
    expect(store.openWithFiles).toEqual([])
    status('closed')
    await flushPromises()
    expect(store.openWithFiles).toEqual([])
    store.stopListening()
  })
})
