// The view around the terminal composable: theme, size for the status bar,
// focus when shown, and the store's reconnect when there is one.
import { expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call, on } from '../bridge'
import { useSessionStore } from '../stores/session'
import { exposeTerminals } from '../composables/useTerminal'
import TerminalView from './TerminalView.vue'

exposeTerminals()

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(async () => ({})),
  on: vi.fn(() => () => {}),
}))

function setup(props = { sessionId: 's1', isActive: false }) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const store = useSessionStore()
  const wrapper = mount(TerminalView, { props, global: { plugins: [pinia] }, attachTo: document.body })
  const terminal = window.__tarnelTerminals!.get(props.sessionId)!
  return { store, wrapper, terminal }
}

it('recolours the terminal when a theme is chosen, keeping the cursor accent default', async () => {
  const { store, wrapper, terminal } = setup()
  store.activeTheme = { name: 'Test', background: '#101010', foreground: '#fafafa', cursor: '#ff0000', red: '#aa0000' }
  await flushPromises()
  expect(terminal.options.theme).toEqual({ background: '#101010', foreground: '#fafafa', cursor: '#ff0000', red: '#aa0000' })
  wrapper.unmount()
})

it('stores its size for the status bar, under the current session id', async () => {
  const { store, wrapper, terminal } = setup()
  terminal.resize(101, 33)
  expect(store.terminalDimensions.s1).toEqual({ cols: 101, rows: 33 })
  await wrapper.setProps({ sessionId: 's2' })
  expect(store.terminalDimensions.s2).toEqual({ cols: 101, rows: 33 })
  expect(vi.mocked(on)).toHaveBeenCalledWith('ssh:data:s2', expect.any(Function))
  wrapper.unmount()
  expect(window.__tarnelTerminals!.has('s2')).toBe(false)
})

it('is fitted and focused when its tab becomes active', async () => {
  vi.useFakeTimers()
  const { wrapper, terminal } = setup()
  const focus = vi.spyOn(terminal, 'focus')
  await wrapper.setProps({ isActive: true })
  expect(focus).not.toHaveBeenCalled()
  vi.runAllTimers()
  expect(focus).toHaveBeenCalled()
  vi.useRealTimers()
  wrapper.unmount()
})

it("asks the store to reconnect on Enter after the session ended, when the store can", async () => {
  let closed: (value: unknown) => void = () => {}
  vi.mocked(on).mockImplementation((name: string, fn: (value: never) => void) => {
    if (name === 'ssh:closed:s1') closed = fn as (value: unknown) => void
    return () => {}
  })
  const { store, wrapper, terminal } = setup()
  const reconnect = vi.fn()
  ;(store as unknown as { reconnect: unknown }).reconnect = reconnect
  closed('the remote shell exited')
  terminal.input('\r')
  await flushPromises()
  expect(reconnect).toHaveBeenCalledWith('s1')
  expect(vi.mocked(call).mock.calls.filter((c) => c[0] === 'internal/ssh.SSHService.Write')).toEqual([])
  wrapper.unmount()
})

it('keeps the end of its session in the store, so a view built later still offers reconnect', async () => {
  let closed: (value: unknown) => void = () => {}
  vi.mocked(on).mockImplementation((name: string, fn: (value: never) => void) => {
    if (name === 'ssh:closed:s1') closed = fn as (value: unknown) => void
    return () => {}
  })
  const { store, wrapper } = setup()
  closed('the connection was lost')
  expect(store.endReason('s1')).toBe('the connection was lost')
  wrapper.unmount()

  // Built again (after a lock): the back end does not say it twice.
  const again = mount(TerminalView, { props: { sessionId: 's1', isActive: false }, attachTo: document.body })
  const terminal = window.__tarnelTerminals!.get('s1')!
  await new Promise<void>((r) => requestAnimationFrame(() => r()))
  await new Promise<void>((r) => terminal.write('', r))
  const text = Array.from({ length: terminal.buffer.active.length }, (_, y) =>
    terminal.buffer.active.getLine(y)?.translateToString(true) ?? '').join('\n')
  expect(text).toContain('[Session closed: the connection was lost. Press Enter to reconnect]')
  const reconnect = vi.spyOn(store, 'reconnect').mockResolvedValue()
  terminal.input('\r')
  expect(reconnect).toHaveBeenCalledWith('s1')
  again.unmount()
})
