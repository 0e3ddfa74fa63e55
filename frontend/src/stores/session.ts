import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { connectSSH, connectSSHWithPassword, disconnectSession } from '../api/app'
import { connectRDP, disconnectRDP } from '../api/rdp'
import { failureText } from '../lib/failure'
import { ConnectCancelled, openSession, type ConnectDeps, type LoginAnswer, type LoginRequest } from '../lib/connect'
import { activeAfterClose, tabName } from '../lib/sessions'
import type { Connection, SessionTab, TerminalSize, TerminalTheme } from '../types'
import { useConnectionStore } from './connection'
import { useCredentialStore } from './credential'
import { useDialogStore } from './dialog'

/** One masked dialog for the name and the password, with the choice to keep them. */
async function askLogin(request: LoginRequest): Promise<LoginAnswer | null> {
  const answer = await useDialogStore().form({
    title: `Log in to ${request.hostname}`,
    message: `${request.reason} Enter a user name and password to connect.`,
    fields: [{ label: 'User name', value: request.suggestedUser }, { label: 'Password', secret: true }],
    checkbox: { label: 'Save as credential' },
    confirmLabel: 'Connect',
  })
  if (!answer) return null
  return { username: answer.values[0] ?? '', password: answer.values[1] ?? '', save: answer.checked }
}

/** The login becomes a password credential in the vault, assigned to the connection. */
async function saveLogin(connection: Connection, username: string, password: string): Promise<void> {
  try {
    const credential = await useCredentialStore().createPassword(`${username}@${connection.hostname}`, username, password)
    await useConnectionStore().updateConnection(connection.id, {
      name: connection.name,
      hostname: connection.hostname,
      port: connection.port,
      groupId: connection.groupId ?? null,
      credentialId: credential.id,
      color: connection.color ?? '',
      tags: connection.tags ?? [],
      notes: connection.notes ?? '',
    })
  } catch (err) {
    void useDialogStore().alert(`The session is open, but the login could not be saved: ${failureText(err)}`)
    throw err
  }
}

function connectDeps(): ConnectDeps {
  return { connectSSH, connectSSHWithPassword, connectRDP, askLogin, saveLogin }
}

function disconnect(tab: Pick<SessionTab, 'protocol'>, sessionId: string): Promise<void> {
  return tab.protocol === 'rdp' ? disconnectRDP(sessionId) : disconnectSession(sessionId)
}

