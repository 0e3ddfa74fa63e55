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
  const key = (code: string, init: KeyboardEventInit = {}) => new KeyboardEvent('keydown', { code, cancelable: true, ...init })

  it.each([
    ['capture off: KeyA', false, 'KeyA', []],
    ['capture on: KeyA', true, 'KeyA', [[`${APP}.RDPSendKey`, 's1', 0x1e, true], [`${APP}.RDPSendKey`, 's1', 0x1e, false]]],
    ['capture on: MetaLeft', true, 'MetaLeft', [[`${APP}.RDPSendKey`, 's1', 0xe05b, true], [`${APP}.RDPSendKey`, 's1', 0xe05b, false]]],
    ['capture on: a key not in the table', true, 'Lang1', []],
  ])('%s', (_, grabbed, code, calls) => {
    const rdp = view()
    if (grabbed) rdp.toggleKeyboardGrab()
    const down = key(code)
    const up = key(code)
    rdp.handleKey(down, true)
    rdp.handleKey(up, false)
    expect(down.defaultPrevented && up.defaultPrevented).toBe(true)
    expect(inputCalls()).toEqual(calls)
  })

  it('sends repeated presses for key repeat', () => {
    const rdp = view()
    rdp.toggleKeyboardGrab()
    for (let i = 0; i < 3; i++) rdp.handleKey(key('KeyJ', { repeat: i > 0 }), true)
    expect(inputCalls()).toHaveLength(3)
  })

  it('lets go of held keys when capture is switched off, once each', () => {
    const rdp = view()
    rdp.toggleKeyboardGrab()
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
    v.toggleKeyboardGrab()
    v.handleKey(key('ShiftLeft'), true)
    callMock.mockClear()
    act(v)
    expect(inputCalls()).toEqual([[`${APP}.RDPSendKey`, 's1', 0x2a, false]])
    v.unmount()
  })

  it('are forgotten, not sent, when the session ends', () => {
    const v = view('s1')
    v.toggleKeyboardGrab()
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
