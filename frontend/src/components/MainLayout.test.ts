import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAppStore } from '../stores/app'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import { useSessionStore } from '../stores/session'
import type { Connection, SessionTab } from '../types'
import { answerDialogs, dialogAnswers } from '../stores/dialogAnswers'
import MainLayout from './MainLayout.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const SVC = 'internal/connections.ConnectionService'
let stored: Connection[]
let replies: Record<string, () => Promise<unknown>>

beforeEach(() => {
  stored = []
  replies = {}
  callMock.mockReset()
  callMock.mockImplementation(((method: string) => {
    const short = method.split('.').pop()!
    if (replies[short]) return replies[short]()
    if (short === 'ListConnections') return Promise.resolve(stored)
    if (short.startsWith('List')) return Promise.resolve([])
    if (short === 'CheckForUpdate') return Promise.reject(new Error('not bound'))
    return Promise.resolve({})
  }) as never)
  vi.spyOn(console, 'error').mockImplementation(() => {})
  dialogAnswers.confirm = () => false
})

const tab = (id: string, protocol: 'ssh' | 'rdp' = 'rdp'): SessionTab => ({
  id, key: id, connectionId: 1, name: id, protocol, active: true,
})

async function setup(tabs: SessionTab[] = [], active: string | null = null) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const sessions = useSessionStore()
  sessions.sessions = tabs
  sessions.activeSessionId = active
  useAppStore().isUnlocked = true
  answerDialogs()
  const wrapper = mount(MainLayout, { global: { plugins: [pinia] }, attachTo: document.body })
  await flushPromises()
  const $ = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  return { wrapper, $, sessions }
}

describe('first-run import offer', () => {
  it.each([
    [[], true],
    [[{ id: 1, name: 'a', hostname: 'a', port: 22, protocol: 'ssh' }], false],
  ])('with %j stored, shown: %s', async (list, shown) => {
    stored = list as Connection[]
    const { $, wrapper } = await setup()
    expect($('first-run-offer').exists()).toBe(shown)
    wrapper.unmount()
  })

  it.each(['first-run-skip', 'first-run-import'])('%s closes it', async (button) => {
    const { $, wrapper } = await setup()
    expect($('first-run-offer').text()).toContain('No connections found')
    await $(button).trigger('click')
    expect($('first-run-offer').exists()).toBe(false)
    wrapper.unmount()
  })
})

describe('shortcuts', () => {
  function press(target: EventTarget, key: string, extra: KeyboardEventInit = {}) {
    const event = new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true, ...extra })
    target.dispatchEvent(event)
    return event
  }

  it('Ctrl+W closes the active tab, but not while a text area (the terminal) has the focus', async () => {
    stored = [{ id: 1, name: 'a', hostname: 'a', port: 22, protocol: 'rdp' }]
    const { wrapper, sessions } = await setup([tab('s1'), tab('s2')], 's2')
    const area = document.createElement('textarea')
    document.body.appendChild(area)
    const inField = press(area, 'w')
    await flushPromises()
    expect(inField.defaultPrevented).toBe(false)
    expect(sessions.sessions).toHaveLength(2)

    // The session is live: closing asks first.
    const asked: string[] = []
    dialogAnswers.confirm = (message) => (asked.push(message), true)
    const onPage = press(document.body, 'w')
    await flushPromises()
    expect(onPage.defaultPrevented).toBe(true)
    expect(asked).toEqual(['Close "s2"? Its session is still connected and will end.'])
    expect(sessions.sessions.map((t) => t.id)).toEqual(['s1'])
    expect(sessions.activeSessionId).toBe('s1')
    area.remove()
    wrapper.unmount()
  })

  it.each([
    ['3', false, 's1'],
    ['2', true, 's2'],
  ])('Ctrl+%s with two tabs: prevented %s, active %s', async (digit, prevented, active) => {
    const { wrapper, sessions } = await setup([tab('s1'), tab('s2')], 's1')
    const event = press(document.body, digit)
    expect(event.defaultPrevented).toBe(prevented)
    expect(sessions.activeSessionId).toBe(active)
    wrapper.unmount()
  })

  it('Ctrl+B hides and shows the sidebar; Ctrl+K toggles the palette even from a field', async () => {
    const { wrapper, $ } = await setup()
    press(document.body, 'b')
    await flushPromises()
    expect($('sidebar').exists()).toBe(false)
    press(document.body, 'b')
    await flushPromises()
    expect($('sidebar').exists()).toBe(true)

    press($('quick-connect').element, 'k')
    await flushPromises()
    expect($('palette').exists()).toBe(true)
    press($('palette-input').element, 'k')
    await flushPromises()
    expect($('palette').exists()).toBe(false)

    // Behind the lock screen the window's keys do nothing.
    useAppStore().isUnlocked = false
    press(document.body, 'b')
    press(document.body, 'k')
    await flushPromises()
    expect($('sidebar').exists()).toBe(true)
    expect($('palette').exists()).toBe(false)
    wrapper.unmount()
  })

  it('stops listening once the layout is gone', async () => {
    const { wrapper, sessions } = await setup([tab('s1'), tab('s2')], 's1')
    wrapper.unmount()
    const event = press(document.body, '2')
    expect(event.defaultPrevented).toBe(false)
    expect(sessions.activeSessionId).toBe('s1')
  })
})