/** Open session tabs, which one is shown, and what the terminals need to know. */
export const useSessionStore = defineStore('session', () => {
  const sessions = ref<SessionTab[]>([])
  const activeSessionId = ref<string | null>(null)
  const connecting = ref(false)
  const lastError = ref<string | null>(null)
  const activeTheme = ref<TerminalTheme | null>(null)
  const terminalDimensions = ref<Record<string, TerminalSize>>({})
  // The back end tells a session's end once, to the view attached then; a
  // view built later (after a lock) learns it here.
  const endReasons = ref<Record<string, string>>({})

  const activeSession = computed(() => sessions.value.find((t) => t.id === activeSessionId.value) ?? null)
  const sessionCount = computed(() => sessions.value.length)
  const activeDimensions = computed(() =>
    activeSessionId.value ? (terminalDimensions.value[activeSessionId.value] ?? null) : null,
  )

  function reportFailure(err: unknown): void {
    if (err instanceof ConnectCancelled) {
      lastError.value = err.message
      return
    }
    const text = failureText(err)
    console.error('Connection failed:', text)
    lastError.value = text
    void useDialogStore().alert(`Connection failed: ${text}`)
  }

  function findConnection(id: number): Connection | undefined {
    return useConnectionStore().connections.find((c) => c.id === id)
  }

  async function connect(connectionId: number): Promise<void> {
    const connection = findConnection(connectionId)
    if (!connection) return
    connecting.value = true
    try {
      const opened = await openSession(connection, connectDeps())
      if (!opened) return
      const tab: SessionTab = {
        id: opened.id,
        key: opened.id,
        connectionId,
        name: tabName(connection, sessions.value),
        protocol: opened.protocol,
        active: true,
      }
      if (opened.username !== undefined) tab.username = opened.username
      sessions.value.push(tab)
      activeSessionId.value = opened.id
    } catch (err) {
      reportFailure(err)
    } finally {
      connecting.value = false
    }
  }

  // Keys of tabs with a reconnect under way, so a second request waits its turn.
  const reconnecting = new Set<string>()

  /**
   * Replaces a tab's session by a fresh one from the same connection. The tab
   * keeps its place, name, key and focus; on failure it keeps the old id.
   */
  async function reconnect(sessionId: string): Promise<void> {
    const tab = sessions.value.find((t) => t.id === sessionId)
    if (!tab || reconnecting.has(tab.key)) return
    const key = tab.key
    const connection = findConnection(tab.connectionId)
    if (!connection) {
      reportFailure(`connection ${tab.connectionId} not found`)
      return
    }

    reconnecting.add(key)
    connecting.value = true
    try {
      try {
        await disconnect(tab, sessionId)
      } catch (err) {
        console.error('Failed to disconnect session:', err)
      }
      const opened = await openSession(connection, connectDeps(), tab.username)
      if (!opened) return

      const current = sessions.value.find((t) => t.key === key)
      if (!current) {
        // Closed while we were connecting: the new session has no tab to live in.
        disconnect(opened, opened.id).catch((err) =>
          console.error('Failed to disconnect session:', err),
        )
        return
      }
      const oldId = current.id
      current.id = opened.id
      if (opened.username !== undefined) current.username = opened.username
      delete endReasons.value[oldId]
      const size = terminalDimensions.value[oldId]
      if (size) {
        delete terminalDimensions.value[oldId]
        terminalDimensions.value[opened.id] = size
      }
      if (activeSessionId.value === oldId) activeSessionId.value = opened.id
    } catch (err) {
      reportFailure(err)
    } finally {
      reconnecting.delete(key)
      connecting.value = false
    }
  }

  async function closeSession(sessionId: string): Promise<void> {
    const index = sessions.value.findIndex((t) => t.id === sessionId)
    if (index < 0) return
    const tab = sessions.value[index]
    try {
      await disconnect(tab, sessionId)
    } catch (err) {
      console.error('Failed to disconnect session:', err)
    }
    // The list may have moved while the disconnect ran.
    const at = sessions.value.findIndex((t) => t.key === tab.key)
    if (at < 0) return
    const wasActive = activeSessionId.value === sessions.value[at].id
    sessions.value.splice(at, 1)
    delete terminalDimensions.value[sessionId]
    delete endReasons.value[sessionId]
    activeSessionId.value = activeAfterClose(sessions.value, at, wasActive, activeSessionId.value)
  }

  /** A view heard the session end; kept until its tab closes or moves to a new session. */
  function markEnded(sessionId: string, reason: string): void {
    endReasons.value[sessionId] = reason
  }

  /** Why the session ended, or null while it lives (or is not known here). */
  function endReason(sessionId: string): string | null {
    return endReasons.value[sessionId] ?? null
  }

  function activateSession(sessionId: string): void {
    activeSessionId.value = sessionId
  }

  function setTheme(theme: TerminalTheme | null): void {
    activeTheme.value = theme
  }

  function setTerminalDimensions(sessionId: string, cols: number, rows: number): void {
    terminalDimensions.value[sessionId] = { cols, rows }
  }

  return {
    sessions,
    activeSessionId,
    connecting,
    lastError,
    activeTheme,
    terminalDimensions,
    activeSession,
    sessionCount,
    activeDimensions,
    connect,
    reconnect,
    closeSession,
    markEnded,
    endReason,
    activateSession,
    setTheme,
    setTerminalDimensions,
  }
})
