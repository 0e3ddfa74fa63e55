import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import { useSessionStore } from '../stores/session'
import type { SessionTab } from '../types'
import TabBar from './TabBar.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

beforeEach(() => {
  vi.mocked(call).mockReset()
  vi.mocked(call).mockResolvedValue({})
})

function setup() {
  const pinia = createPinia()
  setActivePinia(pinia)
  useConnectionStore().connections = [
    { id: 1, name: 'web', hostname: 'w', port: 22, protocol: 'ssh', tags: ['prod', 'linux'] },
    { id: 2, name: 'desk', hostname: 'd', port: 3389, protocol: 'rdp', tags: ['root'] },
  ]
  const sessions = useSessionStore()
  const t = (id: string, connectionId: number, extra: Partial<SessionTab> = {}): SessionTab => ({
    id, key: id, connectionId, name: id, protocol: connectionId === 2 ? 'rdp' : 'ssh', active: true, ...extra,
  })
  sessions.sessions = [t('a', 1), t('b', 2), t('c', 1, { username: 'root' })]
  sessions.activeSessionId = 'a'
  const wrapper = mount(TabBar, { global: { plugins: [pinia] } })
  return { wrapper, sessions, tabs: () => wrapper.findAll('[data-testid="tab"]') }
}

it('marks the active tab and the root tabs, and shows the connection tags', () => {
  const { wrapper, tabs } = setup()
  expect(tabs().map((t) => [t.attributes('data-session-id'), t.attributes('data-active'), t.attributes('data-root') ?? ''])).toEqual([
    ['a', 'true', ''],
    ['b', 'false', 'true'],
    ['c', 'false', 'true'],
  ])
  expect(tabs()[0].text()).toContain('prod')
  expect(tabs()[0].text()).toContain('linux')
  wrapper.unmount()
})

it('activates on a click and closes from the mark without activating first', async () => {
  const { wrapper, sessions, tabs } = setup()
  await tabs()[1].trigger('click')
  expect(sessions.activeSessionId).toBe('b')
  await tabs()[2].find('[data-testid="tab-close"]').trigger('click')
  await flushPromises()
  expect(call).toHaveBeenCalledWith('internal/app.TarnelApp.DisconnectSession', 'c')
  expect(sessions.sessions.map((t) => t.id)).toEqual(['a', 'b'])
  expect(sessions.activeSessionId).toBe('b')
  wrapper.unmount()
})
