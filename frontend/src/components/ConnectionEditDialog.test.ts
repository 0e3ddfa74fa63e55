import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import type { Connection, Credential } from '../types'
import ConnectionEditDialog from './ConnectionEditDialog.vue'
import { answerDialogs, dialogAnswers } from '../stores/dialogAnswers'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const SVC = 'internal/connections.ConnectionService'
const APP = 'internal/app.TarnelApp'

let credentials: Credential[]
let replies: Record<string, () => Promise<unknown>>

beforeEach(() => {
  credentials = [{ id: 5, name: 'prod', type: 'password', username: 'admin' }]
  replies = {}
  callMock.mockReset()
  callMock.mockImplementation(((method: string) => {
    const short = method.split('.').pop()!
    if (replies[short]) return replies[short]()
    if (short === 'ListCredentials') return Promise.resolve(credentials)
    if (short.startsWith('List')) return Promise.resolve([])
    return Promise.resolve({ id: 77 })
  }) as never)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

async function setup() {
  const pinia = createPinia()
  setActivePinia(pinia)
  answerDialogs()
  useConnectionStore().groups = [{ id: 3, name: 'Lab' }]
  const wrapper = mount(ConnectionEditDialog, { global: { plugins: [pinia] }, attachTo: document.body })
  const $ = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  return { wrapper, $, vm: wrapper.vm as unknown as InstanceType<typeof ConnectionEditDialog> }
}

async function fill(wrapper: Awaited<ReturnType<typeof setup>>['wrapper'], fields: Record<string, string | number>) {
  for (const [id, value] of Object.entries(fields)) await wrapper.find(`#${id}`).setValue(value)
}

describe('protocol buttons', () => {
  it.each([
    [22, 'rdp', 3389],
    [2222, 'rdp', 2222],
    [3389, 'ssh', 22],
    [3390, 'ssh', 3390],
  ])('port %d, pressing %s → %d', async (port, protocol, expected) => {
    const { wrapper, $, vm } = await setup()
    vm.openNew()
    await flushPromises()
    await fill(wrapper, { 'conn-port': port })
    await $(`protocol-${protocol}`).trigger('click')
    expect((wrapper.find('#conn-port').element as HTMLInputElement).value).toBe(String(expected))
    wrapper.unmount()
  })
})

describe('saving', () => {
  it.each([
    [{ 'conn-name': 'web', 'conn-host': 'h' }, true],
    [{ 'conn-name': '   ', 'conn-host': 'h' }, false],
    [{ 'conn-name': 'web', 'conn-host': ' ' }, false],
    [{ 'conn-name': 'web', 'conn-host': 'h', 'conn-port': 0 }, false],
  ])('%j → save enabled %s', async (fields, enabled) => {
    const { wrapper, $, vm } = await setup()
    vm.openNew()
    await flushPromises()
    await fill(wrapper, fields)
    expect($('dialog-save').attributes('disabled') === undefined).toBe(enabled)
    wrapper.unmount()
  })

  it('creates a new connection with parsed tags and the chosen group, reloads and closes', async () => {
    const { wrapper, $, vm } = await setup()
    vm.openNew(3)
    await flushPromises()
    await fill(wrapper, { 'conn-name': ' web ', 'conn-host': '10.0.0.1', 'conn-tags': ' web , ,linux,' })
    await wrapper.find('[data-color="green"]').trigger('click')
    await $('dialog-save').trigger('click')
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith(`${SVC}.CreateConnection`, {
      name: ' web ', hostname: '10.0.0.1', port: 22, protocol: 'ssh', groupId: 3, credentialId: null,
      color: 'green', tags: ['web', 'linux'], notes: '', options: '{}',
    })
    expect(callMock).toHaveBeenCalledWith(`${SVC}.ListConnections`)
    expect(callMock).toHaveBeenCalledWith(`${SVC}.ListGroups`)
    expect($('connection-dialog').exists()).toBe(false)
    wrapper.unmount()
  })

  it('edits keep the other options and show the tags and user name', async () => {
    const c: Connection = {
      id: 9, name: 'db1', hostname: 'db', port: 5022, protocol: 'ssh', groupId: null, credentialId: 5,
      tags: ['a', 'b'], options: '{"username":"x","keepalive":30}',
    }
    const { wrapper, $, vm } = await setup()
    vm.openEdit(c)
    await flushPromises()
    expect(wrapper.text()).toContain('Edit Connection')
    expect((wrapper.find('#conn-tags').element as HTMLInputElement).value).toBe('a, b')
    expect($('dialog-save').text()).toBe('Save Changes')
    expect(($('conn-username').element as HTMLInputElement).value).toBe('x')
    await $('conn-username').setValue(' deploy ')
    await $('dialog-save').trigger('click')
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith(`${SVC}.UpdateConnection`, 9, {
      name: 'db1', hostname: 'db', port: 5022, protocol: 'ssh', groupId: null, credentialId: 5, color: '', tags: ['a', 'b'],
      notes: '', options: '{"username":"deploy","keepalive":30}',
    })
    wrapper.unmount()
  })

  it('saves a switch from SSH to RDP with the port that goes with it, and refuses a port past 65535', async () => {
    const c: Connection = { id: 4, name: 'box', hostname: 'box', port: 22, protocol: 'ssh', options: '{}' }
    const { wrapper, $, vm } = await setup()
    vm.openEdit(c)
    await flushPromises()
    await $('protocol-rdp').trigger('click')
    expect((wrapper.find('#conn-port').element as HTMLInputElement).value).toBe('3389')
    await wrapper.find('#conn-port').setValue('70000')
    expect($('port-error').text()).toBe('The port must be a whole number from 1 to 65535.')
    expect($('dialog-save').attributes('disabled')).toBeDefined()
    await wrapper.find('#conn-port').setValue('3390')
    expect($('port-error').exists()).toBe(false)
    await $('dialog-save').trigger('click')
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith(`${SVC}.UpdateConnection`, 4, expect.objectContaining({ protocol: 'rdp', port: 3390 }))
    wrapper.unmount()
  })

  it('keeps an RDP connection\'s domain and desktop size with its other options', async () => {
    const c: Connection = {
      id: 6, name: 'desk', hostname: 'd', port: 3389, protocol: 'rdp', options: '{"security":"tls","domain":"OLD"}',
    }
    const { wrapper, $, vm } = await setup()
    vm.openEdit(c)
    await flushPromises()
    expect(($('conn-domain').element as HTMLInputElement).value).toBe('OLD')
    expect(($('rdp-size-fit').element as HTMLInputElement).checked).toBe(true)
    await $('conn-domain').setValue('CORP')
    await $('rdp-size-fixed').setValue(true)
    await $('rdp-width').setValue('199')
    expect($('rdp-size-error').text()).toBe('The desktop width and height must be whole numbers from 200 to 8192.')
    expect($('dialog-save').attributes('disabled')).toBeDefined()
    await $('rdp-width').setValue('1600')
    await $('rdp-height').setValue('900')
    await $('dialog-save').trigger('click')
    await flushPromises()
    const saved = callMock.mock.calls.find(([m]) => m === `${SVC}.UpdateConnection`)?.[2] as { options: string }
    expect(JSON.parse(saved.options)).toEqual({ security: 'tls', domain: 'CORP', desktopSize: { width: 1600, height: 900 } })
    wrapper.unmount()
  })

  it('stays open with its contents when saving fails', async () => {
    replies.CreateConnection = () => Promise.reject(new Error('create connection: boom'))
    const { wrapper, $, vm } = await setup()
    vm.openNew()
    await flushPromises()
    await fill(wrapper, { 'conn-name': 'web', 'conn-host': 'h' })
    await $('dialog-save').trigger('click')
    await flushPromises()
    expect($('save-error').text()).toBe('The connection could not be saved: create connection: boom.')
    expect($('connection-dialog').exists()).toBe(true)
    expect((wrapper.find('#conn-name').element as HTMLInputElement).value).toBe('web')
    wrapper.unmount()
  })
})

describe('credentials', () => {
  it('lists credentials with their kind and user', async () => {
    credentials.push({ id: 6, name: 'deploy', type: 'ssh_key', username: 'git' })
    const { $, vm, wrapper } = await setup()
    vm.openNew()
    await flushPromises()
    expect($('credential-select').findAll('option').map((o) => o.text())).toEqual([
      'None', 'prod (Password — admin)', 'deploy (SSH Key)',
    ])
    wrapper.unmount()
  })

  it('saves a new password credential and selects it at once', async () => {
    replies.CreatePassword = () => {
      credentials.push({ id: 8, name: 'new-admin', type: 'password', username: 'root' })
      return Promise.resolve(credentials.at(-1))
    }
    const { $, vm, wrapper } = await setup()
    vm.openNew()
    await flushPromises()
    await $('add-credential-toggle').trigger('click')
    expect($('credential-save').attributes('disabled')).toBeDefined()
    await $('credential-name').setValue(' new-admin ')
    await $('credential-username').setValue(' root ')
    await $('credential-password').setValue(' pw ')
    await $('credential-save').trigger('click')
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith(`${APP}.CreatePassword`, 'new-admin', 'root', ' pw ', '')
    expect(($('credential-select').element as HTMLSelectElement).value).toBe('8')
    expect($('credential-name').exists()).toBe(false)
    wrapper.unmount()
  })

  it.each([
    ['ssh key create: bad key', 'ssh key create: bad key'],
    ['', 'Failed to save credential.'],
  ])('shows a failed key save as %j', async (message, shown) => {
    replies.CreateSSHKeyCredential = () => Promise.reject(new Error(message))
    const { $, vm, wrapper } = await setup()
    vm.openNew()
    await flushPromises()
    await $('add-credential-toggle').trigger('click')
    await $('credential-kind-ssh-key').trigger('click')
    await $('credential-name').setValue('k')
    await wrapper.find('[data-testid="credential-key"]').setValue('  -----BEGIN KEY-----  ')
    await $('credential-save').trigger('click')
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith(`${APP}.CreateSSHKeyCredential`, 'k', '', '-----BEGIN KEY-----', '')
    expect($('credential-error').text()).toBe(shown)
    expect($('credential-save').text()).toBe('Save Credential')
    wrapper.unmount()
  })

  it('edits the chosen credential, sending only what changed and keeping a blank password', async () => {
    replies.UpdateCredential = () => Promise.resolve({ ...credentials[0], username: 'root' })
    const { $, vm, wrapper } = await setup()
    vm.openEdit({ id: 2, name: 'web', hostname: 'w', port: 22, protocol: 'ssh', credentialId: 5 })
    await flushPromises()
    await $('credential-edit').trigger('click')
    expect(($('credential-name').element as HTMLInputElement).value).toBe('prod')
    expect(($('credential-username').element as HTMLInputElement).value).toBe('admin')
    expect($('credential-kind-password').exists()).toBe(false)
    await $('credential-username').setValue('root')
    await $('credential-save').trigger('click')
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith(`${APP}.UpdateCredential`, 5, { username: 'root' })
    expect($('credential-name').exists()).toBe(false)
    expect(($('credential-select').element as HTMLSelectElement).value).toBe('5')
    wrapper.unmount()
  })

  it.each([true, false])('deleting the chosen credential, confirmed: %s', async (yes) => {
    const confirm = vi.fn(() => yes)
    dialogAnswers.confirm = confirm
    const { $, vm, wrapper } = await setup()
    vm.openEdit({ id: 1, name: 'x', hostname: 'h', port: 22, protocol: 'ssh', credentialId: 5 })
    await flushPromises()
    await $('credential-delete').trigger('click')
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith('Delete credential "prod"? This cannot be undone.')
    expect(callMock.mock.calls.some(([m]) => m === `${APP}.DeleteCredential`)).toBe(yes)
    // The Delete button stands beside the list only while a credential is chosen.
    expect($('credential-delete').exists()).toBe(!yes)
    wrapper.unmount()
  })

  it('names an unknown credential by id and alerts a failed delete', async () => {
    const confirm = vi.fn(() => true)
    const alert = vi.fn()
    dialogAnswers.confirm = confirm
    dialogAnswers.alert = alert
    replies.DeleteCredential = () => Promise.reject(new Error('vault is locked'))
    const { $, vm, wrapper } = await setup()
    vm.openEdit({ id: 1, name: 'x', hostname: 'h', port: 22, protocol: 'ssh', credentialId: 42 })
    await flushPromises()
    await $('credential-delete').trigger('click')
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith('Delete credential "ID 42"? This cannot be undone.')
    expect(alert).toHaveBeenCalledWith('Failed to delete credential: vault is locked')
    wrapper.unmount()
  })
})

it('saves on Enter: the credential from its own fields, the connection from the others', async () => {
  replies.CreatePassword = () => {
    credentials.push({ id: 8, name: 'ops', type: 'password', username: 'root' })
    return Promise.resolve(credentials.at(-1))
  }
  const { $, vm, wrapper } = await setup()
  vm.openNew()
  await flushPromises()
  await fill(wrapper, { 'conn-name': 'web', 'conn-host': 'h' })
  await $('add-credential-toggle').trigger('click')
  await $('credential-name').setValue('ops')
  await $('credential-username').setValue('root')
  await $('credential-password').setValue('pw')
  const enter = () => new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })
  $('credential-password').element.dispatchEvent(enter())
  await flushPromises()
  expect(callMock).toHaveBeenCalledWith(`${APP}.CreatePassword`, 'ops', 'root', 'pw', '')
  expect(callMock).not.toHaveBeenCalledWith(`${SVC}.CreateConnection`, expect.anything())
  expect($('connection-dialog').exists()).toBe(true)

  wrapper.find('#conn-host').element.dispatchEvent(enter())
  await flushPromises()
  expect(callMock).toHaveBeenCalledWith(`${SVC}.CreateConnection`, expect.objectContaining({ name: 'web', credentialId: 8 }))
  expect($('connection-dialog').exists()).toBe(false)
  wrapper.unmount()
})

it('closes on Escape and on a backdrop click', async () => {
  const { $, vm, wrapper } = await setup()
  vm.openNew()
  await flushPromises()
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
  await flushPromises()
  expect($('connection-dialog').exists()).toBe(false)
  vm.openNew()
  await flushPromises()
  await $('connection-dialog').element.parentElement!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
  await flushPromises()
  expect($('connection-dialog').exists()).toBe(false)
  wrapper.unmount()
})
