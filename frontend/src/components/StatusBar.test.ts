import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import { useSessionStore } from '../stores/session'
import StatusBar from './StatusBar.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const UPD = 'internal/updater.UpdateService'

beforeEach(() => {
  callMock.mockReset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

async function setup(check: () => Promise<unknown>) {
  callMock.mockImplementation(((m: string) => (m.endsWith('CheckForUpdate') ? check() : Promise.resolve({}))) as never)
  const pinia = createPinia()
  setActivePinia(pinia)
  const wrapper = mount(StatusBar, { global: { plugins: [pinia] } })
  await flushPromises()
  return { wrapper, $: (id: string) => wrapper.find(`[data-testid="${id}"]`) }
}

it('reads "Ready" with no terminal fields until an SSH session, and its terminal size once known', async () => {
  const { wrapper, $ } = await setup(() => Promise.reject(new Error('unknown method')))
  expect(wrapper.text()).toContain('Ready')
  expect($('status-size').exists()).toBe(false)
  expect(wrapper.text()).not.toContain('UTF-8')
  expect($('update-button').exists()).toBe(false)

  useConnectionStore().connections = [{ id: 1, name: 'web', hostname: '10.0.0.1', port: 2222, protocol: 'ssh' }]
  const sessions = useSessionStore()
  sessions.sessions = [
    { id: 's1', key: 's1', connectionId: 1, name: 'web', protocol: 'ssh', active: true, username: 'ops' },
    { id: 's2', key: 's2', connectionId: 9, name: 'gone (2)', protocol: 'rdp', active: true },
  ]
  sessions.activeSessionId = 's1'
  await flushPromises()
  expect(wrapper.text()).toContain('SSH')
  expect($('status-target').text()).toBe('ops@10.0.0.1:2222')
  expect($('status-size').text()).toBe('120×40')
  sessions.setTerminalDimensions('s1', 200, 50)
  await flushPromises()
  expect($('status-size').text()).toBe('200×50')

  sessions.activateSession('s2')
  await flushPromises()
  expect(wrapper.text()).toContain('RDP')
  expect($('status-target').text()).toBe('gone (2)')
  expect($('status-size').exists()).toBe(false)
  wrapper.unmount()
})

it('offers an available update, downloads and applies it, and goes back to idle on failure', async () => {
  const info = { available: true, latestVersion: '0.9.0', currentVersion: '0.8.2' }
  const { wrapper, $ } = await setup(() => Promise.resolve(info))
  expect($('update-button').text()).toBe('v0.9.0 available — Update')

  let fail: (err: Error) => void = () => {}
  callMock.mockImplementation(((m: string) =>
    m.endsWith('DownloadUpdate') ? new Promise((_, reject) => (fail = reject)) : Promise.resolve({})) as never)
  await $('update-button').trigger('click')
  expect($('update-button').text()).toBe('Downloading...')
  expect($('update-button').attributes('disabled')).toBeDefined()
  await $('update-button').trigger('click')
  expect(callMock.mock.calls.filter(([m]) => m === `${UPD}.DownloadUpdate`)).toEqual([[`${UPD}.DownloadUpdate`, info]])
  fail(new Error('sha mismatch'))
  await flushPromises()
  expect(console.error).toHaveBeenCalledWith('Update failed:', expect.any(Error))
  expect($('update-button').text()).toBe('v0.9.0 available — Update')

  callMock.mockImplementation(((m: string) =>
    Promise.resolve(m.endsWith('DownloadUpdate') ? '/tmp/tarnel-0.9.0-setup.exe' : {})) as never)
  await $('update-button').trigger('click')
  await flushPromises()
  expect(callMock).toHaveBeenLastCalledWith(`${UPD}.ApplyUpdate`, '/tmp/tarnel-0.9.0-setup.exe')
  wrapper.unmount()
})

it('emits open-theme-picker from the theme button', async () => {
  const { wrapper, $ } = await setup(() => Promise.resolve({ available: false, latestVersion: '' }))
  expect($('theme-button').text()).toBe('Theme: Dracula')
  await $('theme-button').trigger('click')
  expect(wrapper.emitted('open-theme-picker')).toHaveLength(1)
  wrapper.unmount()
})
