import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import * as ai from '../api/copilot'
import type { ApprovalAnswer, ConversationSummary, OpenedSession } from '../api/copilot'
import {
  applyEvent, applyFailure, copilotFailureText, emptyView, retryRequest, viewFromHistory, type ChatView, type ToolCard,
} from '../lib/copilot'
import { failureText } from '../lib/failure'
import { tabName } from '../lib/sessions'
import type { Protocol, SessionTab } from '../types'
import { useConnectionStore } from './connection'
import { useDialogStore } from './dialog'
import { useSessionStore } from './session'

/**
 * The copilot as the panel shows it: whether it is signed in, the stored
 * conversations, and the open one with its exchange as it happens. The
 * engine's events drive the open conversation; everything else is asked for.
 */
export const useCopilotStore = defineStore('copilot', () => {
  const visible = ref(false)
  /** null until asked. */
  const authenticated = ref<boolean | null>(null)
  const loginWaiting = ref(false)
  const loginError = ref<string | null>(null)
  const conversations = ref<ConversationSummary[]>([])
  const view = ref<ChatView | null>(null)
  const model = ref('')
  /** Signed in with a stored API key rather than an account. */
  const apiKey = ref(false)
  /**
   * The session the user pointed the copilot at: undefined follows the
   * active tab, null is none.
   */
  const targetChoice = ref<string | null | undefined>(undefined)
  // Views with an exchange under way, shown or not: reopening one shows it as it runs.
  const running = new Map<string, ChatView>()

  const currentId = computed(() => view.value?.conversationId ?? null)
  const current = computed(() => conversations.value.find((c) => c.id === currentId.value) ?? null)
  const busy = computed(() => view.value?.busy === true)

  /** Open sessions the copilot can act on; a tab still connecting has no session yet. */
  const targets = computed(() => useSessionStore().sessions.filter((t) => !t.connecting))
  const target = computed<SessionTab | null>(() => {
    const open = targets.value
    const choice = targetChoice.value
    if (choice === null) return null
    const pinned = choice === undefined ? undefined : open.find((t) => t.id === choice)
    if (pinned) return pinned
    // The default, and what a closed pinned session falls back to.
    const active = useSessionStore().activeSessionId
    return open.find((t) => t.id === active) ?? null
  })

  /** "test · 127.0.0.1 (SSH)" */
  function targetLabel(tab: SessionTab): string {
    const host = useConnectionStore().connections.find((c) => c.id === tab.connectionId)?.hostname
    return `${tab.name}${host ? ` · ${host}` : ''} (${tab.protocol.toUpperCase()})`
  }

  /** Points the copilot at a session, at none (null), or back at the active tab (undefined). */
  function setTarget(choice: string | null | undefined): void {
    targetChoice.value = choice
  }

  function toggle(): void {
    visible.value = !visible.value
    if (visible.value && authenticated.value === null) void checkAuth()
  }

  async function checkAuth(): Promise<void> {
    try {
      authenticated.value = await ai.isAuthenticated()
    } catch (err) {
      console.error('Failed to ask whether the copilot is signed in:', err)
      authenticated.value = false
    }
    if (authenticated.value) await Promise.all([refresh(), loadModel(), loadKeyState()])
  }

  async function loadKeyState(): Promise<void> {
    try {
      apiKey.value = await ai.hasAPIKey()
    } catch (err) {
      console.error('Failed to ask whether an API key is stored:', err)
    }
  }

  /** Keeps the key in the vault; the copilot is signed in with it from then on. */
  async function saveAPIKey(key: string): Promise<boolean> {
    const trimmed = key.trim()
    if (!trimmed) return false
    loginError.value = null
    try {
      await ai.setAPIKey(trimmed)
    } catch (err) {
      loginError.value = `The API key could not be saved: ${failureText(err)}`
      return false
    }
    await checkAuth()
    return true
  }

  async function startLogin(): Promise<void> {
    loginError.value = null
    loginWaiting.value = true
    try {
      await ai.startLogin()
    } catch (err) {
      loginWaiting.value = false
      loginError.value = `The sign-in page could not be opened: ${failureText(err)}`
    }
  }

  async function loginFinished(result: { ok: boolean; error?: string }): Promise<void> {
    loginWaiting.value = false
    if (!result.ok) {
      loginError.value = copilotFailureText(result.error || 'The sign-in did not finish.')
      return
    }
    loginError.value = null
    await checkAuth()
  }

  async function importClaudeCode(): Promise<void> {
    loginError.value = null
    try {
      await ai.importClaudeCodeToken()
    } catch (err) {
      loginError.value = `Claude Code's sign-in could not be used: ${failureText(err)}`
      return
    }
    await checkAuth()
  }

  async function logout(): Promise<void> {
    try {
      await ai.logout()
    } catch (err) {
      await useDialogStore().alert(`Signing out failed: ${failureText(err)}`)
      return
    }
    authenticated.value = false
    apiKey.value = false
    conversations.value = []
    view.value = null
  }

  async function refresh(): Promise<void> {
    try {
      conversations.value = await ai.listConversations()
    } catch (err) {
      console.error('Failed to list copilot conversations:', err)
    }
  }

  async function loadModel(): Promise<void> {
    try {
      model.value = await ai.getModel()
    } catch (err) {
      console.error('Failed to read the copilot model:', err)
    }
  }

  async function changeModel(next: string): Promise<void> {
    const name = next.trim()
    if (!name || name === model.value) return
    try {
      await ai.setModel(name)
      model.value = name
    } catch (err) {
      await useDialogStore().alert(`The model could not be changed: ${failureText(err)}`)
    }
  }

  async function newConversation(): Promise<void> {
    try {
      const id = await ai.newConversation()
      view.value = emptyView(id)
      await refresh()
    } catch (err) {
      await useDialogStore().alert(`A new conversation could not be started: ${failureText(err)}`)
    }
  }

  /** Shows a stored conversation, rebuilt from its messages and its record of tool calls. */
  async function open(id: string): Promise<void> {
    const live = running.get(id)
    if (live) {
      view.value = live
      return
    }
    try {
      const [messages, audit] = await Promise.all([ai.getMessages(id), ai.getAudit(id)])
      view.value = viewFromHistory(id, messages, audit)
    } catch (err) {
      await useDialogStore().alert(`The conversation could not be opened: ${failureText(err)}`)
    }
  }

  /** Back to the list. An exchange that runs goes on, and its conversation can be opened again. */
  function close(): void {
    view.value = null
    void refresh()
  }

  async function remove(id: string): Promise<void> {
    const title = conversations.value.find((c) => c.id === id)?.title || 'this conversation'
    const sure = await useDialogStore().confirm(`Delete "${title}"? Its messages and its record of tool calls are removed.`, {
      confirmLabel: 'Delete',
      danger: true,
    })
    if (!sure) return
    try {
      await ai.deleteConversation(id)
    } catch (err) {
      await useDialogStore().alert(`The conversation could not be deleted: ${failureText(err)}`)
      return
    }
    if (currentId.value === id) view.value = null
    await refresh()
  }

  async function exchange(target: ChatView, text: string): Promise<void> {
    const sessionId = targetSessionId()
    target.busy = true
    delete target.again
    target.error = null
    target.notice = null
    target.stopped = false
    target.usage = { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 }
    running.set(target.conversationId, target)
    try {
      const reply = await ai.sendMessageTo(target.conversationId, text, sessionId)
      // Nothing streamed (events held back or lost): the reply still shows.
      const last = target.items[target.items.length - 1]
      if (reply.text && !reply.cancelled && last?.kind !== 'assistant') target.items.push({ kind: 'assistant', text: reply.text })
      if (reply.cancelled) applyEvent(target, { conversationId: target.conversationId, kind: 'done', cancelled: true })
      target.busy = false
      target.notice = null
    } catch (err) {
      const failure = failureText(err)
      applyFailure(target, failure)
      target.again = retryRequest(failure, text)
    } finally {
      if (running.get(target.conversationId) === target) running.delete(target.conversationId)
    }
    void refresh()
  }

  async function send(text: string): Promise<void> {
    const asked = text.trim()
    const target = view.value
    if (!asked || !target || target.busy) return
    target.items.push({ kind: 'user', text: asked })
    await exchange(target, asked)
  }

  /**
   * After a failure: asks the question again when the engine never stored
   * it, else tells the copilot to go on, so the question is not asked twice.
   */
  async function retry(): Promise<void> {
    const target = view.value
    const again = target?.again
    if (!target || target.busy || !again) return
    if (again.show) target.items.push({ kind: 'user', text: again.text })
    await exchange(target, again.text)
  }

  async function stop(): Promise<void> {
    const id = currentId.value
    if (!id) return
    try {
      await ai.cancel(id)
    } catch (err) {
      console.error('Failed to stop the copilot:', err)
    }
  }

  /** The user's answer to a waiting card; the engine's events move the card on. */
  async function answer(card: ToolCard, reply: ApprovalAnswer): Promise<void> {
    const approvalId = card.approvalId
    if (!approvalId) return
    delete card.approvalId
    try {
      await ai.answerApproval(approvalId, reply)
    } catch (err) {
      card.summary = `The answer did not reach the copilot: ${failureText(err)}`
    }
  }

  function onEvent(event: ai.CopilotEvent): void {
    const target = running.get(event.conversationId) ?? view.value
    if (target) applyEvent(target, event)
  }

  /** A session the copilot opened gets its tab, as if the user had connected. */
  function adoptSession(opened: OpenedSession): void {
    const sessions = useSessionStore()
    if (sessions.sessions.some((t) => t.id === opened.sessionId)) return
    const connection = useConnectionStore().connections.find((c) => c.id === opened.connectionId)
    const protocol: Protocol = opened.protocol === 'rdp' ? 'rdp' : 'ssh'
    sessions.sessions.push({
      id: opened.sessionId,
      key: opened.sessionId,
      connectionId: opened.connectionId,
      name: connection ? tabName(connection, sessions.sessions) : `Session ${opened.sessionId.slice(0, 8)}`,
      protocol,
      active: true,
    })
    sessions.activateSession(opened.sessionId)
  }

  function targetSessionId(): string {
    return target.value?.id ?? ''
  }

  let stopListening: (() => void) | null = null

  /** Starts hearing the engine; once per page. */
  function listen(): () => void {
    if (stopListening) return stopListening
    const offs = [
      ai.onCopilotEvent(onEvent),
      ai.onLoginResult((r) => void loginFinished(r)),
      ai.onSessionOpened(adoptSession),
    ]
    stopListening = () => {
      for (const off of offs) off()
      stopListening = null
    }
    return stopListening
  }

  return {
    visible, authenticated, loginWaiting, loginError, conversations, view, model, apiKey, currentId, current, busy,
    targetChoice, targets, target,
    toggle, checkAuth, startLogin, importClaudeCode, saveAPIKey, logout, refresh, loadModel, changeModel, newConversation,
    open, close, remove, send, retry, stop, answer, listen, adoptSession, targetLabel, setTarget,
  }
})
