import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { usePreferencesStore } from '../stores/preferences'
import { useSessionStore } from '../stores/session'
import ThemePicker from './ThemePicker.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const theme = (name: string, background: string, isBuiltin = true) => ({
  id: 1, name, background, foreground: '#fff', cursor: '#fff', black: '#000', red: '#f00', green: '#0f0', yellow: '#ff0',
  blue: '#00f', magenta: '#f0f', cyan: '#0ff', white: '#ccc', brightBlack: '#888', brightRed: '#f88', brightGreen: '#8f8',
  brightYellow: '#ff8', brightBlue: '#88f', brightMagenta: '#f8f', brightCyan: '#8ff', brightWhite: '#fff', isBuiltin,
})

beforeEach(() => {
  setActivePinia(createPinia())
  callMock.mockReset()
  callMock.mockImplementation((async (method: string, ...args: unknown[]) => {
    if (method.endsWith('ThemeService.List')) return [theme('Dracula', '#282a36'), theme('Nord', '#2e3440'), theme('MobaXTerm Import', '#111', false)]
    if (method.endsWith('GetDefault')) return args[1]
    if (method.endsWith('Set')) return {}
    throw new Error(`unexpected call ${method}`)
  }) as never)
})

it('lists every theme, marks the chosen one, and choosing recolours the terminals and remembers it', async () => {
  await usePreferencesStore().load()
  const wrapper = mount(ThemePicker, { attachTo: document.body })
  wrapper.vm.open()
  await flushPromises()
  const rows = wrapper.findAll('[role="option"]')
  expect(rows.map((r) => r.attributes('data-testid'))).toEqual(['theme-Dracula', 'theme-Nord', 'theme-MobaXTerm Import'])
  expect(rows[0].attributes('aria-selected')).toBe('true')
  expect(rows[2].text()).toContain('imported')
  expect(rows[1].findAll('span.h-3')).toHaveLength(16)

  await rows[1].trigger('click')
  await flushPromises()
  expect(wrapper.emitted('select')?.[0]?.[0]).toMatchObject({ name: 'Nord' })
  expect(useSessionStore().activeTheme).toMatchObject({ name: 'Nord', background: '#2e3440', brightWhite: '#fff' })
  expect(callMock.mock.calls.filter((c) => String(c[0]).endsWith('.Set')).map((c) => c.slice(1))).toEqual([
    ['active_theme', 'Nord'],
    ['terminal_theme', 'Nord'],
  ])
  // It stays open on the new choice.
  expect(wrapper.find('[data-testid="theme-Nord"]').attributes('aria-selected')).toBe('true')
  wrapper.unmount()
})
