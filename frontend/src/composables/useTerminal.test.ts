// The terminal composable over a real xterm.js (it runs in happy-dom); only
// the bridge and the clipboard are stood in for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import type { Terminal } from '@xterm/xterm'

type Handler = (event: unknown) => void
const bridge = vi.hoisted(() => ({
  handlers: new Map<string, Set<(event: unknown) => void>>(),
  call: vi.fn<(...args: unknown[]) => Promise<unknown>>(async () => ({})),
  openURL: vi.fn(async () => {}),
}))

vi.mock('../bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../bridge')>()
  return {
    eventText: real.eventText,
    call: bridge.call,
    openURL: bridge.openURL,
    on: (name: string, fn: Handler) => {
      let set = bridge.handlers.get(name)
      if (!set) bridge.handlers.set(name, (set = new Set()))
      set.add(fn)
      return () => set.delete(fn)
    },
  }
})

import { createPinia, setActivePinia } from 'pinia'
import { encodeBase64 } from '../lib/base64'
import { useDialogStore } from '../stores/dialog'
import { closedNotice, exposeTerminals, useTerminal } from './useTerminal'

const SSH = 'internal/ssh.SSHService'
const APP = 'internal/app.TarnelApp'

/** Hands an event value to the page's subscribers, as the bridge would. */
function fire(name: string, value: unknown): void {
  for (const fn of [...(bridge.handlers.get(name) ?? [])]) fn(value)
}
const b64 = (bytes: number[] | string) => encodeBase64(typeof bytes === 'string' ? bytes : new Uint8Array(bytes))
const output = (id: string, bytes: number[] | string) => fire(`ssh:data:${id}`, { name: `ssh:data:${id}`, data: b64(bytes) })
const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()))
const parsed = (t: Terminal) => new Promise<void>((r) => t.write('', r))
const line = (t: Terminal, y: number) => t.buffer.active.getLine(y)?.translateToString(true) ?? ''
const screen = (t: Terminal) => Array.from({ length: t.buffer.active.length }, (_, y) => line(t, y)).join('\n')
const calls = (method: string) => bridge.call.mock.calls.filter((c) => c[0] === `${SSH}.${method}`).map((c) => c.slice(1))
/** The view's attach and detach calls in order, as [method, session id]. */
const attachments = () =>
  bridge.call.mock.calls
    .filter((c) => c[0] === `${APP}.AttachView` || c[0] === `${APP}.DetachView`)
    .map((c) => [String(c[0]).slice(APP.length + 1), c[1]])

let clipboard: { readText: ReturnType<typeof vi.fn>; writeText: ReturnType<typeof vi.fn> }
let open: Array<ReturnType<typeof useTerminal>> = []

function start(id: string | ReturnType<typeof ref<string>> = 's1', options = {}) {
  const t = useTerminal(id as never, options)
  const el = document.createElement('div')
  document.body.appendChild(el)
  t.mount(el)
  open.push(t)
  return t
}

beforeEach(() => {
  setActivePinia(createPinia())
  bridge.handlers.clear()
  bridge.call.mockClear()
  clipboard = { readText: vi.fn(async () => ''), writeText: vi.fn(async () => {}) }
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true })
})

afterEach(() => {
  for (const t of open) t.destroy()
  open = []
  document.body.innerHTML = ''
})

