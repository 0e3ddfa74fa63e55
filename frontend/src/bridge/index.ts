// The page's only way to the back end. Calls go out through the WebKit script
// message handler "tarnel" and come back as the promise that postMessage
// returns; events come in through window.__tarnelDispatch, which the shell
// evaluates with a batch of [name, value] pairs. Nothing else in the page
// touches window.webkit or the dispatch hook.

/** Module path that prefixes every bound service method on both sides. */
const MODULE_PREFIX = 'tarnel/'

const ID_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-'
const ID_LENGTH = 21

export interface BridgeEvent<T = unknown> {
  name: string
  data: T
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void

type EventBatch = ReadonlyArray<readonly [string, unknown]>

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> }
    __tarnelDispatch?: (batch: EventBatch) => void
  }
}

const pendingIds = new Set<string>()
const handlers = new Map<string, Set<{ fn: EventHandler }>>()

function transport(): ScriptMessageHandler | undefined {
  return window.webkit?.messageHandlers?.tarnel
}

function newCallId(): string {
  for (;;) {
    const bytes = crypto.getRandomValues(new Uint8Array(ID_LENGTH))
    let id = ''
    // 256 is a multiple of 64, so masking keeps every letter equally likely.
    for (const byte of bytes) id += ID_ALPHABET[byte & 63]
    if (!pendingIds.has(id)) return id
  }
}

/**
 * The text of a failure as the shell delivered it. WebKit may hand a rejected
 * reply over as a bare string or as an Error; the text must stay unchanged
 * because callers search it for markers such as "NO_CREDENTIALS".
 */
export function errorMessage(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason !== null && typeof reason === 'object' && 'message' in reason) {
    const { message } = reason as { message: unknown }
    return typeof message === 'string' ? message : String(message)
  }
  return String(reason)
}

/** Posts one request and settles with the shell's raw reply. */
async function post(name: string, args: readonly unknown[]): Promise<unknown> {
  const handler = transport()
  if (!handler) throw new Error('bridge unavailable: no tarnel message handler')

  const id = newCallId()
  pendingIds.add(id)
  try {
    const message = JSON.stringify({
      id,
      name,
      args: args.map((arg) => (arg === undefined ? null : arg)),
    })
    return await handler.postMessage(message)
  } catch (reason) {
    throw new Error(errorMessage(reason))
  } finally {
    pendingIds.delete(id)
  }
}

/**
 * Calls a bound service method, e.g. call<boolean>('internal/app.TarnelApp.IsFirstRun').
 * The reply is JSON text; single-text results therefore come back as plain
 * strings and methods without a result as {}. A failure rejects with an Error
 * whose message is the delivered text, verbatim.
 */
export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  const reply = await post(MODULE_PREFIX + method, args)
  if (typeof reply !== 'string') {
    throw new Error(`malformed reply to ${method}: expected JSON text, got ${typeof reply}`)
  }
  try {
    return JSON.parse(reply) as T
  } catch {
    throw new Error(`malformed reply to ${method}: ${reply}`)
  }
}

let quitCheck: (() => Promise<boolean>) | null = null

/** What quit asks first (lib/closeGuard.ts): false keeps the program running. */
export function setQuitCheck(check: (() => Promise<boolean>) | null): void {
  quitCheck = check
}

/** Closes the window and ends the program, once the quit check (if any) agrees. */
export async function quit(): Promise<void> {
  if (quitCheck && !(await quitCheck())) return
  await post('shell:Quit', [])
}

/**
 * The system clipboard's text ("" when it holds none). The engine refuses
 * navigator.clipboard.readText, so the window reads it.
 */
export async function readClipboard(): Promise<string> {
  const reply = await post('shell:ReadClipboard', [])
  if (typeof reply !== 'string') return ''
  try {
    const text: unknown = JSON.parse(reply)
    return typeof text === 'string' ? text : ''
  } catch {
    return ''
  }
}

