// The settings dialog over a stand-in bridge: which sections it has, what it
// reads and writes through the settings service, and the known-hosts list.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useDialogStore } from '../stores/dialog'
import type { StoredHostKey } from '../types'
import SettingsDialog from './SettingsDialog.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const SETTINGS = 'internal/settings.SettingsService'
const APP = 'internal/app.TarnelApp'
let stored: Record<string, string>
let hostKeys: StoredHostKey[]
let failSet: string | null

const callMock = vi.mocked(call)
const callsOf = (method: string) => callMock.mock.calls.filter((c) => c[0] === method).map((c) => c.slice(1))

const key = (hostname: string, port: number, keyType: string, fingerprint: string): StoredHostKey => ({
  hostname, port, keyType, fingerprint, firstSeen: '2024-03-05T14:07:09Z',
})

beforeEach(() => {
  setActivePinia(createPinia())
  stored = {}
  failSet = null
  hostKeys = [
    key('db.example', 22, 'ssh-ed25519', 'SHA256:q3+7bJdVxWm0'),
    key('desk.example', 3389, 'rdp-x509-sha256', 'ab:cd:ef:01'),
    key('web.example', 2222, 'ecdsa-sha2-nistp256', 'SHA256:Zz9kLm'),
  ]
  callMock.mockReset()
  callMock.mockImplementation((async (method: string, ...args: unknown[]) => {
    switch (method) {
      case `${SETTINGS}.GetDefault`:
        return stored[args[0] as string] ?? args[1]
      case `${SETTINGS}.Set`:
        if (failSet) throw new Error(failSet)
        stored[args[0] as string] = args[1] as string
        return {}
      case `${APP}.ListHostKeys`:
        return hostKeys
      case `${APP}.ForgetHostKey`:
        hostKeys = hostKeys.filter((k) => !(k.hostname === args[0] && k.port === args[1] && k.keyType === args[2]))
        return {}
    }
    throw new Error(`unexpected call ${method}`)
  }) as never)
})

async function opened(section?: string) {
  const wrapper = mount(SettingsDialog, { attachTo: document.body })
  wrapper.vm.open(section)
  await flushPromises()
  const $ = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const rows = () => wrapper.findAll('[data-testid="known-host"]')
  return { wrapper, $, rows }
}

describe('SettingsDialog', () => {
  it('opens on Security and shows each section from the navigation column', async () => {
    const { wrapper, $ } = await opened()
    expect($('settings-section-security').text()).toContain("When a host's key is not yet known")
    expect(wrapper.findAll('nav button').map((b) => b.text())).toEqual(['Security', 'Terminal', 'Known hosts'])
    await $('settings-nav-terminal').trigger('click')
    expect($('settings-section-terminal').text()).toContain('Shell integration (follow the remote folder)')
    expect($('settings-nav-terminal').attributes('aria-current')).toBe('page')
    await $('settings-nav-known-hosts').trigger('click')
    await flushPromises()
    expect($('settings-section-known-hosts').exists()).toBe(true)
    wrapper.unmount()
  })

  it.each([
    ['Done', (w: Awaited<ReturnType<typeof opened>>) => w.$('settings-done').trigger('click')],
    ['the close cross', (w: Awaited<ReturnType<typeof opened>>) => w.$('settings-close').trigger('click')],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
  ])('closes with %s', async (_name, close) => {
    const view = await opened()
    await close(view)
    await flushPromises()
    expect(view.$('settings-dialog').exists()).toBe(false)
    view.wrapper.unmount()
  })

  it('leaves Escape to a question shown over it', async () => {
    const { wrapper, $ } = await opened()
    void useDialogStore().confirm('Delete it?')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect($('settings-dialog').exists()).toBe(true)
    wrapper.unmount()
  })
})

