import { ref } from 'vue'
import { useConnectionStore } from '../stores/connection'
import { useSessionStore } from '../stores/session'
import { usernameFromOptions } from '../lib/sessions'
import type { Connection, CreateConnectionInput, Protocol } from '../types'

export interface QuickTarget {
  user: string
  host: string
  port: number
  protocol: Protocol
  name: string
}

const RDP_PORT = 3389

/** Reads "user@host:port"; every part but the host is optional. Null when there is no host. */
export function parseQuickConnect(text: string): QuickTarget | null {
  const trimmed = text.trim()
  if (!trimmed) return null

  let user = ''
  let rest = trimmed
  const at = trimmed.indexOf('@')
  if (at > 0) {
    user = trimmed.slice(0, at)
    rest = trimmed.slice(at + 1)
  }

  let host = rest
  let port = 22
  const colon = rest.lastIndexOf(':')
  if (colon > 0) {
    const digits = /^\d+/.exec(rest.slice(colon + 1))
    const n = digits ? Number(digits[0]) : NaN
    if (n >= 1 && n <= 65535) {
      port = n
      host = rest.slice(0, colon)
    }
  }
  if (!host) return null

  return {
    user,
    host,
    port,
    protocol: port === RDP_PORT ? 'rdp' : 'ssh',
    name: user ? `${user}@${host}` : host,
  }
}

/** The connection that quick connect stores for a target. */
export function quickConnectInput(target: QuickTarget): CreateConnectionInput {
  return {
    name: target.name,
    hostname: target.host,
    port: target.port,
    protocol: target.protocol,
    groupId: null,
    credentialId: null,
    color: '',
    tags: target.user ? [target.user] : [],
    notes: '',
    options: target.user ? JSON.stringify({ username: target.user }) : '{}',
  }
}

/**
 * A saved connection to the same user, host, port and protocol, so that
 * connecting to one address again reuses its entry instead of adding a copy.
 * Host names compare without regard to case.
 */
export function savedQuickConnection(saved: readonly Connection[], target: QuickTarget): Connection | undefined {
  const host = target.host.toLowerCase()
  return saved.find(
    (c) =>
      c.hostname.toLowerCase() === host &&
      c.port === target.port &&
      c.protocol === target.protocol &&
      (usernameFromOptions(c.options) ?? '') === target.user,
  )
}

/** The top bar's quick-connect field: Enter stores the target as a connection and opens it. */
export function useQuickConnect() {
  const text = ref('')
  const connections = useConnectionStore()
  const sessions = useSessionStore()

  async function submit(): Promise<void> {
    const target = parseQuickConnect(text.value)
    if (!target) return
    let connection = savedQuickConnection(connections.connections, target)
    if (!connection) {
      try {
        connection = await connections.createConnection(quickConnectInput(target))
      } catch (err) {
        console.error('Quick connect failed:', err)
        return
      }
    }
    await sessions.connect(connection.id)
    text.value = ''
  }

  return { text, submit }
}
