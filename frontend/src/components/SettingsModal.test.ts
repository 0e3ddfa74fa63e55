// The settings dialog over a stand-in bridge: which sections it has, what it
// reads and writes through the settings service, and the known-hosts list.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useDialogStore } from '../stores/dialog'
import type { StoredHostKey } from '../types'
import { usePreferencesStore } from '../stores/preferences'
import { useSessionStore } from '../stores/session'
import SettingsModal from './SettingsModal.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const SETTINGS = 'internal/settings.SettingsService'
const APP = 'internal/app.TarnelApp'
const THEMES = 'internal/theme.ThemeService'
let vaultPassword: string
let stored: Record<string, string>
let hostKeys: StoredHostKey[]
let failSet: string | null

const callMock = vi.mocked(call)
const callsOf = (method: string) => callMock.mock.calls.filter((c) => c[0] === method).map((c) => c.slice(1))

const key = (hostname: string, port: number, keyType: string, fingerprint: string): StoredHostKey => ({
  hostname, port, keyType, fingerprint, firstSeen: '2024-03-05T14:07:09Z',
})

const theme = (name: string, background: string) => ({
  id: 1, name, background, foreground: '#ffffff', cursor: '#ffffff', black: '#000000', red: '#ff0000', green: '', yellow: '',
  blue: '', magenta: '', cyan: '', white: '', brightBlack: '', brightRed: '', brightGreen: '', brightYellow: '',
  brightBlue: '', brightMagenta: '', brightCyan: '', brightWhite: '', isBuiltin: true,
})

