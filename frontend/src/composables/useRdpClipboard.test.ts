// The clipboard of an RDP view over a stand-in bridge, in both directions.
import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { APP, callMock, dispatch, inputCalls, useStandIns, view } from './rdpTestView'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const clipboard = useStandIns()

describe('clipboard', () => {
  it.each([
    ['with sync on, server text reaches the local clipboard', true, ['copied remotely']],
    ['with sync off, nothing is written', false, []],
  ])('%s', async (_, sync, written) => {
    const rdp = view('s4')
    if (sync) rdp.toggleClipboardSync()
    dispatch('rdp:clipboard:s4', ['copied remotely'])
    dispatch('rdp:clipboard:other', 'not ours')
    await flushPromises()
    expect(clipboard.writeText.mock.calls.map(([t]) => t)).toEqual(written)
    rdp.unmount()
  })

  it('tells the back end each time sync is switched and when the tab reconnects, so it reads the server only while on', async () => {
    const rdp = view('s7')
    rdp.toggleClipboardSync()
    rdp.toggleClipboardSync()
    rdp.toggleClipboardSync()
    // The tab reconnected: its new session is synced too.
    rdp.id.value = 's8'
    await flushPromises()
    const switches = callMock.mock.calls.filter(([m]) => m === `${APP}.RDPSetClipboardSync`)
    expect(switches).toEqual([
      [`${APP}.RDPSetClipboardSync`, 's7', true],
      [`${APP}.RDPSetClipboardSync`, 's7', false],
      [`${APP}.RDPSetClipboardSync`, 's7', true],
      [`${APP}.RDPSetClipboardSync`, 's8', true],
    ])
    rdp.unmount()
  })

  it('writes server text refused for want of a user gesture at the next gesture, newest first', async () => {
    const rdp = view('s6')
    rdp.toggleClipboardSync()
    clipboard.writeText.mockRejectedValue(new DOMException('no gesture', 'NotAllowedError'))
    dispatch('rdp:clipboard:s6', 'first')
    dispatch('rdp:clipboard:s6', 'second')
    await flushPromises()
    clipboard.writeText.mockClear()
    clipboard.writeText.mockResolvedValue(undefined)

    rdp.flushClipboard()
    await flushPromises()
    rdp.flushClipboard()
    expect(clipboard.writeText.mock.calls).toEqual([['second']])
    rdp.unmount()
  })

  it('sends local text with sync on, once, and never echoes server text back', async () => {
    const rdp = view('s5')
    await rdp.pushLocalClipboard()
    expect(inputCalls()).toEqual([])

    rdp.toggleClipboardSync()
    await rdp.pushLocalClipboard()
    await rdp.pushLocalClipboard()
    expect(inputCalls()).toEqual([[`${APP}.RDPSendClipboard`, 's5', 'local text']])

    dispatch('rdp:clipboard:s5', 'from server')
    clipboard.readText.mockResolvedValue('from server')
    await rdp.pushLocalClipboard()
    expect(inputCalls()).toHaveLength(1)

    await rdp.pushLocalClipboard('pasted text')
    expect(inputCalls()[1]).toEqual([`${APP}.RDPSendClipboard`, 's5', 'pasted text'])
    rdp.unmount()
  })

  it('ignores a clipboard the engine will not read', async () => {
    const rdp = view()
    rdp.toggleClipboardSync()
    clipboard.readText.mockRejectedValue(new DOMException('denied', 'NotAllowedError'))
    await rdp.pushLocalClipboard()
    expect(inputCalls()).toEqual([])
  })

  it('sends the local text before a Ctrl+V and keeps later input behind it', async () => {
    let give: (text: string) => void = () => {}
    clipboard.readText.mockImplementation(() => new Promise((resolve) => (give = resolve)))
    const rdp = view()
    rdp.toggleClipboardSync()
    const ev = (code: string, ctrlKey = true) => new KeyboardEvent('keydown', { code, ctrlKey, cancelable: true })

    rdp.handleKey(ev('ControlLeft', false), true)
    rdp.handleKey(ev('KeyV'), true)
    rdp.handleKey(ev('KeyV'), false)
    rdp.sendMouse(5, 5, 0x0800)
    await flushPromises()
    expect(inputCalls()).toEqual([[`${APP}.RDPSendKey`, 's1', 0x1d, true]])

    give('to paste')
    await flushPromises()
    expect(inputCalls()).toEqual([
      [`${APP}.RDPSendKey`, 's1', 0x1d, true],
      [`${APP}.RDPSendClipboard`, 's1', 'to paste'],
      [`${APP}.RDPSendKey`, 's1', 0x2f, true],
      [`${APP}.RDPSendKey`, 's1', 0x2f, false],
      [`${APP}.RDPSendMouse`, 's1', 5, 5, 0x0800],
    ])
  })
})

describe('clipboard lifetime', () => {
  it('stops writing server text once the view is gone', async () => {
    const rdp = view('s4')
    rdp.toggleClipboardSync()
    rdp.unmount()
    dispatch('rdp:clipboard:s4', 'late copy')
    await flushPromises()
    expect(clipboard.writeText).not.toHaveBeenCalled()
  })

  it('ends a local read under way, and its timer, when the view goes', async () => {
    vi.useFakeTimers()
    try {
      clipboard.readText.mockImplementation(() => new Promise(() => {}))
      const rdp = view('s4')
      rdp.toggleClipboardSync()
      const pushed = rdp.pushLocalClipboard()
      expect(vi.getTimerCount()).toBe(1)
      rdp.unmount()
      await pushed
      expect(vi.getTimerCount()).toBe(0)
      expect(inputCalls()).toEqual([])
    } finally {
      vi.useRealTimers()
    }
  })
})
