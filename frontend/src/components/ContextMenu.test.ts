import { afterEach, expect, it, vi } from 'vitest'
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