describe('top bar', () => {
  it.each([
    [0, '0 sessions'],
    [1, '1 session'],
    [2, '2 sessions'],
  ])('%d tabs read %j', async (n, text) => {
    const { wrapper, $ } = await setup(Array.from({ length: n }, (_, i) => tab(`s${i}`)))
    expect($('session-count').text()).toBe(text)
    wrapper.unmount()
  })

  it('quick connect stores the connection, opens it and empties the field', async () => {
    replies.CreateConnection = () => Promise.resolve({ id: 41 })
    replies.ConnectRDP = () => Promise.resolve('r1')
    const { wrapper, $, sessions } = await setup()
    await $('quick-connect').setValue('admin@10.0.0.5:3389')
    await $('quick-connect').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(callMock).toHaveBeenCalledWith(`${SVC}.CreateConnection`, expect.objectContaining({
      name: 'admin@10.0.0.5', protocol: 'rdp', tags: ['admin'], options: '{"username":"admin"}',
    }))
    expect(callMock).toHaveBeenCalledWith('internal/app.TarnelApp.ConnectRDP', 41, 1920, 1080)
    expect(useConnectionStore().connections.map((c) => c.id)).toContain(41)
    expect(sessions.sessions.map((t) => t.name)).toEqual(['admin@10.0.0.5'])
    expect(($('quick-connect').element as HTMLInputElement).value).toBe('')
    wrapper.unmount()
  })

  it('keeps the text when the connection cannot be stored', async () => {
    replies.CreateConnection = () => Promise.reject(new Error('db'))
    const { wrapper, $ } = await setup()
    await $('quick-connect').setValue('web1')
    await $('quick-connect').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('Quick connect failed:', expect.any(Error))
    expect(($('quick-connect').element as HTMLInputElement).value).toBe('web1')
    wrapper.unmount()
  })

  it.each([
    ['the gear', async ($: Awaited<ReturnType<typeof setup>>['$']) => $('settings-button').trigger('click')],
    ['the File menu', async ($: Awaited<ReturnType<typeof setup>>['$']) => {
      await $('file-menu').trigger('click')
      const item = $('file-menu-items').findAll('[role="menuitem"]').find((i) => i.text() === 'Settings')!
      await item.trigger('mousedown')
    }],
    ['the command palette', async ($: Awaited<ReturnType<typeof setup>>['$']) => {
      await $('palette-button').trigger('click')
      await $('palette-input').setValue('settings')
      await $('palette-input').trigger('keydown', { key: 'Enter' })
    }],
  ])('%s opens the settings', async (_name, open) => {
    const { wrapper, $ } = await setup()
    expect($('settings-dialog').exists()).toBe(false)
    await open($)
    await flushPromises()
    expect($('settings-dialog').exists()).toBe(true)
    expect($('palette').exists()).toBe(false)
    wrapper.unmount()
  })

  it('the lock button locks the vault; connections saved meanwhile show on unlock', async () => {
    const { wrapper, $ } = await setup()
    await $('lock-button').trigger('click')
    expect(callMock).toHaveBeenCalledWith('internal/app.TarnelApp.Lock')
    stored = [{ id: 9, name: 'saved while locked', hostname: 'h', port: 22, protocol: 'ssh' } as never]
    useAppStore().isUnlocked = true
    await flushPromises()
    expect(useConnectionStore().connections.map((c) => c.name)).toEqual(['saved while locked'])
    wrapper.unmount()
  })
})

it('keeps the connection tree when an SSH session becomes active', async () => {
  const { wrapper, $, sessions } = await setup([tab('r1'), tab('s1', 'ssh')], 'r1')
  sessions.activateSession('s1')
  await flushPromises()
  expect($('connection-search').exists()).toBe(true)
  wrapper.unmount()
})

describe('the SFTP side of the sidebar', () => {
  it('is offered beside an SSH tab only, shows its files, and gives way to the list on an RDP tab', async () => {
    const { wrapper, $, sessions } = await setup([tab('r1'), tab('s1', 'ssh')], 'r1')
    expect($('sidebar-sftp').exists()).toBe(false)
    sessions.activateSession('s1')
    await flushPromises()
    await $('sidebar-sftp').trigger('click')
    await flushPromises()
    expect($('file-browser').exists()).toBe(true)
    expect($('connection-search').exists()).toBe(false)
    expect(callMock).toHaveBeenCalledWith('internal/sftp.SFTPService.List', 's1', expect.any(String))

    sessions.activateSession('r1')
    await flushPromises()
    expect($('file-browser').exists()).toBe(false)
    expect($('sidebar-sftp').exists()).toBe(false)
    expect($('connection-search').exists()).toBe(true)
    // Back on the SSH tab, its files again.
    sessions.activateSession('s1')
    await flushPromises()
    expect($('file-browser').exists()).toBe(true)
    wrapper.unmount()
  })

  it('opens from the command palette\'s "Browse files", offered only beside an SSH tab', async () => {
    const { wrapper, $, sessions } = await setup([tab('r1'), tab('s1', 'ssh')], 'r1')
    const paletteLabels = () => wrapper.findAll('[data-testid="palette-item"]').map((e) => e.text())
    await (wrapper.findComponent({ name: 'CommandPalette' }).vm as unknown as { open: () => Promise<void> }).open()
    await flushPromises()
    expect(paletteLabels()).not.toContain('Browse files')
    sessions.activateSession('s1')
    await flushPromises()
    const browse = wrapper.findAll('[data-testid="palette-item"]').find((e) => e.text() === 'Browse files')!
    await browse.trigger('click')
    await flushPromises()
    expect($('file-browser').exists()).toBe(true)
    wrapper.unmount()
  })
})