describe('settings it writes', () => {
  it('shows the stored host-key policy and writes a new choice', async () => {
    stored.ssh_host_key_policy = 'accept-new'
    const { wrapper, $ } = await opened()
    expect($('host-key-policy-accept-new').attributes('aria-checked')).toBe('true')
    expect($('host-key-policy-ask').attributes('aria-checked')).toBe('false')
    await $('host-key-policy-ask').trigger('click')
    await flushPromises()
    expect(callsOf(`${SETTINGS}.Set`)).toEqual([['ssh_host_key_policy', 'ask']])
    expect($('host-key-policy-ask').attributes('aria-checked')).toBe('true')
    // Choosing what is chosen writes nothing.
    await $('host-key-policy-ask').trigger('click')
    expect(callsOf(`${SETTINGS}.Set`)).toHaveLength(1)
    wrapper.unmount()
  })

  it('reads unset settings as their defaults and writes nothing for them', async () => {
    const { wrapper, $ } = await opened()
    expect($('host-key-policy-ask').attributes('aria-checked')).toBe('true')
    await $('settings-nav-terminal').trigger('click')
    await flushPromises()
    expect($('setting-shell-integration').attributes('aria-checked')).toBe('true')
    expect($('setting-confirm-multiline-paste').attributes('aria-checked')).toBe('true')
    expect(callsOf(`${SETTINGS}.GetDefault`)).toEqual([
      ['ssh_host_key_policy', 'ask'],
      ['shell_integration', 'true'],
      ['confirm_multiline_paste', 'true'],
    ])
    expect(callsOf(`${SETTINGS}.Set`)).toEqual([])
    wrapper.unmount()
  })

  it.each([
    ['setting-shell-integration', 'shell_integration'],
    ['setting-confirm-multiline-paste', 'confirm_multiline_paste'],
  ])('%s switches off and on again as "false" and "true"', async (testid, settingKey) => {
    const { wrapper, $ } = await opened('terminal')
    await $(testid).trigger('click')
    await flushPromises()
    expect($(testid).attributes('aria-checked')).toBe('false')
    await $(testid).trigger('click')
    await flushPromises()
    expect(callsOf(`${SETTINGS}.Set`)).toEqual([[settingKey, 'false'], [settingKey, 'true']])
    expect($(testid).attributes('aria-checked')).toBe('true')
    wrapper.unmount()
  })

  it('puts the old value back and says why when a write fails', async () => {
    failSet = JSON.stringify({ message: 'database is locked', cause: null, kind: 'RuntimeError' })
    const alert = vi.spyOn(useDialogStore(), 'alert').mockResolvedValue()
    const { wrapper, $ } = await opened('terminal')
    await $('setting-confirm-multiline-paste').trigger('click')
    await flushPromises()
    expect(alert).toHaveBeenCalledWith('The setting could not be saved: database is locked')
    expect($('setting-confirm-multiline-paste').attributes('aria-checked')).toBe('true')
    wrapper.unmount()
  })
})

