import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import { useSessionStore } from '../stores/session'
import type { Connection } from '../types'
import ConnectionTree from './ConnectionTree.vue'
import { answerDialogs, dialogAnswers } from '../stores/dialogAnswers'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const SVC = 'internal/connections.ConnectionService'

const c = (id: number, name: string, groupId: number | null, extra: Partial<Connection> = {}): Connection => ({
  id, name, hostname: `${name}.lan`, port: 22, protocol: 'ssh', groupId, tags: [], ...extra,
})

beforeEach(() => {
  callMock.mockReset()
  callMock.mockImplementation(((method: string) => Promise.resolve(method.includes('.List') ? [] : {})) as never)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

function setup() {
  const pinia = createPinia()
  setActivePinia(pinia)
  answerDialogs()
  const store = useConnectionStore()
  store.groups = [{ id: 1, name: 'Prod' }, { id: 2, name: 'Lab' }]
  store.connections = [
    c(10, 'web1', 1, { tags: ['prod'] }),
    c(11, 'db1', 1),
    c(12, 'pi', 2),
    c(13, 'quick', null),
    c(14, 'db-loose', null, { protocol: 'rdp', credentialId: 4, color: 'red', notes: 'n', options: '{"username":"a"}' }),
  ]
  const wrapper = mount(ConnectionTree, { global: { plugins: [pinia] }, attachTo: document.body })
  const ids = (sel: string, attr: string) => wrapper.findAll(`[data-testid="${sel}"]`).map((e) => Number(e.attributes(attr)))
  return { wrapper, store, groups: () => ids('tree-group', 'data-group-id'), rows: () => ids('tree-connection', 'data-connection-id') }
}

describe('listing', () => {
  it.each([
    ['', [1, 2], [10, 11, 12, 13, 14]],
    ['db', [1], [11, 14]],
    ['PROD', [1], [10, 11]], // the group's own name: all of it
    ['quick', [], [13]],
    ['nothing', [], []],
  ])('search %j shows groups %j and connections %j, ungrouped ones after the groups', async (query, groups, rows) => {
    const { store, wrapper, ...found } = setup()
    store.searchQuery = query
    await flushPromises()
    expect(found.groups()).toEqual(groups)
    expect(found.rows()).toEqual(rows)
    wrapper.unmount()
  })

  it('opens the groups of the first load when built before it, not groups made later', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    answerDialogs()
    const store = useConnectionStore()
    const wrapper = mount(ConnectionTree, { global: { plugins: [pinia] } })
    store.groups = [{ id: 1, name: 'Prod' }]
    store.connections = [c(10, 'web1', 1)]
    await flushPromises()
    expect(wrapper.find('[data-connection-id="10"]').exists()).toBe(true)
    store.groups = [...store.groups, { id: 2, name: 'Lab' }]
    store.connections = [...store.connections, c(12, 'pi', 2)]
    await flushPromises()
    expect(wrapper.find('[data-connection-id="12"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('counts only the matching connections of a group and shows the matches inside a closed one', async () => {
    const { store, wrapper, rows } = setup()
    await wrapper.find('[data-group-id="1"]').trigger('click')
    expect(rows()).toEqual([12, 13, 14])
    store.searchQuery = 'db'
    await flushPromises()
    expect(wrapper.find('[data-group-id="1"]').text()).toContain('1')
    expect(rows()).toEqual([11, 14])
    store.searchQuery = ''
    await flushPromises()
    expect(rows()).toEqual([12, 13, 14]) // closed again once the search is over
    wrapper.unmount()
  })

  it('draws a colour label along the row and names the connection and its address in the tooltip', () => {
    const { wrapper } = setup()
    const row = wrapper.find('[data-connection-id="14"]')
    expect(row.attributes('style')).toContain('inset 3px 0 0 #f85149')
    expect(row.attributes('title')).toBe('db-loose\ndb-loose.lan:22')
    expect(wrapper.find('[data-connection-id="13"]').attributes('style') ?? '').not.toContain('inset')
    wrapper.unmount()
  })

  it('opens groups added after it was built collapsed', async () => {
    const { store, wrapper, rows } = setup()
    store.groups.push({ id: 3, name: 'New' })
    store.connections.push(c(15, 'fresh', 3))
    await flushPromises()
    expect(wrapper.find('[data-group-id="3"]').attributes('data-expanded')).toBe('false')
    expect(rows()).not.toContain(15)
    wrapper.unmount()
  })

  it('connects on a double click, grouped or not', async () => {
    const { wrapper } = setup()
    const connect = vi.spyOn(useSessionStore(), 'connect').mockResolvedValue()
    await wrapper.find('[data-connection-id="10"]').trigger('dblclick')
    await wrapper.find('[data-connection-id="13"]').trigger('dblclick')
    expect(connect.mock.calls).toEqual([[10], [13]])
    wrapper.unmount()
  })
})

describe('menus', () => {
  async function choose(wrapper: ReturnType<typeof setup>['wrapper'], selector: string, label: string) {
    await wrapper.find(selector).trigger('contextmenu')
    await flushPromises()
    const item = wrapper.findAll('[role="menuitem"]').find((b) => b.text().startsWith(label))!
    await item.trigger('click')
    await flushPromises()
  }

  it.each([
    [true, true],
    [false, false],
  ])('deleting a group says its connections are kept (confirmed: %s)', async (yes, called) => {
    const confirm = vi.fn(() => yes)
    dialogAnswers.confirm = confirm
    const { wrapper } = setup()
    await choose(wrapper, '[data-group-id="1"]', 'Delete')
    expect(confirm).toHaveBeenCalledWith('Delete group "Prod"? Its connections will be kept without a group.')
    expect(callMock.mock.calls.some(([m, id]) => m === `${SVC}.DeleteGroup` && id === 1)).toBe(called)
    expect(callMock.mock.calls.some(([m]) => m === `${SVC}.ListConnections`)).toBe(called)
    wrapper.unmount()
  })

  it.each([
    ['Lab2', [`${SVC}.RenameGroup`, 2, 'Lab2']],
    ['Lab', null],
    ['  ', null],
    [null, null],
  ])('renaming to %j sends %j', async (answer, expected) => {
    dialogAnswers.prompt = vi.fn(() => answer)
    const alert = vi.fn()
    dialogAnswers.alert = alert
    const { wrapper } = setup()
    await choose(wrapper, '[data-group-id="2"]', 'Rename')
    const renames = callMock.mock.calls.filter(([m]) => m === `${SVC}.RenameGroup`)
    expect(renames).toEqual(expected ? [expected] : [])
    expect(alert.mock.calls).toEqual(answer === '  ' ? [['A group needs a name.']] : [])
    wrapper.unmount()
  })

  it.each([
    [14, { name: 'db-loose (copy)', hostname: 'db-loose.lan', port: 22, protocol: 'rdp', groupId: null, credentialId: 4, color: 'red', tags: [], notes: 'n', options: '{"username":"a"}' }],
    [10, { name: 'web1 (copy)', hostname: 'web1.lan', port: 22, protocol: 'ssh', groupId: 1, credentialId: null, color: '', tags: ['prod'], notes: '', options: '{}' }],
  ])('duplicates connection %d with all it carries, or defaults where it has none', async (id, input) => {
    const { wrapper } = setup()
    await choose(wrapper, `[data-connection-id="${id}"]`, 'Duplicate')
    expect(callMock).toHaveBeenCalledWith(`${SVC}.CreateConnection`, input)
    expect(callMock).toHaveBeenLastCalledWith(`${SVC}.ListConnections`)
    wrapper.unmount()
  })

  it('deletes a connection after confirming by name', async () => {
    const confirm = vi.fn(() => true)
    dialogAnswers.confirm = confirm
    const { wrapper } = setup()
    await choose(wrapper, '[data-connection-id="11"]', 'Delete')
    expect(confirm).toHaveBeenCalledWith('Delete "db1"?')
    expect(callMock).toHaveBeenCalledWith(`${SVC}.DeleteConnection`, 11)
    wrapper.unmount()
  })

  it('creates a group from the prompt and says why the back end refused one', async () => {
    dialogAnswers.prompt = vi.fn(() => ' Edge ')
    const alert = vi.fn()
    dialogAnswers.alert = alert
    const refusal = JSON.stringify({ message: 'create group: a group named "Edge" already exists there', cause: null })
    callMock.mockImplementation(((m: string) => (m.endsWith('CreateGroup') ? Promise.reject(new Error(refusal)) : Promise.resolve([]))) as never)
    const { wrapper } = setup()
    await wrapper.find('[data-testid="tree-new-group"]').trigger('click')
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith(`${SVC}.CreateGroup`, 'Edge', null)
    expect(alert).toHaveBeenCalledWith('The group could not be created: create group: a group named "Edge" already exists there.')
    wrapper.unmount()
  })
})
