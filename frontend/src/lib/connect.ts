import type { Connection, Protocol } from '../types'
import type { connectSSH, connectSSHWithPassword } from '../api/app'
import type { connectRDP } from '../api/rdp'
import { errorMessage } from '../bridge'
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
const RDP_WIDTH = 1920
const RDP_HEIGHT = 1080

export interface ConnectDeps {
  connectSSH: typeof connectSSH
  connectSSHWithPassword: typeof connectSSHWithPassword
  connectRDP: typeof connectRDP
  /** Asks for a user name and password in one masked dialog; null when the user cancels. */
  askLogin: (request: LoginRequest) => Promise<LoginAnswer | null>
  /** Keeps a login that worked as the connection's credential in the vault. */
  saveLogin: (connection: Connection, username: string, password: string) => Promise<void>
}

export interface LoginRequest {
  hostname: string
  /** Why the user is asked, in a sentence. */
  reason: string
  suggestedUser: string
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
    const id = await deps.connectRDP(connection.id, RDP_WIDTH, RDP_HEIGHT)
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
    const login = await deps.askLogin({
      hostname: connection.hostname,
      reason: message.includes('NO_CREDENTIALS')
        ? `No login is saved for ${connection.name}.`
        : `${connection.hostname} did not accept the saved login.`,
      suggestedUser: suggestedUser ?? usernameFromOptions(connection.options) ?? 'root',
    })
    if (!login || !login.username) throw new ConnectCancelled()
    id = await deps.connectSSHWithPassword(connection.id, login.username, login.password, COLS, ROWS)
    username = login.username
    if (login.save) {
      // The session is open either way; a failed save is reported, not fatal.
      try {
        await deps.saveLogin(connection, login.username, login.password)
      } catch (saveErr) {
        console.error('Failed to save the login:', saveErr)
      }
    }
  }
  username ??= usernameFromOptions(connection.options)
  return username === undefined ? { id, protocol: 'ssh' } : { id, protocol: 'ssh', username }
}