describe('known hosts', () => {
  const texts = (rows: ReturnType<Awaited<ReturnType<typeof opened>>['rows']>) =>
    rows.map((r) => `${r.find('[data-testid="known-host-address"]').text()} ${r.find('[data-testid="known-host-type"]').text()}`)

  it('lists every key with its host, port, type, fingerprint and first sighting; a certificate by name', async () => {
    const { wrapper, rows } = await opened('known-hosts')
    expect(texts(rows())).toEqual([
      'db.example:22 ssh-ed25519',
      'desk.example:3389 RDP certificate',
      'web.example:2222 ecdsa-sha2-nistp256',
    ])
    const first = rows()[0]
    expect(first.find('[data-testid="known-host-fingerprint"]').text()).toBe('SHA256:q3+7bJdVxWm0')
    expect(first.text()).toContain('First seen')
    expect(first.text()).toContain('2024')
    wrapper.unmount()
  })

  it.each([
    ['a host, in any case', 'DB.EXAMPLE', ['db.example:22 ssh-ed25519']],
    ['a host and port', 'example:2222', ['web.example:2222 ecdsa-sha2-nistp256']],
    ['a key type', 'ecdsa', ['web.example:2222 ecdsa-sha2-nistp256']],
    ['the certificate by its shown name', 'certificate', ['desk.example:3389 RDP certificate']],
    ['part of a fingerprint', 'zz9K', ['web.example:2222 ecdsa-sha2-nistp256']],
    ['surrounding spaces', '  ed25519 ', ['db.example:22 ssh-ed25519']],
  ])('finds by %s', async (_name, query, found) => {
    const { wrapper, $, rows } = await opened('known-hosts')
    await $('known-hosts-search').setValue(query)
    expect(texts(rows())).toEqual(found)
    wrapper.unmount()
  })

  it('says so in a sentence when nothing is stored, or nothing matches', async () => {
    const view = await opened('known-hosts')
    await view.$('known-hosts-search').setValue('nowhere')
    expect(view.rows()).toHaveLength(0)
    expect(view.$('known-hosts-empty').text()).toBe('No stored key matches "nowhere".')
    view.wrapper.unmount()

    hostKeys = []
    const empty = await opened('known-hosts')
    expect(empty.$('known-hosts-empty').text()).toBe(
      "No host keys are stored yet. Tarnel remembers a host's key the first time you connect to it.",
    )
    empty.wrapper.unmount()
  })

  it('asks before deleting, and deletes nothing on no', async () => {
    const confirm = vi.spyOn(useDialogStore(), 'confirm').mockResolvedValue(false)
    const { wrapper, rows } = await opened('known-hosts')
    await rows()[1].find('[data-testid="known-host-delete"]').trigger('click')
    await flushPromises()
    expect(confirm).toHaveBeenCalledWith(
      'Delete the stored RDP certificate of desk.example:3389? The next connection to this host will treat its certificate as new.',
      { confirmLabel: 'Delete', danger: true },
    )
    expect(callsOf(`${APP}.ForgetHostKey`)).toEqual([])
    expect(rows()).toHaveLength(3)
    wrapper.unmount()
  })

  it('deletes that one key on yes and shows the list as it is now', async () => {
    const confirm = vi.spyOn(useDialogStore(), 'confirm').mockResolvedValue(true)
    const { wrapper, $, rows } = await opened('known-hosts')
    await $('known-hosts-search').setValue('web')
    await rows()[0].find('[data-testid="known-host-delete"]').trigger('click')
    await flushPromises()
    expect(confirm.mock.calls[0][0]).toBe(
      'Delete the stored ecdsa-sha2-nistp256 key of web.example:2222? The next connection to this host will treat its key as new.',
    )
    expect(callsOf(`${APP}.ForgetHostKey`)).toEqual([['web.example', 2222, 'ecdsa-sha2-nistp256']])
    expect(callsOf(`${APP}.ListHostKeys`)).toHaveLength(2)
    expect($('known-hosts-empty').text()).toBe('No stored key matches "web".')
    await $('known-hosts-search').setValue('')
    expect(texts(rows())).toEqual(['db.example:22 ssh-ed25519', 'desk.example:3389 RDP certificate'])
    wrapper.unmount()
  })

  it('says in plain words when the list cannot be read or a delete fails', async () => {
    vi.spyOn(useDialogStore(), 'confirm').mockResolvedValue(true)
    const alert = vi.spyOn(useDialogStore(), 'alert').mockResolvedValue()
    const fallback = callMock.getMockImplementation()!
    callMock.mockImplementation((async (method: string, ...args: unknown[]) => {
      if (method === `${APP}.ForgetHostKey`) throw new Error('{"message":"delete host key: disk I/O error","cause":null}')
      return fallback(method, ...args)
    }) as never)
    const { wrapper, rows } = await opened('known-hosts')
    await rows()[0].find('[data-testid="known-host-delete"]').trigger('click')
    await flushPromises()
    expect(alert).toHaveBeenCalledWith('The key could not be deleted: delete host key: disk I/O error')
    expect(rows()).toHaveLength(3)
    wrapper.unmount()

    callMock.mockImplementation((async (method: string) => {
      if (method === `${APP}.ListHostKeys`) throw new Error('list host keys: no such table: host_keys')
      return {}
    }) as never)
    const failed = await opened('known-hosts')
    expect(failed.$('known-hosts-error').text()).toBe('The stored keys could not be read: list host keys: no such table: host_keys')
    failed.wrapper.unmount()
  })
})
