// internal/ai.AIService: the copilot's sign-in, conversations and exchanges.
// What an exchange does while it runs arrives as "copilot:event" events.
import { call, eventRecord, on } from '../bridge'

const AI = 'internal/ai.AIService'
const APP = 'internal/app.TarnelApp'

export interface ConversationSummary {
  id: string
  title: string
  model: string
  createdAt: string
  updatedAt: string
  tokensIn: number
  tokensOut: number
  cacheReadTokens: number
  cacheWriteTokens: number
}

export type ContentBlock =
  | { type: 'text'; text: string }
  | { type: 'tool_use'; id: string; name: string; input: Record<string, unknown> }
  | { type: 'tool_result'; tool_use_id: string; content: ContentBlock[] | string; is_error?: boolean }
  | { type: 'image'; source: Record<string, unknown> }

export interface StoredMessage {
  role: 'user' | 'assistant'
  content: ContentBlock[]
}

export interface AuditEntry {
  id: number
  conversationId: string
  toolUseId: string
  tool: string
  sessionId: string
  input: unknown
  decision: string
  resultSummary: string
  isError: boolean
  at: string
}

export interface ChatResponse {
  text: string
  toolCalls?: Array<{ name: string; input: unknown; result: string; error?: string }>
  cancelled?: boolean
}

export type ApprovalDecision = 'once' | 'session' | 'edit' | 'deny'

export interface ApprovalAnswer {
  decision: ApprovalDecision
  input?: Record<string, unknown>
  reason?: string
}

/** The session or connection a tool call acts on. */
export interface ToolTarget {
  sessionId?: string
  connectionId?: number
  name?: string
  host?: string
  protocol?: string
  readOnly?: boolean
}

/** One "copilot:event": which conversation, what happened, and its members. */
export interface CopilotEvent {
  conversationId: string
  kind: string
  [member: string]: unknown
}

export function startLogin(): Promise<unknown> {
  return call(`${AI}.StartLogin`)
}

export function isAuthenticated(): Promise<boolean> {
  return call<boolean>(`${AI}.IsAuthenticated`)
}

/** Keeps an API key, encrypted in the vault; fails with a sentence while the vault is locked. */
export async function setAPIKey(key: string): Promise<void> {
  await call(`${AI}.SetAPIKey`, key)
}

export function hasAPIKey(): Promise<boolean> {
  return call<boolean>(`${AI}.HasAPIKey`)
}

/** Signs out and forgets a stored API key too. */
export async function logout(): Promise<void> {
  await call(`${AI}.Logout`)
}

/** Takes over the sign-in Claude Code keeps in the user's home folder. */
export async function importClaudeCodeToken(): Promise<void> {
  await call(`${APP}.ImportClaudeCodeToken`)
}

export function newConversation(): Promise<string> {
  return call<string>(`${AI}.NewConversation`)
}

/** Newest first. */
export async function listConversations(): Promise<ConversationSummary[]> {
  return (await call<ConversationSummary[] | null>(`${AI}.ListConversations`)) ?? []
}

export async function deleteConversation(id: string): Promise<void> {
  await call(`${AI}.DeleteConversation`, id)
}

export async function getMessages(id: string): Promise<StoredMessage[]> {
  return (await call<StoredMessage[] | null>(`${AI}.GetMessages`, id)) ?? []
}

export async function getAudit(id: string): Promise<AuditEntry[]> {
  return (await call<AuditEntry[] | null>(`${AI}.GetAudit`, id)) ?? []
}

/**
 * Runs one whole exchange; resolves when the copilot has answered (or was
 * stopped). `sessionId` is the session the user points the copilot at, "" for none.
 */
export function sendMessageTo(conversationId: string, text: string, sessionId: string): Promise<ChatResponse> {
  return call<ChatResponse>(`${AI}.SendMessageTo`, conversationId, text, sessionId)
}

export async function cancel(conversationId: string): Promise<void> {
  await call(`${AI}.Cancel`, conversationId)
}

export async function answerApproval(approvalId: string, answer: ApprovalAnswer): Promise<void> {
  await call(`${AI}.AnswerApproval`, approvalId, answer)
}

export function getModel(): Promise<string> {
  return call<string>(`${AI}.GetModel`)
}

export async function setModel(model: string): Promise<void> {
  await call(`${AI}.SetModel`, model)
}

/** What is taken out of everything before it reaches the model, as sentences. */
export async function redactionPatterns(): Promise<string[]> {
  return (await call<string[] | null>(`${AI}.RedactionPatterns`)) ?? []
}

export function onCopilotEvent(handler: (event: CopilotEvent) => void): () => void {
  return on('copilot:event', (event) => {
    const record = eventRecord<CopilotEvent>(event)
    if (record && typeof record.conversationId === 'string' && typeof record.kind === 'string') handler(record)
  })
}

export function onLoginResult(handler: (result: { ok: boolean; error?: string }) => void): () => void {
  return on('copilot:login', (event) => {
    const record = eventRecord<{ ok?: unknown; error?: unknown }>(event)
    if (!record) return
    handler({ ok: record.ok === true, ...(typeof record.error === 'string' ? { error: record.error } : {}) })
  })
}

export interface OpenedSession {
  sessionId: string
  connectionId: number
  protocol: string
}

export function onSessionOpened(handler: (opened: OpenedSession) => void): () => void {
  return on('copilot:session-opened', (event) => {
    const record = eventRecord<Partial<OpenedSession>>(event)
    if (record && typeof record.sessionId === 'string' && typeof record.connectionId === 'number')
      handler({ sessionId: record.sessionId, connectionId: record.connectionId, protocol: String(record.protocol ?? 'ssh') })
  })
}
