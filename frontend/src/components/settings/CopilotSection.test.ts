import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../../bridge'
import CopilotSection from './CopilotSection.vue'

vi.mock('../../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../bridge')>()),
  call: vi.fn(),
}))

const SETTINGS = 'internal/settings.SettingsService'
const stored: Record<string, string> = {}

beforeEach(() => {
  setActivePinia(createPinia())
  for (const k of Object.keys(stored)) delete stored[k]
  vi.mocked(call).mockReset()
  vi.mocked(call).mockImplementation(async (method: string, ...args: unknown[]) => {
    const [key, value] = args as [string, string]
    if (method === `${SETTINGS}.GetDefault`) return (stored[key] ?? value) as never
    if (method === `${SETTINGS}.Set`) stored[key] = value
    if (method === 'internal/ai.AIService.RedactionPatterns') return ['Private keys (PEM blocks)', 'Passwords kept in the vault'] as never
    return {} as never
  })
})

it('shows each class\'s stored choice, "Ask first" when none, and stores a change', async () => {
  stored.copilot_policy_files = 'never'
  const wrapper = mount(CopilotSection)
  await flushPromises()
  const select = (key: string) => wrapper.find<HTMLSelectElement>(`[data-testid="setting-${key}"]`)
  expect(
    ['terminal', 'files', 'desktop', 'sessions'].map((c) => select(`copilot_policy_${c}`).element.value),
  ).toEqual(['ask', 'never', 'ask', 'ask'])
  expect(wrapper.text()).toContain('Mouse and keyboard on remote desktops')

  await select('copilot_policy_terminal').setValue('always')
  await flushPromises()
  expect(call).toHaveBeenCalledWith(`${SETTINGS}.Set`, 'copilot_policy_terminal', 'always')
})

it('lists what is taken out before anything reaches the AI, read-only', async () => {
  const wrapper = mount(CopilotSection)
  await flushPromises()
  const section = wrapper.find('[data-testid="copilot-redactions"]')
  expect(section.text()).toContain('Taken out before anything reaches the AI')
  expect(section.findAll('[data-testid="copilot-redaction"]').map((r) => r.text())).toEqual(['Private keys (PEM blocks)', 'Passwords kept in the vault'])
  expect(section.findAll('input, select, button, textarea')).toHaveLength(0)
})

it('marks a saved connection read-only for the copilot, keeping its other options', async () => {
  const CONNECTIONS = 'internal/connections.ConnectionService'
  let saved = [
    { id: 7, name: 'db', hostname: 'db.example', port: 22, protocol: 'ssh', groupId: 3, options: '{"security":"nla"}' },
    { id: 8, name: 'web', hostname: 'web.example', port: 22, protocol: 'ssh', options: '{"copilotReadOnly":true}' },
  ]
  const base = vi.mocked(call).getMockImplementation()!
  vi.mocked(call).mockImplementation(async (method: string, ...args: unknown[]) => {
    if (method === `${CONNECTIONS}.ListConnections`) return saved as never
    if (method === `${CONNECTIONS}.ListGroups`) return [] as never
    if (method === `${CONNECTIONS}.UpdateConnection`) {
      const [id, input] = args as [number, { options: string }]
      saved = saved.map((c) => (c.id === id ? { ...c, ...input } : c))
      return {} as never
    }
    return base(method, ...args)
  })
  const { useConnectionStore } = await import('../../stores/connection')
  await useConnectionStore().loadAll()
  const wrapper = mount(CopilotSection)
  await flushPromises()
  const box = (id: number) => wrapper.find<HTMLInputElement>(`[data-testid="copilot-read-only-${id}"]`)
  expect([box(7).element.checked, box(8).element.checked]).toEqual([false, true])

  await box(7).setValue(true)
  await flushPromises()
  expect(call).toHaveBeenCalledWith(`${CONNECTIONS}.UpdateConnection`, 7, expect.objectContaining({
    name: 'db', groupId: 3, options: '{"security":"nla","copilotReadOnly":true}',
  }))
  expect(box(7).element.checked).toBe(true)
})
