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
  protocol?: Protocol
  groupId: number | null
  credentialId: number | null
  color: string
  tags: string[]
  notes: string
  options?: string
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
  /** False when this copy was not installed from the package: `advice` says how to update. */
  installable?: boolean
  advice?: string
  [key: string]: unknown
}

/** What applying an update did. */
export interface ApplyOutcome {
  /** The package tool reported success: a restart runs the new version. */
  installed: boolean
  message: string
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
  /** Set while the connect runs; the id and key are placeholders until it ends. */
  connecting?: boolean
}

export interface TerminalSize {
  cols: number
  rows: number
}

/** A terminal colour theme as internal/theme.ThemeService stores it. */
export interface StoredTheme {
  id: number
  name: string
  foreground: string
  background: string
  cursor: string
  black: string
  red: string
  green: string
  yellow: string
  blue: string
  magenta: string
  cyan: string
  white: string
  brightBlack: string
  brightRed: string
  brightGreen: string
  brightYellow: string
  brightBlue: string
  brightMagenta: string
  brightCyan: string
  brightWhite: string
  selectionBg?: string
  selectionFg?: string
  isBuiltin: boolean
}

/** One remote file or directory as internal/sftp.SFTPService lists it. */
export interface FileEntry {
  /** For display: bytes of the name that are not UTF-8 show as U+FFFD. */
  name: string
  path: string
  /** Base64 of the name's exact bytes. */
  rawName: string
  /**
   * The exact path in the form every SFTP call accepts in place of a path;
   * pass it (not `path`) to name this entry again, so names that are not
   * UTF-8 reach the same file.
   */
  rawPath: string
  size: number
  isDir: boolean
  /** "-rwxr-xr-x": the type, then the nine permission bits. */
  permissions: string
  /** UTC, "2024-03-05T14:07:09Z". */
  modTime: string
}

/** One tab of a saved window layout. */
export interface WorkspaceTab {
  connectionId: number
  protocol: string
  position: number
}

/** The window layout the back end keeps between runs. */
export interface WorkspaceSnapshot {
  tabs: WorkspaceTab[]
  sidebarWidth: number
  sidebarMode: string
  activeTab: number
}

/** One entry of an import that was not stored, and why, in plain words. */
export interface ImportSkip {
  kind: 'connection' | 'hostKey' | 'group' | 'theme'
  name: string
  reason: string
}

/** What an import stored, counted by the back end. */
export interface ImportReport {
  groupsCreated: number
  groupsReused: number
  connectionsCreated: number
  hostKeysStored: number
  themeStored: boolean
  skipped: ImportSkip[]
}

/** What an import found, and its report of what was stored. */
export interface ImportResult {
  groups: Array<Record<string, unknown>>
  connections: Array<Record<string, unknown>>
  hostKeys: Array<Record<string, unknown>>
  theme?: Record<string, unknown>
  report?: ImportReport
}

/** A trusted SSH host key or RDP server certificate as the known-hosts list shows it. */
export interface StoredHostKey {
  hostname: string
  port: number
  /** "ssh-ed25519", "ecdsa-sha2-nistp256", ...; "rdp-x509-sha256" for an RDP certificate. */
  keyType: string
  fingerprint: string
  /** UTC, "2024-03-05T14:07:09Z"; "" when unknown. */
  firstSeen: string
}

/** What a transfer asks when its target exists already; times are RFC 3339. */
export interface TransferConflict {
  path: string
  localSize: number
  localModTime: string
  remoteSize: number
  remoteModTime: string
  canResume: boolean
}

export type TransferState = 'queued' | 'running' | 'waiting' | 'done' | 'failed' | 'cancelled'

/** One upload or download as internal/sftp.TransferService reports it. */
export interface Transfer {
  id: string
  direction: 'upload' | 'download'
  sessionId: string
  /** The base name shown. */
  name: string
  localPath: string
  remotePath: string
  /** "waiting": a conflict question is open. */
  state: TransferState
  bytesDone: number
  /** -1 while a folder is still being counted. */
  bytesTotal: number
  filesDone: number
  filesTotal: number
  bytesPerSecond: number
  /** -1 when unknown. */
  secondsLeft: number
  /** What failed and why, as a sentence; "" when nothing did. */
  error: string
  resumable: boolean
  conflict: TransferConflict | null
}

export type ConflictAnswer = 'overwrite' | 'skip' | 'rename' | 'resume' | 'cancel'

/** A remote file's text for the editor, with what it was when read. */
export interface TextFile {
  text: string
  size: number
  modTime: string
}

export type OpenWithState = 'opening' | 'watching' | 'uploading' | 'uploaded' | 'conflict' | 'failed' | 'closed'

/** A remote file opened in a local program, as "sftp:open-with" reports it. */
export interface OpenWithStatus {
  id: string
  remotePath: string
  localPath: string
  state: OpenWithState
  error: string
}