/** Puts text on the system clipboard. */
export async function writeClipboard(text: string): Promise<void> {
  await post('shell:WriteClipboard', [text])
}

/**
 * Holds (or lets go of) the whole keyboard for the window, so system keys
 * such as Alt+Tab reach a remote desktop. The window lets go by itself when
 * it loses focus. Resolves with whether the keyboard is held.
 */
export async function setKeyboardGrab(on: boolean): Promise<boolean> {
  const reply = await post('shell:SetKeyboardGrab', [on])
  return reply === 'true'
}

/**
 * While on, the window's close button asks the page first: it emits
 * "window:close-requested" instead of closing, and the page answers with
 * quit() or by calling this again (which also tells the window the page is
 * alive).
 */
export async function setCloseGuard(on: boolean): Promise<void> {
  await post('shell:SetCloseGuard', [on])
}

/** Opens an http(s) address in the system browser. */
export async function openURL(url: string): Promise<void> {
  await post('shell:OpenURL', [url])
}

/** What the system's file chooser is asked for. */
export interface ChooseFilesOptions {
  /** "open": existing files (and folders with allowFolders); "save": one new target; "folder": one folder. */
  mode: 'open' | 'save' | 'folder'
  title: string
  multiple?: boolean
  allowFolders?: boolean
  suggestedName?: string
}

/** Absolute local paths the user chose in the system's file chooser; [] when cancelled. */
export async function chooseFiles(options: ChooseFilesOptions): Promise<string[]> {
  const reply = await post('shell:ChooseFiles', [options])
  if (typeof reply !== 'string') return []
  try {
    const paths: unknown = JSON.parse(reply)
    return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : []
  } catch {
    return []
  }
}

/**
 * Subscribes to a back-end event by its full name ("ssh:data:" + session id).
 * Returns the function that ends this one subscription.
 */
export function on<T = unknown>(name: string, handler: EventHandler<T>): () => void {
  const entry = { fn: handler as EventHandler }
  let set = handlers.get(name)
  if (!set) {
    set = new Set()
    handlers.set(name, set)
  }
  set.add(entry)
  return () => {
    const current = handlers.get(name)
    if (!current) return
    current.delete(entry)
    if (current.size === 0) handlers.delete(name)
  }
}

// An event nobody listens to is dropped: the back end holds a session's
// events until a view attaches to it, so nothing arrives before its handlers.
function dispatch(batch: EventBatch): void {
  for (const [name, data] of batch) {
    const set = handlers.get(name)
    if (!set) continue
    // A handler may unsubscribe itself or others while we iterate.
    for (const entry of [...set]) {
      try {
        entry.fn({ name, data })
      } catch (err) {
        console.error(`Event handler for ${name} failed:`, err)
      }
    }
  }
}

/**
 * The text an event carries: the value itself when it is a string, else its
 * `data` member when that is a string, else the first element of a `data`
 * list ('' for an empty list). Null when there is no usable text.
 */
export function eventText(value: unknown): string | null {
  if (typeof value === 'string') return value
  if (value === null || typeof value !== 'object' || !('data' in value)) return null
  const { data } = value as { data: unknown }
  if (typeof data === 'string') return data
  if (Array.isArray(data)) return data.length > 0 ? String(data[0]) : ''
  return null
}

/**
 * The record an event carries as JSON text (or, from a test, as the object
 * itself); null when there is none.
 */
export function eventRecord<T extends object>(value: unknown): T | null {
  const text = eventText(value)
  if (text === null) {
    const data = value !== null && typeof value === 'object' && 'data' in value ? (value as { data: unknown }).data : null
    return data !== null && typeof data === 'object' && !Array.isArray(data) ? (data as T) : null
  }
  try {
    const parsed: unknown = JSON.parse(text)
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as T) : null
  } catch {
    return null
  }
}

// The shell holds events back until the page says it can take them, so the
// hook has to be in place before that.
window.__tarnelDispatch = dispatch
if (transport()) {
  post('shell:Ready', []).catch((err) => console.error('Failed to signal ready:', err))
}