describe('useTerminal output', () => {
  it('joins a euro sign whose bytes arrive in two events', async () => {
    const { terminal } = start()
    const write = vi.spyOn(terminal, 'write')
    output('s1', [0xe2, 0x82])
    output('s1', [0xac])
    await nextFrame()
    await parsed(terminal)
    expect(write.mock.calls[0][0]).toBe('€')
    expect(line(terminal, 0)).toBe('€')
  })

  it('writes ten events of one frame in one write', async () => {
    const { terminal } = start()
    const write = vi.spyOn(terminal, 'write')
    for (let i = 0; i < 10; i++) output('s1', String(i))
    await nextFrame()
    expect(write).toHaveBeenCalledTimes(1)
    expect(write.mock.calls[0][0]).toBe('0123456789')
  })

  it('writes the first output of a frame at once and anything later in that frame at the next', async () => {
    const { terminal } = start()
    const write = vi.spyOn(terminal, 'write')
    await nextFrame()
    output('s1', 'echo')
    await Promise.resolve()
    expect(write.mock.calls.map((c) => c[0])).toEqual(['echo'])
    output('s1', 'more')
    output('s1', '!')
    await Promise.resolve()
    expect(write).toHaveBeenCalledTimes(1)
    await nextFrame()
    expect(write.mock.calls.map((c) => c[0])).toEqual(['echo', 'more!'])
  })

  it('returns to column 0 on a bare line feed', async () => {
    const { terminal } = start()
    output('s1', 'a\nb')
    await nextFrame()
    await parsed(terminal)
    expect([line(terminal, 0), line(terminal, 1)]).toEqual(['a', 'b'])
  })

  it.each([
    ['a bare text', b64('ok'), 'ok', false],
    ['a data text', { data: b64('ok') }, 'ok', false],
    ['a data list', { data: [b64('ok'), 'ignored'] }, 'ok', false],
    ['an empty data list', { data: [] }, '', false],
    ['a number as data', { data: 5 }, '', true],
    ['no data at all', { other: 'x' }, '', true],
    ['text that is not Base64', { data: 'not base64!' }, 'not base64!', false],
  ])('takes the text of %s', async (_name, value, shown, logged) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { terminal } = start()
    fire('ssh:data:s1', value)
    await nextFrame()
    await parsed(terminal)
    expect(line(terminal, 0)).toBe(shown)
    expect(warn.mock.calls.some((c) => c[0] === 'ssh:data unexpected shape:')).toBe(logged)
    if (logged) expect(String(warn.mock.calls[0][1]).length).toBeLessThanOrEqual(200)
    warn.mockRestore()
  })

  it('acknowledges the bytes of a frame once, after xterm has parsed them', async () => {
    const { terminal } = start()
    const callbacks: Array<() => void> = []
    vi.spyOn(terminal, 'write').mockImplementation((_data, cb) => void (cb && callbacks.push(cb)))
    output('s1', 'x'.repeat(1000))
    output('s1', [0xe2, 0x82]) // half a character counts too: the back end sent it
    output('s1', [0xac, 0x0a])
    await nextFrame()
    expect(callbacks).toHaveLength(1)
    expect(calls('AckOutput')).toEqual([])
    callbacks[0]()
    expect(calls('AckOutput')).toEqual([['s1', 1004]])
  })

  it('attaches once it listens, detaches when destroyed and lists the emulator while it lives', () => {
    let listening: string[] = []
    bridge.call.mockImplementation(async (method) => {
      if (method === `${APP}.AttachView`) listening = [...bridge.handlers].filter(([, set]) => set.size > 0).map(([name]) => name)
      return {}
    })
    const { terminal, destroy } = start('s9')
    expect(attachments()).toEqual([['AttachView', 's9']])
    // What the back end held comes as soon as it is told: both handlers must be there first.
    expect(listening.sort()).toEqual(['ssh:closed:s9', 'ssh:data:s9'])
    // A page script finds no emulator to read unless tests drive the page.
    expect(window.__tarnelTerminals).toBeUndefined()
    exposeTerminals()
    expect(window.__tarnelTerminals?.get('s9')).toBe(terminal)
    destroy()
    expect(attachments()).toEqual([['AttachView', 's9'], ['DetachView', 's9']])
    expect(window.__tarnelTerminals?.has('s9')).toBe(false)
    expect(bridge.handlers.get('ssh:data:s9')?.size ?? 0).toBe(0)
    bridge.call.mockImplementation(async () => ({}))
  })

  it('writes what is still pending when destroyed', () => {
    const { terminal, destroy } = start()
    const write = vi.spyOn(terminal, 'write')
    output('s1', 'last')
    destroy()
    expect(write).toHaveBeenCalledWith('last')
  })
})

