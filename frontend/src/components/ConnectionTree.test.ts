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

describe('keyboard', () => {
  // Rows: Prod, web1, db1, Lab, pi, quick, db-loose
  const press = (key: string, init: KeyboardEventInit = {}) =>
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }))

  async function focusedTree() {
    const found = setup()
    const tree = found.wrapper.find('[data-testid="connection-tree"]')
    ;(tree.element as HTMLElement).focus()
    await flushPromises()
    const active = () => tree.attributes('aria-activedescendant')
    return { ...found, tree, active }
  }

  it('takes one tab stop, starts on the first row, and moves with the arrows, Home and End', async () => {
    const { wrapper, tree, active } = await focusedTree()
    expect(tree.attributes('role')).toBe('tree')
    expect(tree.attributes('tabindex')).toBe('0')
    expect(wrapper.findAll('[role="treeitem"]').every((r) => r.attributes('tabindex') === undefined)).toBe(true)
    expect(active()).toBe('tree-g1')
    for (const [key, row] of [
      ['ArrowDown', 'tree-c10'],
      ['ArrowDown', 'tree-c11'],
      ['ArrowUp', 'tree-c10'],
      ['End', 'tree-c14'],
      ['Home', 'tree-g1'],
    ]) {
      press(key)
      await flushPromises()
      expect(active()).toBe(row)
    }
    expect(wrapper.find('#tree-g1').attributes()).toMatchObject({ 'aria-level': '1', 'aria-expanded': 'true', 'aria-selected': 'true' })
    expect(wrapper.find('#tree-c10').attributes('aria-level')).toBe('2')
    wrapper.unmount()
  })

  it.each<[string, string[], (w: Awaited<ReturnType<typeof focusedTree>>, calls: { connect: ReturnType<typeof vi.fn>, prompt: ReturnType<typeof vi.fn>, confirm: ReturnType<typeof vi.fn> }) => void]>([
    ['Enter on a connection connects', ['ArrowDown', 'ArrowDown', 'Enter'], (_, { connect }) => expect(connect.mock.calls).toEqual([[11]])],
    ['Enter on a loose connection connects', ['End', 'Enter'], (_, { connect }) => expect(connect.mock.calls).toEqual([[14]])],
    ['Enter on a group closes it', ['Enter'], ({ wrapper }) => expect(wrapper.find('#tree-g1').attributes('data-expanded')).toBe('false')],
    ['Left closes a group and Right opens it again', ['ArrowLeft', 'ArrowRight'], ({ wrapper }) => expect(wrapper.find('#tree-g1').attributes('data-expanded')).toBe('true')],
    ['Left on a connection goes to its group', ['ArrowDown', 'ArrowDown', 'ArrowLeft'], ({ active }) => expect(active()).toBe('tree-g1')],
    ['Right on an open group goes to its first row', ['ArrowRight'], ({ active }) => expect(active()).toBe('tree-c10')],
    ['F2 on a group asks for its new name', ['ArrowDown', 'ArrowDown', 'ArrowDown', 'F2'], (_, { prompt }) => expect(prompt.mock.calls).toEqual([['Rename group:', 'Lab']])],
    ['Delete on a connection asks first', ['ArrowDown', 'Delete'], (_, { confirm }) => expect(confirm.mock.calls).toEqual([['Delete "web1"?']])],
    ['Delete on a group asks first', ['Delete'], (_, { confirm }) => expect(confirm.mock.calls[0][0]).toMatch(/^Delete group "Prod"\?/)],
  ])('%s', async (_, keys, check) => {
    const found = await focusedTree()
    const connect = vi.spyOn(useSessionStore(), 'connect').mockResolvedValue() as unknown as ReturnType<typeof vi.fn>
    const prompt = vi.fn(() => null)
    const confirm = vi.fn(() => false)
    dialogAnswers.prompt = prompt
    dialogAnswers.confirm = confirm
    for (const key of keys) {
      press(key)
      await flushPromises()
    }
    check(found, { connect, prompt, confirm })
    found.wrapper.unmount()
  })

  it('Shift+F10 opens the row menu on its first item; Escape gives the focus back to the tree', async () => {
    const { wrapper, tree } = await focusedTree()
    press('ArrowDown')
    press('F10', { shiftKey: true })
    await flushPromises()
    expect(wrapper.find('[data-testid="context-menu"]').exists()).toBe(true)
    expect(document.activeElement?.textContent).toContain('Connect')
    press('Escape')
    await flushPromises()
    expect(wrapper.find('[data-testid="context-menu"]').exists()).toBe(false)
    expect(document.activeElement).toBe(tree.element)
    wrapper.unmount()
  })

  it('keeps the place of a deleted row: the row after it takes the keyboard', async () => {
    const { wrapper, store, active } = await focusedTree()
    press('ArrowDown')
    await flushPromises()
    store.connections = store.connections.filter((x) => x.id !== 10)
    await flushPromises()
    expect(active()).toBe('tree-c11')
    wrapper.unmount()
  })
})

