import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { connectSSH, connectSSHWithPassword, disconnectSession } from '../api/app'
import { connectRDP, disconnectRDP } from '../api/rdp'
import { connectFailureText, failureText } from '../lib/failure'
import { ConnectCancelled, openSession, type ConnectDeps, type LoginAnswer, type LoginRequest } from '../lib/connect'
import { activeAfterClose, tabName } from '../lib/sessions'
import type { Connection, SessionTab, TerminalSize, TerminalTheme } from '../types'
import { useConnectionStore } from './connection'
import { useCredentialStore } from './credential'
import { useDialogStore } from './dialog'
import { usePreferencesStore } from './preferences'

/**
 * One masked dialog for the name and the password, with the choice to keep
 * them. `tag` lets a cancelled connect take the dialog away again.
 */
async function askLogin(request: LoginRequest, tag?: string): Promise<LoginAnswer | null> {
  const answer = await useDialogStore().form({
    title: `Log in to ${request.hostname}`,
    message: `${request.reason} Enter a user name and password to connect.`,
    fields: [{ label: 'User name', value: request.suggestedUser }, { label: 'Password', secret: true }],
    checkbox: { label: request.credentialId !== undefined ? 'Update the saved credential' : 'Save as credential' },
    confirmLabel: 'Connect',
    ...(tag ? { tag } : {}),
  })
  if (!answer) return null
  return { username: answer.values[0] ?? '', password: answer.values[1] ?? '', save: answer.checked }
}

/**
 * The login becomes a password credential in the vault, assigned to the
 * connection; or, when it corrects a saved credential, that credential's
 * user name and password change.
 */
