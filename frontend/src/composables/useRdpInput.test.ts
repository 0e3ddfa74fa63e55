// Input and clipboard of an RDP view over a stand-in bridge: what goes to
// the session, in what order, and what is let go when.
import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { APP, callMock, dispatch, inputCalls, useStandIns, view } from './rdpTestView'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

useStandIns()

describe('keyboard', () => {
  const key = (code: string, init: KeyboardEventInit = {}) =>
    new KeyboardEvent('keydown', { code, cancelable: true, bubbles: true, ...init })
  const sent = (code: number) => [[`${APP}.RDPSendKey`, 's1', code, true], [`${APP}.RDPSendKey`, 's1', code, false]]
  const ctrlShiftK = { key: 'K', ctrlKey: true, shiftKey: true }

  // The focused desktop takes every key; the program keeps its own shortcuts
  // unless system keys are captured too.
  it.each([
    ['KeyA', false, 'KeyA', {}, sent(0x1e), true],
    ['KeyA, system keys captured', true, 'KeyA', {}, sent(0x1e), true],
    ['MetaLeft', false, 'MetaLeft', {}, sent(0xe05b), true],
    ['Ctrl+W (the remote\'s, not the program\'s)', false, 'KeyW', { key: 'w', ctrlKey: true }, sent(0x11), true],
    ['Ctrl+Shift+K stays with the program', false, 'KeyK', ctrlShiftK, [], false],
    ['Ctrl+Tab stays with the program', false, 'Tab', { key: 'Tab', ctrlKey: true }, [], false],
    ['Ctrl+Shift+K, system keys captured', true, 'KeyK', ctrlShiftK, sent(0x25), true],
    ['a key not in the table', false, 'Lang1', {}, [], true],
  ])('%s', (_, capture, code, init, calls, prevented) => {
    const rdp = view()
    if (capture) rdp.toggleKeyboardGrab()
    const down = key(code, init)
    const up = key(code, init)
    rdp.handleKey(down, true)
    rdp.handleKey(up, false)
    expect(down.defaultPrevented).toBe(prevented)
    expect(up.defaultPrevented).toBe(prevented)
    expect(inputCalls()).toEqual(calls)
  })

  it('keeps captured keys from the window\'s own shortcuts', () => {
    const rdp = view()
    const seen = vi.fn()
    document.addEventListener('keydown', seen)
    const canvas = document.createElement('canvas')
    document.body.appendChild(canvas)
    canvas.addEventListener('keydown', (e) => rdp.handleKey(e, true))
    try {
      canvas.dispatchEvent(key('KeyK', ctrlShiftK))
      expect(seen).toHaveBeenCalledTimes(1)
      rdp.toggleKeyboardGrab()
      canvas.dispatchEvent(key('KeyK', ctrlShiftK))
      expect(seen).toHaveBeenCalledTimes(1)
    } finally {
      document.removeEventListener('keydown', seen)
      canvas.remove()
    }
  })

  it('sends repeated presses for key repeat', () => {
    const rdp = view()
    for (let i = 0; i < 3; i++) rdp.handleKey(key('KeyJ', { repeat: i > 0 }), true)
    expect(inputCalls()).toHaveLength(3)
  })

  it('lets go of held keys once each', () => {
    const rdp = view()
    rdp.handleKey(key('ControlLeft'), true)
    rdp.handleKey(key('ShiftLeft'), true)
    rdp.handleKey(key('ShiftLeft'), false)
    callMock.mockClear()
    rdp.releaseHeldKeys()
    rdp.releaseHeldKeys()
    expect(inputCalls()).toEqual([[`${APP}.RDPSendKey`, 's1', 0x1d, false]])
  })
})

describe('held keys', () => {
  const key = (code: string) => new KeyboardEvent('keydown', { code, cancelable: true })

  it.each([
    ['the view moves to a new session', (v: ReturnType<typeof view>) => void (v.id.value = 's2')],
    ['the view goes', (v: ReturnType<typeof view>) => v.unmount()],
  ])('are let go on the old session when %s', (_, act) => {
    const v = view('s1')
    v.handleKey(key('ShiftLeft'), true)
    callMock.mockClear()
    act(v)
    expect(inputCalls()).toEqual([[`${APP}.RDPSendKey`, 's1', 0x2a, false]])
    v.unmount()
  })

  it('are forgotten, not sent, when the session ends', () => {
    const v = view('s1')
    v.handleKey(key('ShiftLeft'), true)
    dispatch('rdp:closed:s1', 'logged off')
    callMock.mockClear()
    v.releaseHeldKeys()
    expect(inputCalls()).toEqual([])
    v.unmount()
  })

  it('and input go to the session the view shows now', async () => {
    const v = view('s1')
    v.id.value = 's2'
    v.sendMouse(1, 2, 0x0800)
    await flushPromises()
    expect(inputCalls()).toEqual([[`${APP}.RDPSendMouse`, 's2', 1, 2, 0x0800]])
    v.unmount()
  })
})
