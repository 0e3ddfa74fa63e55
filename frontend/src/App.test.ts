import { expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from './bridge'
import App from './App.vue'

vi.mock('./bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./bridge')>()),
  call: vi.fn(),
}))

it('shows the loading screen until the first-run answer arrives, then the vault placeholder', async () => {
  let answer = (_firstRun: boolean) => {}
  vi.mocked(call).mockImplementation(() => new Promise((resolve) => (answer = resolve)))
  const pinia = createPinia()
  setActivePinia(pinia)

  const wrapper = mount(App, { global: { plugins: [pinia] } })
  await flushPromises()

  const loading = wrapper.find('[data-testid="loading"]')
  expect(loading.exists()).toBe(true)
  expect(loading.text()).toContain('TARNEL')
  expect(loading.text()).toContain('Loading...')
  expect(wrapper.find('[data-testid="placeholder"]').exists()).toBe(false)
  expect(call).toHaveBeenCalledWith('internal/app.TarnelApp.IsFirstRun')

  answer(true)
  await flushPromises()

  expect(wrapper.find('[data-testid="loading"]').exists()).toBe(false)
  expect(wrapper.find('[data-testid="placeholder"]').text()).toContain('Vault screen coming soon')
})