async function saveLogin(connection: Connection, username: string, password: string, credentialId?: number): Promise<void> {
  try {
    if (credentialId !== undefined) {
      await useCredentialStore().update(credentialId, { username, password })
      return
    }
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

async function savedCredential(id: number) {
  const vault = useCredentialStore()
  if (!vault.byId(id)) await vault.load()
  return vault.byId(id)
}

/** The element tabs show their session in, measured as the connect starts. */
function sessionAreaSize(): { width: number; height: number } | null {
  const area = typeof document === 'undefined' ? null : document.querySelector('[data-testid="session-area"]')
  if (!area) return null
  const { width, height } = area.getBoundingClientRect()
  return width > 0 && height > 0 ? { width, height } : null
}

function connectDeps(tag?: string): ConnectDeps {
  return {
    connectSSH, connectSSHWithPassword, connectRDP, saveLogin, savedCredential, sessionAreaSize,
    askLogin: (request) => askLogin(request, tag),
  }
}

/** The question before closing tabs whose sessions still run; null when nothing needs asking. */
export function closeQuestion(closing: readonly SessionTab[], live: number): string | null {
  if (live === 0) return null
  if (closing.length === 1) return `Close "${closing[0].name}"? Its session is still connected and will end.`
  const still = live === 1 ? '1 of them is' : live === closing.length ? 'all of them are' : `${live} of them are`
  return `Close ${closing.length} tabs? ${still[0].toUpperCase()}${still.slice(1)} still connected and will end.`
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
  /** A tab whose session is open: not still connecting, not ended. */
  function isLive(tab: SessionTab): boolean {
    return !tab.connecting && endReasons.value[tab.id] === undefined
  }
  const sessionCount = computed(() => sessions.value.filter(isLive).length)
  const activeDimensions = computed(() =>
    activeSessionId.value ? (terminalDimensions.value[activeSessionId.value] ?? null) : null,
  )

  function reportFailure(err: unknown, connection?: Connection): void {
    if (err instanceof ConnectCancelled) {
      lastError.value = err.message
      return
    }
    const text = failureText(err)
    console.error('Connection failed:', text)
    lastError.value = text
    void useDialogStore().alert(connection ? connectFailureText(connection.hostname, connection.port, err) : `Connection failed: ${text}`)
  }

  function findConnection(id: number): Connection | undefined {
    return useConnectionStore().connections.find((c) => c.id === id)
  }

  let placeholders = 0

  /**
   * Opens a tab for the connection at once, marked as connecting; it turns
   * into the session's tab when the connect succeeds and goes away when it
   * fails or is cancelled.
   */
  async function connect(connectionId: number): Promise<void> {
    const connection = findConnection(connectionId)
    if (!connection || (connection.protocol !== 'ssh' && connection.protocol !== 'rdp')) return
    const key = `connecting-${++placeholders}`
    sessions.value.push({
      id: key,
      key,
      connectionId,
      name: tabName(connection, sessions.value),
      protocol: connection.protocol,
      active: true,
      connecting: true,
    })
    activeSessionId.value = key
    connecting.value = true
    try {
      const opened = await openSession(connection, connectDeps(key))
      const tab = sessions.value.find((t) => t.key === key)
      if (!tab) {
        // Cancelled while connecting: the connect could not be stopped, so its session goes now.
        if (opened) disconnect(opened, opened.id).catch((err) => console.error('Failed to disconnect session:', err))
        return
      }
      if (!opened) {
        removeTab(key)
        return
      }
      tab.id = opened.id
      tab.key = opened.id
      delete tab.connecting
      if (opened.username !== undefined) tab.username = opened.username
      if (activeSessionId.value === key) activeSessionId.value = opened.id
    } catch (err) {
      // A cancelled connect's failure is nobody's business any more.
      if (removeTab(key)) reportFailure(err, connection)
    } finally {
      connecting.value = sessions.value.some((t) => t.connecting)
    }
  }

  /** Takes a tab off the strip without touching its session; false when it was gone already. */
  function removeTab(key: string): boolean {
    const at = sessions.value.findIndex((t) => t.key === key)
    if (at < 0) return false
    const [tab] = sessions.value.splice(at, 1)
    const wasActive = activeSessionId.value === tab.id
    delete terminalDimensions.value[tab.id]
    delete endReasons.value[tab.id]
    activeSessionId.value = activeAfterClose(sessions.value, at, wasActive, activeSessionId.value)
    return true
  }

  /** Stops waiting for a connect: its tab closes quietly, and a session that still arrives is closed. */
  function cancelConnect(key: string): void {
    const tab = sessions.value.find((t) => t.key === key)
    if (!tab?.connecting) return
    removeTab(key)
    useDialogStore().withdraw(key)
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
      reportFailure(err, connection)
    } finally {
      reconnecting.delete(key)
      connecting.value = false
    }
  }

  async function closeSession(sessionId: string): Promise<void> {
    const index = sessions.value.findIndex((t) => t.id === sessionId)
    if (index < 0) return
    const tab = sessions.value[index]
    if (tab.connecting) {
      cancelConnect(tab.key)
      return
    }
    try {
      await disconnect(tab, sessionId)
    } catch (err) {
      console.error('Failed to disconnect session:', err)
    }
    removeTab(tab.key)
  }

  /**
   * Closes the tabs with these ids, asking first when one of them still has
   * its session and the "confirm_close_live_sessions" setting is on. False
   * when the user chose to keep them.
   */
  async function requestClose(ids: readonly string[]): Promise<boolean> {
    const closing = sessions.value.filter((t) => ids.includes(t.id))
    if (closing.length === 0) return true
    const question = usePreferencesStore().confirmCloseLive ? closeQuestion(closing, closing.filter(isLive).length) : null
    if (question && !(await useDialogStore().confirm(question, { confirmLabel: closing.length === 1 ? 'Close' : 'Close all', danger: true })))
      return false
    await Promise.all(closing.map((t) => closeSession(t.id)))
    return true
  }

  const closeOthers = (sessionId: string) => requestClose(sessions.value.filter((t) => t.id !== sessionId).map((t) => t.id))
  const closeAll = () => requestClose(sessions.value.map((t) => t.id))

  /** The tab's label in the strip and the status bar; a blank name keeps the old one. */
  function renameTab(sessionId: string, name: string): void {
    const tab = sessions.value.find((t) => t.id === sessionId)
    const trimmed = name.trim()
    if (tab && trimmed) tab.name = trimmed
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
    cancelConnect,
    reconnect,
    closeSession,
    requestClose,
    closeOthers,
    closeAll,
    renameTab,
    isLive,
    markEnded,
    endReason,
    activateSession,
    setTheme,
    setTerminalDimensions,
  }
})
