import type { Connection, Protocol } from '../types'
import type { connectSSH, connectSSHWithPassword } from '../api/app'
import type { connectRDP } from '../api/rdp'
import { errorMessage } from '../bridge'
import { usernameFromOptions } from './sessions'

const COLS = 120
const ROWS = 40
const RDP_WIDTH = 1920
const RDP_HEIGHT = 1080

export interface ConnectDeps {
  connectSSH: typeof connectSSH
  connectSSHWithPassword: typeof connectSSHWithPassword
  connectRDP: typeof connectRDP
  /** Asks for a text; null when the user cancels. */
  prompt: (message: string, options?: { value?: string; secret?: boolean }) => Promise<string | null>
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
    if (!needsCredentials(errorMessage(err))) throw err
    // The name the user already gave (quick connect keeps it in the options)
    // beats the generic suggestion.
    const user = await deps.prompt(`Username for ${connection.hostname}:`, {
      value: suggestedUser ?? usernameFromOptions(connection.options) ?? 'root',
    })
    if (!user) throw new Error('Connection cancelled')
    const password = await deps.prompt(`Password for ${user}@${connection.hostname}:`, { secret: true })
    if (password === null) throw new Error('Connection cancelled')
    id = await deps.connectSSHWithPassword(connection.id, user, password, COLS, ROWS)
    username = user
  }
  username ??= usernameFromOptions(connection.options)
  return username === undefined ? { id, protocol: 'ssh' } : { id, protocol: 'ssh', username }
}
