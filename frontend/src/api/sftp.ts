// internal/sftp.SFTPService: files of an SSH session's host. Every path
// argument takes a path as text or an entry's rawPath (the only way to name a
// file whose name is not UTF-8).
import { call } from '../bridge'
import type { FileEntry } from '../types'

const SFTP = 'internal/sftp.SFTPService'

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
