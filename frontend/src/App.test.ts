import { expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from './bridge'
import App from './App.vue'
import { useAppStore } from './stores/app'

vi.mock('./bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./bridge')>()),
  call: vi.fn(),
}))

it('shows the loading screen until the first-run answer arrives, then the unlock screen, then the main layout', async () => {
  let answer: (firstRun: boolean) => void = () => {}
  vi.mocked(call).mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)))
  vi.mocked(call).mockResolvedValue([])
  const pinia = createPinia()
  setActivePinia(pinia)

  const wrapper = mount(App, { global: { plugins: [pinia] } })
  await flushPromises()

  const loading = wrapper.find('[data-testid="loading"]')
  expect(loading.exists()).toBe(true)
  expect(loading.text()).toContain('TARNEL')
  expect(loading.text()).toContain('Loading...')
  expect(call).toHaveBeenCalledWith('internal/app.TarnelApp.IsFirstRun')

  answer(false)
  await flushPromises()

  expect(wrapper.find('[data-testid="loading"]').exists()).toBe(false)
  expect(wrapper.find('[data-testid="unlock-submit"]').text()).toBe('Unlock')
  expect(wrapper.find('[data-testid="main-layout"]').exists()).toBe(false)

  useAppStore().isUnlocked = true
  await flushPromises()
  expect(wrapper.find('[data-testid="main-layout"]').exists()).toBe(true)
  expect(wrapper.find('[data-testid="unlock-submit"]').exists()).toBe(false)

  // Locking hides the layout behind the lock screen; the same layout, with
  // its terminals, comes back on unlock.
  const layout = wrapper.find('[data-testid="main-layout"]').element as HTMLElement
  useAppStore().isUnlocked = false
  await flushPromises()
  expect(wrapper.find('[data-testid="unlock-submit"]').exists()).toBe(true)
  expect(wrapper.element.contains(layout)).toBe(true)
  expect(layout.style.display).toBe('none')
  expect(layout.hasAttribute('inert')).toBe(true)
  useAppStore().isUnlocked = true
  await flushPromises()
  expect(wrapper.find('[data-testid="main-layout"]').element).toBe(layout)
  expect(layout.style.display).toBe('')
  expect(layout.hasAttribute('inert')).toBe(false)
  wrapper.unmount()
})
