import type { CredentialChanges } from '../api/app'
import type { CreateConnectionInput, Credential, Protocol, UpdateConnectionInput } from '../types'
import { optionsWithRdp, rdpSettings, rdpSettingsProblem, type RdpSettings } from './rdpOptions'

export const COLOR_LABELS = [
  { value: '', swatch: '#30363d', title: 'None' },
  { value: 'red', swatch: '#f85149', title: 'Red' },
  { value: 'orange', swatch: '#d29922', title: 'Orange' },
  { value: 'green', swatch: '#3fb950', title: 'Green' },
  { value: 'blue', swatch: '#58a6ff', title: 'Blue' },
  { value: 'purple', swatch: '#bc8cff', title: 'Purple' },
  { value: 'pink', swatch: '#f778ba', title: 'Pink' },
] as const

/** The colour a label is drawn in; null for none or an unknown label. */
export function labelSwatch(color: string | null | undefined): string | null {
  if (!color) return null
  return COLOR_LABELS.find((l) => l.value === color)?.swatch ?? null
}

export interface ConnectionForm {
  name: string
  hostname: string
  port: number
  protocol: Protocol
  groupId: number | null
  credentialId: number | null
  color: string
  notes: string
  /** The login name used when the connection has no credential. */
  username: string
  /** The stored options JSON the form started from; other members are kept. */
  options: string
  /** Domain and desktop size, written to the options of an RDP connection. */
  rdp: RdpSettings
  /** The copilot may look but never change anything through this connection. */
  copilotReadOnly: boolean
}

export function emptyForm(groupId: number | null = null): ConnectionForm {
  return {
    name: '', hostname: '', port: 22, protocol: 'ssh', groupId, credentialId: null, color: '', notes: '',
    username: '', options: '{}', rdp: rdpSettings('{}'), copilotReadOnly: false,
  }
}

/** The options JSON with the form's user name in its `username` member (removed when blank). */
export function optionsWithUsername(options: string, username: string): string {
  let parsed: Record<string, unknown> = {}
  try {
    const value: unknown = JSON.parse(options || '{}')
    if (value && typeof value === 'object' && !Array.isArray(value)) parsed = value as Record<string, unknown>
  } catch {
    // Free text that is not JSON has nothing worth keeping.
  }
  const user = username.trim()
  if (user) parsed.username = user
  else delete parsed.username
  return JSON.stringify(parsed)
}

/** Whether a connection's options mark it read-only for the copilot. */
export function copilotReadOnlyFromOptions(options: string | undefined | null): boolean {
  try {
    const value: unknown = JSON.parse(options || '{}')
    return !!value && typeof value === 'object' && (value as Record<string, unknown>).copilotReadOnly === true
  } catch {
    return false
  }
}

/** The options JSON with `copilotReadOnly` set, or left out when off (the engine's default). */
export function optionsWithCopilotReadOnly(options: string, on: boolean): string {
  const parsed = JSON.parse(options) as Record<string, unknown>
  if (on) parsed.copilotReadOnly = true
  else delete parsed.copilotReadOnly
  return JSON.stringify(parsed)
}

/** "web , ,linux," → ["web", "linux"] */
export function parseTags(text: string): string[] {
  return text
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '')
}

/** The port after switching protocol: only the other protocol's default port follows along. */
export function portForProtocol(port: number, protocol: Protocol): number {
  if (protocol === 'ssh' && port === 3389) return 22
  if (protocol === 'rdp' && port === 22) return 3389
  return port
}

/** Why the port cannot be saved, or null. */
export function portProblem(port: number | string): string | null {
  const n = Number(port)
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? null : 'The port must be a whole number from 1 to 65535.'
}

export function canSaveConnection(form: Pick<ConnectionForm, 'name' | 'hostname' | 'port'> & Partial<ConnectionForm>): boolean {
  if (form.protocol === 'rdp' && form.rdp && rdpSettingsProblem(form.rdp) !== null) return false
  return form.name.trim() !== '' && form.hostname.trim() !== '' && portProblem(form.port) === null
}

/** The options text the form saves: the user name, and for RDP the domain and desktop size. */
function formOptions(form: ConnectionForm, startFrom: string): string {
  const options = optionsWithCopilotReadOnly(optionsWithUsername(startFrom, form.username), form.copilotReadOnly)
  return form.protocol === 'rdp' ? optionsWithRdp(options, form.rdp) : options
}

export function createInput(form: ConnectionForm, tagsText: string): CreateConnectionInput {
  return {
    name: form.name,
    hostname: form.hostname,
    port: Number(form.port),
    protocol: form.protocol,
    groupId: form.groupId,
    credentialId: form.credentialId,
    color: form.color,
    tags: parseTags(tagsText),
    notes: form.notes,
    options: formOptions(form, '{}'),
  }
}

export function updateInput(form: ConnectionForm, tagsText: string): UpdateConnectionInput {
  return {
    name: form.name,
    hostname: form.hostname,
    port: Number(form.port),
    protocol: form.protocol,
    groupId: form.groupId,
    credentialId: form.credentialId,
    color: form.color,
    tags: parseTags(tagsText),
    notes: form.notes,
    options: formOptions(form, form.options),
  }
}

/** How a credential reads in the picker: "prod (Password — admin)", "deploy (SSH Key)". */
export function credentialLabel(c: Pick<Credential, 'name' | 'type' | 'username'>): string {
  if (c.type === 'ssh_key') return `${c.name} (SSH Key)`
  return c.username ? `${c.name} (Password — ${c.username})` : `${c.name} (Password)`
}

export type CredentialKind = 'password' | 'ssh_key'

export interface NewCredential {
  name: string
  username: string
  /** Windows domain, for password credentials used with RDP. */
  domain: string
  password: string
  privateKey: string
  passphrase: string
}

export function emptyCredential(): NewCredential {
  return { name: '', username: '', domain: '', password: '', privateKey: '', passphrase: '' }
}

/** The edit form of a stored credential: its names filled in, its secret left blank (blank keeps it). */
export function credentialForEdit(c: Pick<Credential, 'name' | 'username' | 'domain'>): NewCredential {
  return { ...emptyCredential(), name: c.name, username: c.username ?? '', domain: c.domain ?? '' }
}

/** What an edit changes: only the members that differ, and a secret only when one was typed. */
export function credentialChanges(before: Pick<Credential, 'name' | 'username' | 'domain' | 'type'>, c: NewCredential): CredentialChanges {
  const changes: CredentialChanges = {}
  if (c.name.trim() !== before.name) changes.name = c.name.trim()
  if (c.username.trim() !== (before.username ?? '')) changes.username = c.username.trim()
  if (before.type === 'ssh_key') {
    if (c.privateKey.trim() !== '') {
      changes.privateKey = c.privateKey.trim()
      changes.passphrase = c.passphrase
    }
  } else {
    if (c.domain.trim() !== (before.domain ?? '')) changes.domain = c.domain.trim()
    if (c.password !== '') changes.password = c.password
  }
  return changes
}

export function canSaveCredential(kind: CredentialKind, c: NewCredential): boolean {
  if (c.name.trim() === '') return false
  return kind === 'password' ? c.password !== '' : c.privateKey.trim() !== ''
}
