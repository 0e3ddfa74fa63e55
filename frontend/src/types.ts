// Records the back end hands to the page, with the JSON names it uses.

export type Protocol = 'ssh' | 'rdp'

export interface Connection {
  id: number
  name: string
  hostname: string
  port: number
  protocol: Protocol | string
  groupId?: number | null
  credentialId?: number | null
  color?: string
  tags?: string[]
  notes?: string
  options?: string
  sortOrder?: number
  lastConnected?: string | null
  createdAt?: string
  updatedAt?: string
}

export interface Group {
  id: number
  name: string
  parentId?: number | null
  sortOrder?: number
  icon?: string
  createdAt?: string
  children?: Group[]
}

export interface CreateConnectionInput {
  name: string
  hostname: string
  port: number
  protocol: string
  groupId: number | null
  credentialId: number | null
  color: string
  tags: string[]
  notes: string
  options: string
}

export interface UpdateConnectionInput {
  name: string
  hostname: string
  port: number
  groupId: number | null
  credentialId: number | null
  color: string
  tags: string[]
  notes: string
}

export type CredentialType = 'password' | 'ssh_key'

export interface Credential {
  id: number
  name: string
  username: string
  domain?: string
  type: CredentialType | string
  sshKeyId?: number | null
  createdAt?: string
  updatedAt?: string
}

export interface UpdateInfo {
  available: boolean
  currentVersion?: string
  latestVersion: string
  [key: string]: unknown
}

/** A terminal colour theme as the theme picker hands it over; only the name is read here. */
export interface TerminalTheme {
  name: string
  [key: string]: unknown
}

export interface SessionTab {
  /** Session id of the back end; changes when the tab reconnects. */
  id: string
  /** Set once when the tab is created, so views keyed by it survive a reconnect. */
  key: string
  connectionId: number
  name: string
  protocol: Protocol
  active: boolean
  username?: string
}

export interface TerminalSize {
  cols: number
  rows: number
}
