import type { Connection, Credential, Protocol } from '../types'
import type { connectSSH, connectSSHWithPassword } from '../api/app'
import type { connectRDP } from '../api/rdp'
import { errorMessage } from '../bridge'
import { fixedDesktopSize } from './rdpOptions'
import { usernameFromOptions } from './sessions'

/** The user closed the login question: nothing failed, so nothing is reported. */
export class ConnectCancelled extends Error {
  constructor() {
    super('Connection cancelled')
    this.name = 'ConnectCancelled'
  }
}

const COLS = 120
const ROWS = 40
/** The desktop asked for when the session area has no size to go by. */
export const FALLBACK_DESKTOP = { width: 1920, height: 1080 }

export interface ConnectDeps {
  connectSSH: typeof connectSSH
  connectSSHWithPassword: typeof connectSSHWithPassword
  connectRDP: typeof connectRDP
  /** Asks for a user name and password in one masked dialog; null when the user cancels. */
  askLogin: (request: LoginRequest) => Promise<LoginAnswer | null>
  /**
   * Keeps a login that worked: as a new credential of the connection, or as
   * the new name and password of `credentialId` when the request named one.
   */
  saveLogin: (connection: Connection, username: string, password: string, credentialId?: number) => Promise<void>
  /** The connection's saved credential, when it has one the vault can name. */
  savedCredential?: (id: number) => Promise<Credential | undefined>
  /** The pixel size of the area the session will show in, or null when it has none yet. */
  sessionAreaSize?: () => { width: number; height: number } | null
}

export interface LoginRequest {
  hostname: string
  /** Why the user is asked, in a sentence. */
  reason: string
  suggestedUser: string
  /** Set when the answer updates this saved credential instead of making a new one. */
  credentialId?: number
}

export interface LoginAnswer {
  username: string
  password: string
  save: boolean
}

export interface OpenedSession {
  id: string
  protocol: Protocol
  username?: string
}

/** Failures whose answer is to ask the user for a name and a password. */
function needsCredentials(message: string): boolean {
  return message.includes('NO_CREDENTIALS') || message.includes('unable to authenticate')
}

/**
 * Why the user is asked to log in, and what the answer may update. A saved
 * password the server turned down is named, with its user name offered and
 * the credential to correct; otherwise a new login is asked for.
 */
export async function loginRequest(
  connection: Connection,
  message: string,
  deps: Pick<ConnectDeps, 'savedCredential'>,
  suggestedUser?: string,
): Promise<LoginRequest> {
  const fallbackUser = suggestedUser ?? usernameFromOptions(connection.options) ?? 'root'
  if (message.includes('NO_CREDENTIALS'))
    return { hostname: connection.hostname, reason: `No login is saved for ${connection.name}.`, suggestedUser: fallbackUser }
  const saved = connection.credentialId != null ? await deps.savedCredential?.(connection.credentialId) : undefined
  if (saved?.type === 'password') {
    return {
      hostname: connection.hostname,
      reason: `The saved password for ${saved.username || saved.name} was rejected.`,
      suggestedUser: saved.username || fallbackUser,
      credentialId: saved.id,
    }
  }
  return { hostname: connection.hostname, reason: `${connection.hostname} did not accept the saved login.`, suggestedUser: fallbackUser }
}

/** The desktop to ask for: the connection's fixed size, else the session area's, else 1920 x 1080. */
export function desktopSizeFor(connection: Connection, deps: Pick<ConnectDeps, 'sessionAreaSize'>): { width: number; height: number } {
  const fixed = fixedDesktopSize(connection.options)
  if (fixed) return fixed
  const area = deps.sessionAreaSize?.()
  if (area && area.width >= 1 && area.height >= 1) return { width: Math.round(area.width), height: Math.round(area.height) }
  return FALLBACK_DESKTOP
}

/**
 * Opens a session for a saved connection. SSH connections without usable
 * credentials fall back to asking for a user name and password. Returns null
 * for protocols the page cannot open; throws with the failure otherwise.
 * `suggestedUser` pre-fills the user prompt (a reconnect offers the last name).
 */
export async function openSession(
  connection: Connection,
  deps: ConnectDeps,
  suggestedUser?: string,
): Promise<OpenedSession | null> {
  if (connection.protocol === 'rdp') {
    const { width, height } = desktopSizeFor(connection, deps)
    const id = await deps.connectRDP(connection.id, width, height)
    return { id, protocol: 'rdp' }
  }
  if (connection.protocol !== 'ssh') return null

  let id: string
  let username: string | undefined
  try {
    id = await deps.connectSSH(connection.id, COLS, ROWS)
  } catch (err) {
    const message = errorMessage(err)
    if (!needsCredentials(message)) throw err
    // The name the user already gave (quick connect keeps it in the options)
    // beats the generic suggestion.
    const request = await loginRequest(connection, message, deps, suggestedUser)
    const login = await deps.askLogin(request)
    if (!login || !login.username) throw new ConnectCancelled()
    id = await deps.connectSSHWithPassword(connection.id, login.username, login.password, COLS, ROWS)
    username = login.username
    if (login.save) {
      // The session is open either way; a failed save is reported, not fatal.
      try {
        await deps.saveLogin(connection, login.username, login.password, request.credentialId)
      } catch (saveErr) {
        console.error('Failed to save the login:', saveErr)
      }
    }
  }
  username ??= usernameFromOptions(connection.options)
  return username === undefined ? { id, protocol: 'ssh' } : { id, protocol: 'ssh', username }
}
