import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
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

describe('by keyboard', () => {
  const press = (key: string) =>
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
  const focused = () => (document.activeElement as HTMLElement)

  it('opens on the first item, walks past separators, goes between menus, and Escape returns to the menu button', async () => {
    const { wrapper, button } = setup()
    ;(button.element as HTMLElement).focus()
    press('ArrowDown')
    await flushPromises()
    expect(focused().textContent).toContain('New Connection')
    press('ArrowDown')
    expect(focused().textContent).toContain('Import from MobaXTerm')
    press('ArrowUp')
    press('ArrowUp')
    expect(focused().textContent).toContain('Exit')
    press('ArrowRight')
    await flushPromises()
    expect(wrapper.find('[data-testid="file-menu-items"]').exists()).toBe(false)
    expect(focused().textContent).toContain('Command Palette')
    press('ArrowLeft')
    await flushPromises()
    expect(focused().textContent).toContain('New Connection')
    press('Escape')
    await flushPromises()
    expect(wrapper.find('[role="menu"]').exists()).toBe(false)
    expect(focused()).toBe(button.element)
    wrapper.unmount()
  })

  it.each([
    ['Enter', 'file', 'settings', 2],
    [' ', 'view', 'toggle-sidebar', 1],
  ])('%j picks the focused item and leaves the focus on its menu button', async (key, menu, event, downs) => {
    const { wrapper } = setup()
    const opener = wrapper.find(`[data-testid="${menu}-menu"]`)
    ;(opener.element as HTMLElement).focus()
    // A click by key carries no pointer.
    await opener.trigger('click', { detail: 0 })
    await flushPromises()
    for (let i = 0; i < downs; i++) press('ArrowDown')
    press(key)
    await flushPromises()
    expect(wrapper.emitted(event)).toHaveLength(1)
    expect(wrapper.find('[role="menu"]').exists()).toBe(false)
    expect(focused()).toBe(opener.element)
    wrapper.unmount()
  })
})