describe('useTerminal input', () => {
  it('sends typed data and size changes to its session', () => {
    const { terminal } = start()
    terminal.input('ls\r')
    terminal.resize(100, 30)
    expect(calls('Write')).toEqual([['s1', 'ls\r']])
    expect(calls('Resize').at(-1)).toEqual(['s1', 100, 30])
  })

  it.each([
    ['plain text', 'echo hi', false, 'echo hi'],
    ['lines, as the emulator pastes them', 'a\nb', false, 'a\rb'],
    ['bracketed, when the shell asked for it', 'a\nb', true, '\x1b[200~a\rb\x1b[201~'],
    ['nothing when the clipboard is empty', '', false, null],
  ])('pastes on right click: %s', async (_name, text, bracketed, sent) => {
    const { terminal } = start()
    if (bracketed) {
      terminal.write('\x1b[?2004h')
      await parsed(terminal)
    }
    vi.spyOn(useDialogStore(), 'confirm').mockResolvedValue(true)
    clipboard.readText.mockResolvedValue(text)
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    const outer = vi.fn()
    document.body.addEventListener('contextmenu', outer)
    terminal.element!.dispatchEvent(event)
    await new Promise((r) => setTimeout(r, 0))
    document.body.removeEventListener('contextmenu', outer)
    expect(event.defaultPrevented).toBe(true)
    expect(outer).not.toHaveBeenCalled()
    expect(calls('Write')).toEqual(sent === null ? [] : [['s1', sent]])
  })

  /** A paste from the keyboard or the browser's menu, as the text area receives it. */
  function pasteEvent(terminal: Terminal, text: string): ClipboardEvent {
    const clipboardData = new DataTransfer()
    clipboardData.setData('text/plain', text)
    const event = new ClipboardEvent('paste', { clipboardData, bubbles: true, cancelable: true })
    terminal.textarea!.dispatchEvent(event)
    return event
  }
  const settled = () => new Promise((r) => setTimeout(r, 0))

  it.each([
    ['an ESC sequence is stripped', 'echo x\x1b[201~y\x07z', false, 'echo x[201~yz'],
    ['a stripped ESC cannot end bracketed paste early', 'x\x1b[201~rm -rf ~\n', true, '\x1b[200~x[201~rm -rf ~\r\x1b[201~'],
    ['only controls: nothing is sent', '\x1b\x03', false, null],
  ])('takes a keyboard paste itself, before xterm: %s', async (_name, text, bracketed, sent) => {
    const { terminal } = start()
    if (bracketed) {
      terminal.write('\x1b[?2004h')
      await parsed(terminal)
    }
    const outer = vi.fn()
    document.addEventListener('paste', outer)
    const event = pasteEvent(terminal, text)
    await settled()
    document.removeEventListener('paste', outer)
    expect(event.defaultPrevented).toBe(true)
    expect(outer).not.toHaveBeenCalled()
    // Once: xterm's own handler did not send the raw text as well.
    expect(calls('Write')).toEqual(sent === null ? [] : [['s1', sent]])
  })

  it.each([
    ['several lines: asked, and pasted on yes', 'true', false, true, true, 'one\rtwo\rthree\r'],
    ['several lines: asked, and nothing on no', 'true', false, false, true, null],
    ['the shell takes bracketed paste: not asked', 'true', true, false, false, '\x1b[200~one\rtwo\rthree\r\x1b[201~'],
    ['the setting is off: not asked', 'false', false, false, false, 'one\rtwo\rthree\r'],
    ['the setting cannot be read: asked', null, false, true, true, 'one\rtwo\rthree\r'],
  ])('%s', async (_name, setting, bracketed, answer, asked, sent) => {
    bridge.call.mockImplementation(async (method, key, fallback) => {
      if (method !== 'internal/settings.SettingsService.GetDefault') return {}
      if (setting === null) throw new Error('database is locked')
      return key === 'confirm_multiline_paste' ? setting : fallback
    })
    const confirm = vi.spyOn(useDialogStore(), 'confirm').mockResolvedValue(answer)
    const { terminal } = start()
    if (bracketed) {
      terminal.write('\x1b[?2004h')
      await parsed(terminal)
    }
    const focus = vi.spyOn(terminal, 'focus')
    pasteEvent(terminal, 'one\ntwo\nthree\n')
    await settled()
    bridge.call.mockImplementation(async () => ({}))
    expect(confirm.mock.calls).toEqual(
      asked
        ? [['Paste 3 lines into the terminal? The shell may run each line as a command as soon as it arrives.', { confirmLabel: 'Paste' }]]
        : [],
    )
    // The terminal has the keyboard back after the question.
    expect(focus).toHaveBeenCalledTimes(asked ? 1 : 0)
    expect(calls('Write')).toEqual(sent === null ? [] : [['s1', sent]])
  })

  it('asks about the lines of a right-click paste too, and reads the setting only then', async () => {
    const confirm = vi.spyOn(useDialogStore(), 'confirm').mockResolvedValue(false)
    const { terminal } = start()
    clipboard.readText.mockResolvedValue('echo one')
    terminal.element!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))
    await settled()
    expect(bridge.call.mock.calls.some((c) => String(c[0]).startsWith('internal/settings.'))).toBe(false)
    clipboard.readText.mockResolvedValue('echo one\necho two')
    terminal.element!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))
    await settled()
    expect(confirm).toHaveBeenCalledTimes(1)
    expect(calls('Write')).toEqual([['s1', 'echo one']])
  })

  it('sends nothing when the session ended while the question was open', async () => {
    let answer: (yes: boolean) => void = () => {}
    vi.spyOn(useDialogStore(), 'confirm').mockImplementation(() => new Promise((r) => (answer = r)))
    const { terminal } = start()
    pasteEvent(terminal, 'a\nb')
    await settled()
    fire('ssh:closed:s1', 'the remote shell exited')
    answer(true)
    await settled()
    expect(calls('Write')).toEqual([])
  })

  it('copies a selection to the clipboard without a key press', async () => {
    const { terminal } = start()
    output('s1', 'hello world')
    await nextFrame()
    await parsed(terminal)
    terminal.select(0, 0, 5)
    expect(clipboard.writeText).toHaveBeenCalledWith('hello')
  })
})