beforeEach(() => {
  setActivePinia(createPinia())
  stored = {}
  vaultPassword = 'old-master-pw'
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
      case `${THEMES}.List`:
        return [theme('Dracula', '#282a36'), theme('Nord', '#2e3440')]
      case `${APP}.GetVersion`:
        return '0.8.2'
      case `${APP}.GetDatabasePath`:
        return '/home/ana/.local/share/tarnel/tarnel.db'
      case `${APP}.Unlock`:
        if (args[0] !== vaultPassword) throw new Error(JSON.stringify({ message: 'incorrect master password', cause: null }))
        return {}
      case `${APP}.CreateVault`:
        vaultPassword = args[0] as string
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
  const wrapper = mount(SettingsModal, { attachTo: document.body })
  wrapper.vm.open(section)
  await flushPromises()
  const $ = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const rows = () => wrapper.findAll('[data-testid="known-host"]')
  return { wrapper, $, rows }
}

describe('SettingsModal', () => {
  it('opens on General and shows each section from the navigation column', async () => {
    const { wrapper, $ } = await opened()
    expect($('settings-section-general').text()).toContain('Default Protocol')
    expect(wrapper.findAll('nav button').map((b) => b.text())).toEqual([
      'General', 'Terminal', 'Vault', 'Security', 'Known hosts', 'Copilot', 'About',
    ])
    await $('settings-nav-about').trigger('click')
    await flushPromises()
    expect($('about-version').text()).toBe('0.8.2')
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
    ['the close cross', (w: Awaited<ReturnType<typeof opened>>) => w.$('settings-dialog-close').trigger('click')],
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
    const { wrapper, $ } = await opened('security')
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
    const { wrapper, $ } = await opened('security')
    expect($('host-key-policy-ask').attributes('aria-checked')).toBe('true')
    await $('settings-nav-terminal').trigger('click')
    await flushPromises()
    expect($('setting-shell-integration').attributes('aria-checked')).toBe('true')
    expect($('setting-confirm-multiline-paste').attributes('aria-checked')).toBe('true')
    expect(callsOf(`${SETTINGS}.GetDefault`)).toEqual([
      ['ssh_host_key_policy', 'ask'],
      ['shell_integration', 'true'],
      ['confirm_multiline_paste', 'true'],
      ['sftp_follow_terminal', 'true'],
    ])
    expect(callsOf(`${SETTINGS}.Set`)).toEqual([])
    wrapper.unmount()
  })

  it.each([
    ['setting-shell-integration', 'shell_integration'],
    ['setting-confirm-multiline-paste', 'confirm_multiline_paste'],
    ['setting-sftp-follow-terminal', 'sftp_follow_terminal'],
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

describe('window-wide preferences', () => {
  async function loaded(section: string) {
    await usePreferencesStore().load()
    return opened(section)
  }

  it('shows the defaults when nothing is stored, and writes nothing', async () => {
    const { wrapper, $ } = await loaded('general')
    expect(($('setting-default-protocol').element as HTMLSelectElement).value).toBe('ssh')
    expect(($('setting-sidebar-width').element as HTMLInputElement).value).toBe('240')
    expect($('settings-section-general').text()).toContain('Sidebar Width: 240px')
    await $('settings-nav-terminal').trigger('click')
    expect(($('setting-terminal-theme').element as HTMLSelectElement).value).toBe('Dracula')
    expect(($('setting-font-size').element as HTMLInputElement).value).toBe('14')
    expect(($('setting-scrollback').element as HTMLInputElement).value).toBe('5000')
    expect(callsOf(`${SETTINGS}.Set`)).toEqual([])
    wrapper.unmount()
  })

  it('reads what is stored, and a value out of range or not a number as the nearest allowed or the default', async () => {
    Object.assign(stored, { sidebar_width: '9999', font_size: 'big', scrollback_buffer: '250', default_protocol: 'rdp' })
    const prefs = usePreferencesStore()
    await prefs.load()
    expect([prefs.sidebarWidth, prefs.fontSize, prefs.scrollback, prefs.defaultProtocol]).toEqual([400, 14, 250, 'rdp'])
  })

  it('writes each change at once, kept within range', async () => {
    const { wrapper, $ } = await loaded('general')
    await $('setting-sidebar-width').setValue('250')
    expect($('settings-section-general').text()).toContain('Sidebar Width: 250px')
    await $('setting-default-protocol').setValue('rdp')
    await $('settings-nav-terminal').trigger('click')
    await $('setting-font-size').setValue('40')
    await $('setting-font-size').trigger('change')
    await $('setting-scrollback').setValue('not a number')
    await $('setting-scrollback').trigger('change')
    await flushPromises()
    expect(callsOf(`${SETTINGS}.Set`)).toEqual([
      ['sidebar_width', '250'],
      ['default_protocol', 'rdp'],
      ['font_size', '32'],
    ])
    expect(($('setting-font-size').element as HTMLInputElement).value).toBe('32')
    expect(($('setting-scrollback').element as HTMLInputElement).value).toBe('5000')
    wrapper.unmount()
  })

  it('a theme chosen here recolours the terminals and is remembered under both keys', async () => {
    const { wrapper, $ } = await loaded('terminal')
    expect(useSessionStore().activeTheme?.name).toBe('Dracula')
    await $('setting-terminal-theme').setValue('Nord')
    await flushPromises()
    expect(useSessionStore().activeTheme).toMatchObject({ name: 'Nord', background: '#2e3440' })
    expect(callsOf(`${SETTINGS}.Set`)).toEqual([['active_theme', 'Nord'], ['terminal_theme', 'Nord']])
    wrapper.unmount()
  })
})

describe('vault', () => {
  function answering(values: string[] | null) {
    const dialogs = useDialogStore()
    vi.spyOn(dialogs, 'form').mockResolvedValue(values && { values, checked: false })
    return vi.spyOn(dialogs, 'alert').mockResolvedValue()
  }

  it.each([
    ['a confirmation that differs', ['old-master-pw', 'new-master-pw', 'new-master-pX'], 'Passwords do not match.'],
    ['a short new password', ['old-master-pw', 'short', 'short'], 'The new master password must be at least 8 characters.'],
  ])('refuses %s before asking the vault', async (_name, values, message) => {
    const alert = answering(values)
    const { wrapper, $ } = await opened('vault')
    await $('change-master-password').trigger('click')
    await flushPromises()
    expect(alert).toHaveBeenCalledWith(message)
    expect(callsOf(`${APP}.Unlock`)).toEqual([])
    expect(callsOf(`${APP}.CreateVault`)).toEqual([])
    wrapper.unmount()
  })

  it('checks the current password first, then re-keys with the new one', async () => {
    const alert = answering(['wrong-password', 'new-master-pw', 'new-master-pw'])
    const { wrapper, $ } = await opened('vault')
    await $('change-master-password').trigger('click')
    await flushPromises()
    expect(alert).toHaveBeenLastCalledWith('The current master password is not correct. Nothing was changed.')
    expect(callsOf(`${APP}.CreateVault`)).toEqual([])

    answering(['old-master-pw', 'new-master-pw', 'new-master-pw'])
    await $('change-master-password').trigger('click')
    await flushPromises()
    expect(callsOf(`${APP}.CreateVault`)).toEqual([['new-master-pw']])
    expect(vi.mocked(useDialogStore().alert)).toHaveBeenLastCalledWith('Master password changed successfully.')
    wrapper.unmount()
  })

  it('names the real place of the database in the backup messages', async () => {
    const alert = answering(null)
    const { wrapper, $ } = await opened('vault')
    await $('export-vault').trigger('click')
    await $('import-vault').trigger('click')
    expect(alert.mock.calls.map((c) => c[0])).toEqual([
      'Export vault is not yet available. Your data is stored in /home/ana/.local/share/tarnel/tarnel.db',
      'Import vault is not yet available. Quit Tarnel, then copy tarnel.db to /home/ana/.local/share/tarnel/ to restore.',
    ])
    wrapper.unmount()
  })
})
