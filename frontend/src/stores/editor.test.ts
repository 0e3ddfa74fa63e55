import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { call, chooseFiles } from '../bridge'
import { answerDialogs, dialogAnswers } from './dialogAnswers'
import { useEditorStore } from './editor'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
  chooseFiles: vi.fn(),
}))

const callMock = vi.mocked(call)
const SFTP = 'internal/sftp.SFTPService'
const READ = { text: 'port = 80\n', size: 10, modTime: '2024-03-05T14:07:09Z' }

type Reply = (args: unknown[]) => unknown
let replies: Record<string, Reply>
let asked: string[]

beforeEach(() => {
  setActivePinia(createPinia())
  answerDialogs()
  asked = []
  dialogAnswers.confirm = (m) => (asked.push(m), false)
  dialogAnswers.alert = (m) => void asked.push(m)
  dialogAnswers.choose = () => null
  replies = {
    ReadTextFile: () => READ,
    WriteTextFile: () => ({ size: 11, modTime: '2024-03-05T15:00:00Z' }),
    List: () => [],
  }
  callMock.mockReset()
  vi.mocked(chooseFiles).mockReset()
  callMock.mockImplementation(((method: string, ...args: unknown[]) => {
    const reply = replies[method.slice(method.lastIndexOf('.') + 1)]
    if (!reply) return Promise.resolve('transfer-1')
    try {
      return Promise.resolve(reply(args))
    } catch (err) {
      return Promise.reject(err)
    }
  }) as never)
})

const writes = () => callMock.mock.calls.filter(([m]) => m === `${SFTP}.WriteTextFile`).map(([, ...args]) => args)

async function editing() {
  const editor = useEditorStore()
  expect(await editor.open('s1', '/etc/app.conf')).toBe(true)
  editor.text = 'port = 8080\n'
  return editor
}

describe('saving', () => {
  it('saves over the copy it read, then counts the saved text as unmodified', async () => {
    const editor = await editing()
    expect(editor.modified).toBe(true)
    expect(await editor.save()).toBe(true)
    expect(writes()).toEqual([['s1', '/etc/app.conf', 'port = 8080\n', READ.modTime, READ.size]])
    expect(editor.modified).toBe(false)
    // The next save expects what this one left on the server.
    editor.text = 'port = 9090\n'
    await editor.save()
    expect(writes()[1]).toEqual(['s1', '/etc/app.conf', 'port = 9090\n', '2024-03-05T15:00:00Z', 11])
  })

  it.each([
    ['overwrites unconditionally once the user agrees', true],
    ['keeps the changes unsaved when the user declines', false],
  ])('asks when the file changed on the server, and %s', async (_, agree) => {
    let first = true
    replies.WriteTextFile = () => {
      if (first) {
        first = false
        throw new Error('CHANGED_ON_SERVER: /etc/app.conf was changed on the server after you opened it.')
      }
      return { size: 12, modTime: '2024-03-06T09:00:00Z' }
    }
    dialogAnswers.confirm = (m) => (asked.push(m), agree)
    const editor = await editing()
    expect(await editor.save()).toBe(agree)
    expect(asked).toEqual(['/etc/app.conf was changed on the server after you opened it.'])
    const expected: unknown[][] = [['s1', '/etc/app.conf', 'port = 8080\n', READ.modTime, READ.size]]
    if (agree) expected.push(['s1', '/etc/app.conf', 'port = 8080\n', null, null])
    expect(writes()).toEqual(expected)
    expect(editor.modified).toBe(!agree)
  })

  it('says why any other save failure happened and keeps the changes', async () => {
    replies.WriteTextFile = () => {
      throw new Error('permission denied')
    }
    const editor = await editing()
    expect(await editor.save()).toBe(false)
    expect(asked).toEqual(['app.conf could not be saved: permission denied'])
    expect(editor.modified).toBe(true)
  })
})

describe('opening and closing', () => {
  it('refuses a file that is not UTF-8 with its sentence and downloads it when asked', async () => {
    replies.ReadTextFile = () => {
      throw new Error('/srv/logo.png is not UTF-8 text; the editor would change its bytes. Download it instead.')
    }
    dialogAnswers.confirm = (m) => (asked.push(m), true)
    vi.mocked(chooseFiles).mockResolvedValueOnce(['/home/me/logo.png'])
    const editor = useEditorStore()
    expect(await editor.open('s1', '/srv/logo.png')).toBe(false)
    expect(asked).toEqual(['/srv/logo.png is not UTF-8 text; the editor would change its bytes. Download it instead.'])
    expect(editor.file).toBeNull()
    expect(chooseFiles).toHaveBeenCalledWith(expect.objectContaining({ mode: 'save', suggestedName: 'logo.png' }))
    expect(callMock).toHaveBeenCalledWith('internal/sftp.TransferService.StartDownload', 's1', '/srv/logo.png', '/home/me/logo.png')
  })

  it.each([
    ['cancel', false, '/etc/app.conf', 0],
    [null, false, '/etc/app.conf', 0],
    ['discard', true, '/etc/other.conf', 0],
    ['save', true, '/etc/other.conf', 1],
  ])('asks before another file replaces unsaved changes: %s', async (choice, opened, shown, saves) => {
    const editor = await editing()
    const questions: string[] = []
    dialogAnswers.choose = (r) => (questions.push(r.message), choice === null ? null : { choice, checked: false })
    expect(await editor.open('s1', '/etc/other.conf')).toBe(opened)
    expect(questions).toEqual(['app.conf has unsaved changes. Save them before opening other.conf?'])
    expect(editor.file?.path).toBe(shown)
    expect(writes()).toHaveLength(saves)
  })

  it('closes at once without changes, and asks first with them', async () => {
    const editor = await editing()
    dialogAnswers.choose = () => ({ choice: 'cancel', checked: false })
    expect(await editor.close()).toBe(false)
    expect(editor.file).not.toBeNull()
    dialogAnswers.choose = () => ({ choice: 'discard', checked: false })
    expect(await editor.close()).toBe(true)
    expect(editor.file).toBeNull()
    expect(editor.modified).toBe(false)

    const again = useEditorStore()
    await again.open('s1', '/etc/app.conf')
    dialogAnswers.choose = () => {
      throw new Error('nothing to ask')
    }
    expect(await again.close()).toBe(true)
  })
})
