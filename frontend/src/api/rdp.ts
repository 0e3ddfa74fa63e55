// The facade's remote desktop calls (internal/app.TarnelApp.ConnectRDP and
// RDP*): opening a session, its frames, input, clipboard and visibility.
import { call, on, type EventHandler } from '../bridge'

const APP = 'internal/app.TarnelApp'

export interface FrameRect {
  x: number
  y: number
  w: number
  h: number
  format: 'raw' | 'jpeg'
  /** Base64: RGBA pixels for raw, the file for jpeg. */
  data: string
}

/** What changed since a sequence number; no rects when nothing did. */
export interface FrameUpdate {
  seq: number
  width: number
  height: number
  rects: FrameRect[]
}

/** A reply checked for the fields the page relies on; null when it has no seq. */
export function parseFrameUpdate(reply: unknown): FrameUpdate | null {
  // The bridge hands JSON results over parsed, but a text reply is parsed here.
  const value = typeof reply === 'string' ? (JSON.parse(reply) as unknown) : reply
  if (value === null || typeof value !== 'object') return null
  const u = value as Partial<FrameUpdate>
  if (typeof u.seq !== 'number') return null
  return { seq: u.seq, width: u.width ?? 0, height: u.height ?? 0, rects: Array.isArray(u.rects) ? u.rects : [] }
}

/** Opens a remote desktop for a saved connection; resolves to the session id. */
export function connectRDP(connectionId: number, width: number, height: number): Promise<string> {
  return call<string>(`${APP}.ConnectRDP`, connectionId, width, height)
}

export async function disconnectRDP(sessionId: string): Promise<void> {
  await call(`${APP}.RDPDisconnect`, sessionId)
}

/** The whole desktop as Base64 RGBA; '' when there is none yet. */
export function getFrame(sessionId: string): Promise<string> {
  return call<string>(`${APP}.RDPGetFrame`, sessionId)
}

/** Waits up to waitMs for a change after sinceSeq. */
export async function getFrameUpdate(sessionId: string, sinceSeq: number, waitMs: number): Promise<FrameUpdate | null> {
  return parseFrameUpdate(await call(`${APP}.RDPGetFrameUpdate`, sessionId, sinceSeq, waitMs))
}

export async function sendMouse(sessionId: string, x: number, y: number, flags: number): Promise<void> {
  await call(`${APP}.RDPSendMouse`, sessionId, x, y, flags)
}

export async function sendKey(sessionId: string, scancode: number, pressed: boolean): Promise<void> {
  await call(`${APP}.RDPSendKey`, sessionId, scancode, pressed)
}

export async function sendClipboard(sessionId: string, text: string): Promise<void> {
  await call(`${APP}.RDPSendClipboard`, sessionId, text)
}

/** A hidden desktop asks the server to stop sending pictures; shown again, it repaints. */
export async function setVisible(sessionId: string, visible: boolean): Promise<void> {
  await call(`${APP}.RDPSetVisible`, sessionId, visible)
}

/** Asks the server for a desktop of this size; fails when the server cannot change it. */
export async function resizeDesktop(sessionId: string, width: number, height: number): Promise<void> {
  await call(`${APP}.RDPResize`, sessionId, width, height)
}

/** Whether the server's clipboard is read for the page: only while the user syncs it. */
export async function setClipboardSync(sessionId: string, on: boolean): Promise<void> {
  await call(`${APP}.RDPSetClipboardSync`, sessionId, on)
}

/** The security a saved connection asks for (its options' "security"); 'nla' when it names none. */
export function connectionSecurity(options: string | undefined): string {
  try {
    const parsed: unknown = JSON.parse(options || '{}')
    if (parsed && typeof parsed === 'object' && 'security' in parsed) {
      const security = (parsed as { security: unknown }).security
      if (typeof security === 'string' && security !== '') return security
    }
  } catch {
    // Options nobody wrote are no choice: the default stands.
  }
  return 'nla'
}

/** The session's end, once, with the reason as its text. Returns the unsubscribe function. */
export function onClosed(sessionId: string, handler: EventHandler): () => void {
  return on(`rdp:closed:${sessionId}`, handler)
}

/** Text the server put on its clipboard. */
export function onClipboard(sessionId: string, handler: EventHandler): () => void {
  return on(`rdp:clipboard:${sessionId}`, handler)
}