describe('moving', () => {
  // Prod > Web > EU, and Lab beside Prod.
  async function nested() {
    const found = setup()
    found.store.groups = [
      { id: 1, name: 'Prod', children: [{ id: 3, name: 'Web', parentId: 1, children: [{ id: 5, name: 'EU', parentId: 3 }] }] },
      { id: 2, name: 'Lab' },
    ]
    await flushPromises()
    // Groups that came after the tree start closed.
    await found.wrapper.find('#tree-g3').trigger('click')
    return found
  }
  const moves = () => callMock.mock.calls.filter(([m]) => m === `${SVC}.MoveGroup` || m === `${SVC}.UpdateConnection`)
  const row = (w: ReturnType<typeof setup>['wrapper'], id: string) => w.find(id === 'top' ? '[data-testid="connection-tree"]' : `#tree-${id}`)

  it.each<[string, string, string, boolean, unknown[] | null]>([
    ['a group into a group beside it', 'g3', 'g2', true, [`${SVC}.MoveGroup`, 3, 2]],
    ['a subgroup to the top level', 'g5', 'top', true, [`${SVC}.MoveGroup`, 5, null]],
    ['a group into itself', 'g1', 'g1', false, null],
    ['a group into its own subgroup', 'g1', 'g3', false, null],
    ['a group into a subgroup of its subgroup', 'g1', 'g5', false, null],
    ['a group into the group it is in', 'g3', 'g1', false, null],
    ['a connection into another group', 'c10', 'g2', true, [`${SVC}.UpdateConnection`, 10, expect.objectContaining({ groupId: 2 })]],
    ['a connection onto a row of another group', 'c10', 'c12', true, [`${SVC}.UpdateConnection`, 10, expect.objectContaining({ groupId: 2 })]],
    ['a connection to the top level', 'c11', 'top', true, [`${SVC}.UpdateConnection`, 11, expect.objectContaining({ groupId: null })]],
    ['a connection into its own group', 'c10', 'g1', false, null],
    ['a loose connection onto another loose one', 'c13', 'c14', false, null],
  ])('dragging %s', async (_, from, to, target, call) => {
    const { wrapper } = await nested()
    await row(wrapper, from).trigger('dragstart')
    await row(wrapper, to).trigger('dragover')
    const highlighted = to === 'top' ? wrapper.find('[data-testid="tree-drop-top"]') : row(wrapper, to.startsWith('c12') ? 'g2' : to)
    expect(highlighted.attributes('data-drop-target') !== undefined).toBe(target)
    await row(wrapper, to).trigger('drop')
    await flushPromises()
    expect(moves()).toEqual(call ? [call] : [])
    expect(wrapper.find('[data-testid="tree-drop-top"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('keeps all a connection carries when it moves, its credential too', async () => {
    const { wrapper } = await nested()
    await row(wrapper, 'c14').trigger('dragstart')
    await row(wrapper, 'g2').trigger('drop')
    await flushPromises()
    expect(moves()).toEqual([[`${SVC}.UpdateConnection`, 14, {
      name: 'db-loose', hostname: 'db-loose.lan', port: 22, groupId: 2, credentialId: 4, color: 'red', tags: [], notes: 'n', options: '{"username":"a"}',
    }]])
    wrapper.unmount()
  })

  it('says why the back end refused a move, in a sentence', async () => {
    const alert = vi.fn()
    dialogAnswers.alert = alert
    const refusal = JSON.stringify({ message: 'move group: a group named "Web" already exists there', cause: null })
    callMock.mockImplementation(((m: string) => (m.endsWith('MoveGroup') ? Promise.reject(new Error(refusal)) : Promise.resolve([]))) as never)
    const { wrapper } = await nested()
    await row(wrapper, 'g3').trigger('dragstart')
    await row(wrapper, 'g2').trigger('drop')
    await flushPromises()
    expect(alert.mock.calls).toEqual([['The group could not be moved: move group: a group named "Web" already exists there.']])
    wrapper.unmount()
  })

  async function menuChoice(wrapper: ReturnType<typeof setup>['wrapper'], label: string) {
    await wrapper.findAll('[role="menuitem"]').find((b) => b.text().startsWith(label))!.trigger('click')
    await flushPromises()
  }

  it('Move to… lists every place, greys out where it may not go, and moves there', async () => {
    const { wrapper } = await nested()
    await row(wrapper, 'g3').trigger('contextmenu')
    await flushPromises()
    await menuChoice(wrapper, 'Move to…')
    const items = wrapper.findAll('[role="menuitem"]')
    expect(items.map((b) => [b.text(), b.attributes('aria-disabled') === 'true'])).toEqual([
      ['Top level', false],
      ['Lab', false],
      ['Prod', true],
      ['Prod / Web', true],
      ['Prod / Web / EU', true],
    ])
    await menuChoice(wrapper, 'Top level')
    expect(moves()).toEqual([[`${SVC}.MoveGroup`, 3, null]])
    wrapper.unmount()
  })

  it('makes a subgroup inside the group whose menu asked, and opens that group', async () => {
    dialogAnswers.prompt = vi.fn(() => ' Edge ')
    const { wrapper } = await nested()
    await row(wrapper, 'g2').trigger('contextmenu')
    await flushPromises()
    await menuChoice(wrapper, 'New Subgroup')
    expect(dialogAnswers.prompt).toHaveBeenCalledWith('New subgroup of "Lab":', undefined)
    expect(callMock).toHaveBeenCalledWith(`${SVC}.CreateGroup`, 'Edge', 2)
    wrapper.unmount()
  })
})
