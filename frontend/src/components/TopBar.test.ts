import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call, quit } from '../bridge'
import TopBar from './TopBar.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
  quit: vi.fn(),
}))

beforeEach(() => {
  vi.mocked(call).mockResolvedValue({})
  vi.mocked(quit).mockReset()
})
afterEach(() => vi.useRealTimers())

function setup() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const wrapper = mount(TopBar, { global: { plugins: [pinia] }, attachTo: document.body })
  const items = () => wrapper.findAll('[role="menuitem"]')
  return { wrapper, items, button: wrapper.find('[data-testid="file-menu"]') }
}

it.each([
  ['New Connection', 'new-connection'],
  ['Import from MobaXTerm', 'import'],
  ['Settings', 'settings'],
])('the File menu item %j acts on mouse-down and closes the menu', async (label, event) => {
  const { wrapper, items, button } = setup()
  await button.trigger('click')
  await items().find((i) => i.text().startsWith(label))!.trigger('mousedown')
  expect(wrapper.emitted(event)).toHaveLength(1)
  expect(items()).toHaveLength(0)
  wrapper.unmount()
})

it.each([
  [true, 0],
  [false, 1],
])('Exit asks the shell to quit (quit works: %s; window.close calls: %d)', async (works, closes) => {
  vi.mocked(quit).mockImplementation(() => (works ? Promise.resolve() : Promise.reject(new Error('no shell'))))
  const close = vi.spyOn(window, 'close').mockImplementation(() => {})
  const { wrapper, items, button } = setup()
  await button.trigger('click')
  await items().at(-1)!.trigger('mousedown')
  await flushPromises()
  expect(quit).toHaveBeenCalledTimes(1)
  expect(close).toHaveBeenCalledTimes(closes)
  wrapper.unmount()
})

it('closes the menu a moment after the button loses focus, or on a click elsewhere', async () => {
  vi.useFakeTimers()
  const { wrapper, items, button } = setup()
  await button.trigger('click')
  await button.trigger('blur')
  expect(items()).toHaveLength(4)
  vi.advanceTimersByTime(150)
  await flushPromises()
  expect(items()).toHaveLength(0)

  await button.trigger('click')
  document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))
  await flushPromises()
  expect(items()).toHaveLength(0)
  wrapper.unmount()
})
