// internal/ssh.SSHService: a terminal's input, size and output pacing.
import { call, on, type EventHandler } from '../bridge'

const SSH = 'internal/ssh.SSHService'

export async function write(sessionId: string, data: string): Promise<void> {
  await call(`${SSH}.Write`, sessionId, data)
}

export async function resize(sessionId: string, cols: number, rows: number): Promise<void> {
  await call(`${SSH}.Resize`, sessionId, cols, rows)
}

export async function disconnect(sessionId: string): Promise<void> {
  await call(`${SSH}.Disconnect`, sessionId)
}

/** Tells the back end this many bytes of output have been shown, so it may send more. */
export async function ackOutput(sessionId: string, bytes: number): Promise<void> {
  await call(`${SSH}.AckOutput`, sessionId, bytes)
}

/** A session's output: Base64 of its bytes, one event per read. Returns the unsubscribe function. */
export function onOutput(sessionId: string, handler: EventHandler): () => void {
  return on(`ssh:data:${sessionId}`, handler)
}

/** The session's end, once, with the reason as its text. */
export function onClosed(sessionId: string, handler: EventHandler): () => void {
  return on(`ssh:closed:${sessionId}`, handler)
}
