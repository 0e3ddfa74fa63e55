// internal/app.TarnelApp: the vault, credentials, opening and closing SSH
// sessions, and a session view's attachment. Its RDP calls are in rdp.ts.
import { call, eventText, on } from '../bridge'
import type { Credential, ImportResult, StoredHostKey, WorkspaceSnapshot } from '../types'

const APP = 'internal/app.TarnelApp'

export function getVersion(): Promise<string> {
  return call<string>(`${APP}.GetVersion`)
}

/** Where the database file lives on this machine, for backup advice. */
export function getDatabasePath(): Promise<string> {
  return call<string>(`${APP}.GetDatabasePath`)
}

export function isFirstRun(): Promise<boolean> {
  return call<boolean>(`${APP}.IsFirstRun`)
}

export async function createVault(password: string): Promise<void> {
  await call(`${APP}.CreateVault`, password)
}

export async function unlock(password: string): Promise<void> {
  await call(`${APP}.Unlock`, password)
}

export function isUnlocked(): Promise<boolean> {
  return call<boolean>(`${APP}.IsUnlocked`)
}

export async function lock(): Promise<void> {
  await call(`${APP}.Lock`)
}

export async function listCredentials(): Promise<Credential[]> {
  return (await call<Credential[] | null>(`${APP}.ListCredentials`)) ?? []
}

export function createPassword(name: string, username: string, password: string, domain: string): Promise<Credential> {
  return call<Credential>(`${APP}.CreatePassword`, name, username, password, domain)
}

export function createSSHKeyCredential(
  name: string,
  username: string,
  privateKey: string,
  passphrase: string,
): Promise<Credential> {
  return call<Credential>(`${APP}.CreateSSHKeyCredential`, name, username, privateKey, passphrase)
}

/** What an edit of a credential changes; members left out stay as they are, secrets included. */
export interface CredentialChanges {
  name?: string
  username?: string
  domain?: string
  password?: string
  privateKey?: string
  passphrase?: string
}

export function updateCredential(id: number, changes: CredentialChanges): Promise<Credential> {
  return call<Credential>(`${APP}.UpdateCredential`, id, changes)
}

export async function deleteCredential(id: number): Promise<void> {
  await call(`${APP}.DeleteCredential`, id)
}

/** Opens an SSH session with the connection's stored credential; resolves to the session id. */
export function connectSSH(connectionId: number, cols: number, rows: number): Promise<string> {
  return call<string>(`${APP}.ConnectSSH`, connectionId, cols, rows)
}

export function connectSSHWithPassword(
  connectionId: number,
  username: string,
  password: string,
  cols: number,
  rows: number,
): Promise<string> {
  return call<string>(`${APP}.ConnectSSHWithPassword`, connectionId, username, password, cols, rows)
}

export async function disconnectSession(sessionId: string): Promise<void> {
  await call(`${APP}.DisconnectSession`, sessionId)
}

/**
 * Says a view now shows the session: the back end hands over what it held
 * for it (output, and the end of the session if it came meanwhile).
 */
export async function attachView(sessionId: string): Promise<void> {
  await call(`${APP}.AttachView`, sessionId)
}

/** Says no view shows the session any more; its events are held until one attaches. */
export async function detachView(sessionId: string): Promise<void> {
  await call(`${APP}.DetachView`, sessionId)
}

export async function deleteHostKey(hostname: string, port: number): Promise<void> {
  await call(`${APP}.DeleteHostKey`, hostname, port)
}

/** Every stored SSH host key and RDP server certificate, by host, port and type. */
export async function listHostKeys(): Promise<StoredHostKey[]> {
  return (await call<StoredHostKey[] | null>(`${APP}.ListHostKeys`)) ?? []
}

/** Forgets one stored key: the next connection to that host treats its key as new. */
export async function forgetHostKey(hostname: string, port: number, keyType: string): Promise<void> {
  await call(`${APP}.ForgetHostKey`, hostname, port, keyType)
}

/** The remote working directory of an SSH session, '' when unknown. */
export function getSessionCWD(sessionId: string): Promise<string> {
  return call<string>(`${APP}.GetSessionCWD`, sessionId)
}

/** Stores the groups, connections and host keys of an imported configuration's text. */
export function importMobaConf(text: string): Promise<ImportResult> {
  return call<ImportResult>(`${APP}.ImportMobaConf`, text)
}

export async function saveWorkspace(snapshot: WorkspaceSnapshot): Promise<void> {
  await call(`${APP}.SaveWorkspace`, snapshot)
}

/** The layout saved last, or null when there is none. */
export function loadWorkspace(): Promise<WorkspaceSnapshot | null> {
  return call<WorkspaceSnapshot | null>(`${APP}.LoadWorkspace`)
}

export async function markCleanShutdown(): Promise<void> {
  await call(`${APP}.MarkCleanShutdown`)
}

export function wasCleanShutdown(): Promise<boolean> {
  return call<boolean>(`${APP}.WasCleanShutdown`)
}

/** A question the back end asks while it works (a host key to trust, a login code). */
export interface BackEndQuestion {
  id: string
  title: string
  message: string
  details: Array<{ label: string; value: string }>
  fields: Array<{ label: string; secret: boolean }>
  acceptLabel: string
  cancelLabel: string
  danger: boolean
}

/** Questions arrive as "question:ask"; one the back end gave up on is withdrawn by "question:closed" with its id. */
export function onQuestion(handler: (question: BackEndQuestion) => void): () => void {
  return on('question:ask', (event) => {
    const text = eventText(event)
    if (text === null) return
    try {
      handler(JSON.parse(text) as BackEndQuestion)
    } catch (err) {
      console.error('Unreadable question from the back end:', err)
    }
  })
}

export function onQuestionWithdrawn(handler: (id: string) => void): () => void {
  return on('question:closed', (event) => {
    const id = eventText(event)
    if (id) handler(id)
  })
}

export async function answerQuestion(id: string, accepted: boolean, values: string[]): Promise<void> {
  await call(`${APP}.AnswerQuestion`, id, accepted, values)
}