describe('useTerminal session changes', () => {
  it('follows a new session id and keeps the scrollback', async () => {
    const id = ref('old')
    const { terminal } = start(id)
    output('old', 'before\n')
    await nextFrame()
    bridge.call.mockClear()

    id.value = 'new'
    await nextTick()
    output('old', 'stale\n')
    output('new', 'after\n')
    await nextFrame()
    await parsed(terminal)
    expect(screen(terminal)).toContain('before\nafter')
    expect(screen(terminal)).not.toContain('stale')
    expect(attachments()).toEqual([['DetachView', 'old'], ['AttachView', 'new']])
    expect(calls('Resize')).toEqual([['new', terminal.cols, terminal.rows]])
    expect(window.__tarnelTerminals?.get('new')).toBe(terminal)
    expect(window.__tarnelTerminals?.has('old')).toBe(false)
    terminal.input('x')
    expect(calls('Write')).toEqual([['new', 'x']])
  })

  it('says when the session ended and reconnects on Enter only, once', async () => {
    let finish = () => {}
    const onReconnect = vi.fn(() => new Promise<void>((r) => (finish = r)))
    const id = ref('s1')
    const { terminal } = start(id, { onReconnect })
    output('s1', 'bye\n')
    fire('ssh:closed:s1', { name: 'ssh:closed:s1', data: 'the remote shell exited' })
    await nextFrame()
    await parsed(terminal)
    expect(screen(terminal)).toContain('[Session closed: the remote shell exited. Press Enter to reconnect]')

    bridge.call.mockClear()
    terminal.input('ls')
    terminal.input('\x03')
    terminal.resize(90, 20)
    expect(onReconnect).not.toHaveBeenCalled()
    terminal.input('\r')
    terminal.input('\r')
    expect(onReconnect).toHaveBeenCalledTimes(1)
    expect(onReconnect).toHaveBeenCalledWith('s1')
    expect(calls('Write')).toEqual([])
    expect(calls('Resize')).toEqual([])

    id.value = 's2'
    finish()
    await nextTick()
    terminal.input('pwd\r')
    expect(calls('Write')).toEqual([['s2', 'pwd\r']])
  })

  it('reports the end to its owner and shows an end the owner already knew', async () => {
    const onEnded = vi.fn()
    const first = start('s1', { onEnded })
    fire('ssh:closed:s1', 'the remote shell exited')
    expect(onEnded).toHaveBeenCalledWith('s1', 'the remote shell exited')

    // A view built later hears nothing from the back end: the owner tells it.
    first.destroy()
    const onReconnect = vi.fn()
    const endReason = vi.fn((id: string) => (id === 's1' ? 'the remote shell exited' : null))
    const { terminal } = start('s1', { onReconnect, endReason })
    await nextFrame()
    await parsed(terminal)
    expect(screen(terminal)).toContain('[Session closed: the remote shell exited. Press Enter to reconnect]')
    terminal.input('\r')
    expect(onReconnect).toHaveBeenCalledWith('s1')
    expect(calls('Write')).toEqual([])
  })

  it('lets Enter try again after a reconnect that failed', async () => {
    const onReconnect = vi.fn().mockRejectedValueOnce(new Error('Connection cancelled')).mockResolvedValue(undefined)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { terminal } = start('s1', { onReconnect })
    fire('ssh:closed:s1', 'the connection was lost: Socket error: disconnected')
    terminal.input('\r')
    await new Promise((r) => setTimeout(r, 0))
    terminal.input('\r')
    expect(onReconnect).toHaveBeenCalledTimes(2)
    await nextFrame()
    await parsed(terminal)
    expect(screen(terminal)).toContain('reconnect failed: Connection cancelled')
    vi.mocked(console.error).mockRestore()
  })

  it.each([
    ['the remote shell exited', '[Session closed: the remote shell exited. Press Enter to reconnect]'],
    ['', '[Session closed. Press Enter to reconnect]'],
    ['lost: \x1b[31mred\x07.', '[Session closed: lost: [31mred. Press Enter to reconnect]'],
  ])('words the end of %j plainly', (reason, text) => {
    expect(closedNotice(reason)).toBe(`\r\n\x1b[2m${text}\x1b[22m\r\n`)
  })
})
