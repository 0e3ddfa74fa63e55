// internal/sftp.TransferService: uploads and downloads that run in the back
// end, each reported by "sftp:transfer" events as it moves.
import { call, eventRecord, on } from '../bridge'
import type { ConflictAnswer, Transfer } from '../types'

const TRANSFERS = 'internal/sftp.TransferService'

/** A remote file or folder to exactly localPath. Returns the transfer's id. */
export function startDownload(sessionId: string, remotePath: string, localPath: string): Promise<string> {
  return call<string>(`${TRANSFERS}.StartDownload`, sessionId, remotePath, localPath)
}

/** A local file or folder to exactly remotePath. Returns the transfer's id. */
export function startUpload(sessionId: string, localPath: string, remotePath: string): Promise<string> {
  return call<string>(`${TRANSFERS}.StartUpload`, sessionId, localPath, remotePath)
}

export async function cancelTransfer(id: string): Promise<void> {
  await call(`${TRANSFERS}.Cancel`, id)
}

/** Continues a failed transfer over the given session (a reconnect has a new id). */
export async function resumeTransfer(id: string, sessionId: string): Promise<void> {
  await call(`${TRANSFERS}.Resume`, id, sessionId)
}

export async function answerConflict(id: string, answer: ConflictAnswer, applyToAll: boolean): Promise<void> {
  await call(`${TRANSFERS}.AnswerConflict`, id, answer, applyToAll)
}

/** Every transfer of this run, oldest first. */
export async function listTransfers(): Promise<Transfer[]> {
  return (await call<Transfer[] | null>(`${TRANSFERS}.List`)) ?? []
}

/** Takes a finished transfer off the list. */
export async function forgetTransfer(id: string): Promise<void> {
  await call(`${TRANSFERS}.Forget`, id)
}

export function onTransfer(handler: (transfer: Transfer) => void): () => void {
  return on('sftp:transfer', (event) => {
    const transfer = eventRecord<Transfer>(event)
    if (transfer?.id) handler(transfer)
  })
}
