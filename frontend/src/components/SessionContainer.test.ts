import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import { useSessionStore } from '../stores/session'
import SessionContainer from './SessionContainer.vue'
import TerminalView from './TerminalView.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

beforeEach(() => {
  let n = 0
  vi.mocked(call).mockReset()
  vi.mocked(call).mockImplementation(((m: string) => Promise.resolve(m.includes('Connect') ? `s${++n}` : {})) as never)
})

it('shows only the active layer and keeps a reconnected tab on the same terminal view', async () => {
  const pinia = createPinia()
  setActivePinia(pinia)
  useConnectionStore().connections = [
    { id: 1, name: 'web', hostname: 'w', port: 22, protocol: 'ssh' },
    { id: 2, name: 'desk', hostname: 'd', port: 3389, protocol: 'rdp' },
  ]
  const sessions = useSessionStore()
  const wrapper = mount(SessionContainer, { global: { plugins: [pinia] } })
  expect(wrapper.find('[data-testid="no-session"]').text()).toContain('No active session')

  await sessions.connect(1)
  await sessions.connect(2)
  await sessions.connect(1)
  await flushPromises()
  const layers = () =>
    wrapper.findAll('[data-testid="session-layer"]').map((l) => [l.attributes('data-session-id'), (l.element as HTMLElement).style.display !== 'none'])
  expect(layers()).toEqual([['s1', false], ['s3', true], ['s2', false]])

  sessions.activateSession('s1')
  await flushPromises()
  const before = wrapper.findAllComponents(TerminalView)[0].element
  await sessions.reconnect('s1')
  await flushPromises()
  const terminal = wrapper.findAllComponents(TerminalView)[0]
  expect(terminal.element).toBe(before)
  expect(terminal.props()).toEqual({ sessionId: 's4', isActive: true })
  expect(layers()[0]).toEqual(['s4', true])
  wrapper.unmount()
})
