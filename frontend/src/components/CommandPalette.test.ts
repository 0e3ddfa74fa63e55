import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { useConnectionStore } from '../stores/connection'
import { useSessionStore } from '../stores/session'
import CommandPalette from './CommandPalette.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

let connect: ReturnType<typeof vi.fn>

async function setup() {
  const pinia = createPinia()
  setActivePinia(pinia)
  useConnectionStore().connections = [
    { id: 1, name: 'web1', hostname: 'w1', port: 22, protocol: 'ssh', tags: [] },
    { id: 2, name: 'desk', hostname: 'd', port: 3389, protocol: 'rdp', tags: ['win'] },
  ]
  connect = vi.fn()
  useSessionStore().connect = connect as never
  const wrapper = mount(CommandPalette, { global: { plugins: [pinia] }, attachTo: document.body })
  const vm = wrapper.vm as unknown as InstanceType<typeof CommandPalette>
  await vm.open()
  await flushPromises()
  const input = wrapper.find('[data-testid="palette-input"]')
  const selected = () => wrapper.find('[data-selected="true"]').text()
  const key = (k: string) => input.trigger('keydown', { key: k })
  return { wrapper, vm, input, selected, key }
}

beforeEach(() => vi.restoreAllMocks())

it('opens focused and empty, with both headings', async () => {
  const { wrapper, input, selected } = await setup()
  expect(document.activeElement).toBe(input.element)
  expect(wrapper.text()).toContain('Connections')
  expect(wrapper.text()).toContain('Actions')
  expect(selected()).toContain('web1')
  wrapper.unmount()
})

it.each([
  [['ArrowDown'], 'desk'],
  [['ArrowUp'], 'Toggle Copilot'],
  [['ArrowUp', 'ArrowDown'], 'web1'],
  [['ArrowDown', 'ArrowDown'], 'New SSH Connection'],
  [Array(7).fill('ArrowDown'), 'web1'],
])('keys %j select %s', async (keys, label) => {
  const { wrapper, selected, key } = await setup()
  for (const k of keys) await key(k)
  expect(selected()).toContain(label)
  wrapper.unmount()
})

it('resets the selection when the query changes and says when nothing matches', async () => {
  const { wrapper, input, selected, key } = await setup()
  await key('ArrowDown')
  await input.setValue('new')
  expect(selected()).toContain('New SSH Connection')
  await input.setValue('zzz')
  expect(wrapper.text()).toContain('No results found')
  expect(wrapper.text()).not.toContain('Actions')
  wrapper.unmount()
})

it.each([
  ['desk', [], 'connect'],
  ['nrc', ['open-new-connection', ['rdp']], null],
  ['ssh', ['open-new-connection', ['ssh']], null],
  ['settings', ['open-settings', []], null],
  ['import', ['open-import', []], null],
])('Enter on %j runs the entry and closes', async (query, emitted, connected) => {
  const { wrapper, input, key, vm } = await setup()
  await input.setValue(query)
  await key('Enter')
  await flushPromises()
  expect(vm.visible).toBe(false)
  if (emitted.length) expect(wrapper.emitted(emitted[0] as string)).toEqual([emitted[1]])
  expect(connect).toHaveBeenCalledTimes(connected ? 1 : 0)
  if (connected) expect(connect).toHaveBeenCalledWith(2)
  wrapper.unmount()
})

it('selects on pointer move, runs on click, and closes on Escape or the backdrop', async () => {
  const { wrapper, selected, vm, key } = await setup()
  const items = wrapper.findAll('[data-testid="palette-item"]')
  await items[1].trigger('mousemove')
  expect(selected()).toContain('desk')
  await items[1].trigger('click')
  expect(connect).toHaveBeenCalledWith(2)
  await vm.open()
  await key('Escape')
  expect(vm.visible).toBe(false)
  vm.toggle()
  await flushPromises()
  await wrapper.find('[data-testid="palette"]').element.parentElement!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
  await flushPromises()
  expect(vm.visible).toBe(false)
  wrapper.unmount()
})
