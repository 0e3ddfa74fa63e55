import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ContextMenu from './ContextMenu.vue'

afterEach(() => vi.restoreAllMocks())

function setup() {
  const wrapper = mount(ContextMenu, { attachTo: document.body })
  return { wrapper, vm: wrapper.vm as unknown as InstanceType<typeof ContextMenu> }
}

const at = (x: number, y: number) => new MouseEvent('contextmenu', { clientX: x, clientY: y, cancelable: true })

it.each([
  ['in the open', 100, 100, '100px', '100px'],
  ['at the bottom-right corner', window.innerWidth - 1, window.innerHeight - 1, `${window.innerWidth - 164}px`, `${window.innerHeight - 124}px`],
])('a menu opened %s is kept fully in view', async (_, x, y, left, top) => {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width: 160, height: 120 } as DOMRect)
  const { wrapper, vm } = setup()
  const event = at(x, y)
  await vm.open(event, [{ label: 'Connect', action: () => {} }])
  await flushPromises()
  const style = (wrapper.find('[data-testid="context-menu"]').element as HTMLElement).style
  expect([style.left, style.top]).toEqual([left, top])
  expect(event.defaultPrevented).toBe(true)
  wrapper.unmount()
})

it('runs a chosen entry once and closes; a click on the layer just closes', async () => {
  const { wrapper, vm } = setup()
  const action = vi.fn()
  await vm.open(at(5, 5), [
    { label: 'Edit', action },
    { separator: true },
    { label: 'Delete', danger: true, action: vi.fn() },
  ])
  await flushPromises()
  const buttons = wrapper.findAll('[role="menuitem"]')
  expect(buttons.map((b) => b.text())).toEqual(['Edit', 'Delete'])
  expect(buttons[1].classes().join(' ')).toContain('tarnel-accent-red')
  await buttons[0].trigger('click')
  expect(action).toHaveBeenCalledTimes(1)
  expect(wrapper.find('[data-testid="context-menu"]').exists()).toBe(false)

  await vm.open(at(5, 5), [{ label: 'Edit', action }])
  await flushPromises()
  await wrapper.find('[data-testid="context-menu"]').element.parentElement!.click()
  await flushPromises()
  expect(wrapper.find('[data-testid="context-menu"]').exists()).toBe(false)
  expect(action).toHaveBeenCalledTimes(1)
  wrapper.unmount()
})

describe('by keyboard', () => {
  function opener() {
    const button = document.createElement('button')
    document.body.appendChild(button)
    button.focus()
    return button
  }
  const press = (key: string) =>
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
  const focusedLabel = () => (document.activeElement as HTMLElement).textContent?.trim()

  it('opens on the first item, walks past separators and greyed items, and picks with Enter', async () => {
    const back = opener()
    const { wrapper, vm } = setup()
    const picked = vi.fn()
    await vm.open({ x: 10, y: 10 }, [
      { label: 'Connect', action: vi.fn() },
      { separator: true },
      { label: 'Greyed', disabled: true, action: vi.fn() },
      { label: 'Edit', action: picked },
    ], { keyboard: true })
    await flushPromises()
    expect(focusedLabel()).toBe('Connect')
    press('ArrowDown')
    expect(focusedLabel()).toBe('Edit')
    press('ArrowDown')
    expect(focusedLabel()).toBe('Connect')
    press('ArrowUp')
    press('Enter')
    await flushPromises()
    expect(picked).toHaveBeenCalledTimes(1)
    expect(wrapper.find('[data-testid="context-menu"]').exists()).toBe(false)
    expect(document.activeElement).toBe(back)
    wrapper.unmount()
    back.remove()
  })

  it('opened by mouse takes the keys with no item picked; Escape closes and gives the focus back', async () => {
    const back = opener()
    const { wrapper, vm } = setup()
    const action = vi.fn()
    await vm.open(at(5, 5), [{ label: 'Connect', action }])
    await flushPromises()
    expect(document.activeElement?.getAttribute('data-testid')).toBe('context-menu')
    press('Enter')
    expect(action).not.toHaveBeenCalled()
    press('ArrowDown')
    expect(focusedLabel()).toBe('Connect')
    press('Escape')
    await flushPromises()
    expect(wrapper.find('[data-testid="context-menu"]').exists()).toBe(false)
    expect(action).not.toHaveBeenCalled()
    expect(document.activeElement).toBe(back)
    wrapper.unmount()
    back.remove()
  })
})
