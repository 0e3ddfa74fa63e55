// internal/sftp.SFTPService: files of an SSH session's host. Every path
// argument takes a path as text or an entry's rawPath (the only way to name a
// file whose name is not UTF-8).
import { call, eventRecord, on } from '../bridge'
import type { FileEntry, OpenWithStatus, TextFile } from '../types'

const SFTP = 'internal/sftp.SFTPService'
// Files open in local programs are watched by the transfer service.
const TRANSFERS = 'internal/sftp.TransferService'

export async function list(sessionId: string, path: string): Promise<FileEntry[]> {
  return (await call<FileEntry[] | null>(`${SFTP}.List`, sessionId, path)) ?? []
}

export function readFile(sessionId: string, path: string): Promise<string> {
  return call<string>(`${SFTP}.ReadFile`, sessionId, path)
}

export async function writeFile(sessionId: string, path: string, content: string): Promise<void> {
  await call(`${SFTP}.WriteFile`, sessionId, path, content)
}

export async function mkdir(sessionId: string, path: string): Promise<void> {
  await call(`${SFTP}.Mkdir`, sessionId, path)
}

export async function remove(sessionId: string, path: string): Promise<void> {
  await call(`${SFTP}.Delete`, sessionId, path)
}

export async function rename(sessionId: string, oldPath: string, newPath: string): Promise<void> {
  await call(`${SFTP}.Rename`, sessionId, oldPath, newPath)
}

export function stat(sessionId: string, path: string): Promise<FileEntry> {
  return call<FileEntry>(`${SFTP}.Stat`, sessionId, path)
}

/** Refuses, with a sentence, a file over 5 MiB or one that is not UTF-8. */
export function readTextFile(sessionId: string, path: string): Promise<TextFile> {
  return call<TextFile>(`${SFTP}.ReadTextFile`, sessionId, path)
}

/**
 * Writes unless the server's file no longer has the expected time and size
 * (a failure starting "CHANGED_ON_SERVER:"); nulls write unconditionally.
 */
export function writeTextFile(
  sessionId: string,
  path: string,
  text: string,
  expectedModTime: string | null,
  expectedSize: number | null,
): Promise<{ size: number; modTime: string }> {
  return call(`${SFTP}.WriteTextFile`, sessionId, path, text, expectedModTime, expectedSize)
}

/** Opens a copy in the desktop's program for the file; each save there goes back up. Returns its id. */
export function openWith(sessionId: string, remotePath: string): Promise<string> {
  return call<string>(`${TRANSFERS}.OpenWith`, sessionId, remotePath)
}

export async function answerOpenWithConflict(id: string, overwrite: boolean): Promise<void> {
  await call(`${TRANSFERS}.AnswerOpenWithConflict`, id, overwrite)
}

export async function stopOpenWith(id: string): Promise<void> {
  await call(`${TRANSFERS}.StopOpenWith`, id)
}

export function onOpenWith(handler: (status: OpenWithStatus) => void): () => void {
  return on<unknown>('sftp:open-with', (event) => {
    const status = eventRecord<OpenWithStatus>(event)
    if (status) handler(status)
  })
}
