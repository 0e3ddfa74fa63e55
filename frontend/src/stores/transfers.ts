import { defineStore } from 'pinia'
import { ref } from 'vue'
import { chooseFiles } from '../bridge'
import { answerOpenWithConflict, onOpenWith, openWith, stopOpenWith } from '../api/sftp'
import {
  answerConflict, cancelTransfer, forgetTransfer, listTransfers, onTransfer, resumeTransfer, startDownload, startUpload,
} from '../api/transfers'
import { failureText } from '../lib/failure'
import { baseName, joinPath, modTimeText, sizeText } from '../lib/remoteFiles'
import { isFinished } from '../lib/transferText'
import type { ConflictAnswer, OpenWithStatus, Transfer } from '../types'
import { useDialogStore, type DialogChoice } from './dialog'

/** A remote entry to download: its name for the local copy, the path the SFTP calls take. */
export interface DownloadItem {
  name: string
  /** The entry's rawPath (or path). */
  path: string
  isDir: boolean
}

const conflictTag = (id: string) => `transfer-conflict:${id}`
const openWithTag = (id: string) => `open-with-conflict:${id}`

function sideText(size: number, modTime: string): string {
  const when = modTimeText(modTime)
  return when ? `${sizeText(size)}, changed ${when}` : sizeText(size)
}

/**
 * Every upload and download of this run as the back end reports them, shared
 * by the browser and the transfer panel, and the questions they ask.
 */
export const useTransferStore = defineStore('transfers', () => {
  const transfers = ref<Transfer[]>([])
  const openWithFiles = ref<OpenWithStatus[]>([])
  const finishedListeners = new Set<(t: Transfer) => void>()
  // Transfers whose conflict question is on screen, so an event repeating
  // "waiting" does not ask twice.
  const asking = new Set<string>()
  const askingOpenWith = new Set<string>()
  let stop: (() => void) | null = null

  function update(next: Transfer): void {
    const at = transfers.value.findIndex((t) => t.id === next.id)
    const before = at >= 0 ? transfers.value[at] : null
    if (at >= 0) transfers.value.splice(at, 1, next)
    else transfers.value.push(next)
    if (next.state === 'waiting' && next.conflict) void askConflict(next)
    else if (asking.has(next.id)) useDialogStore().withdraw(conflictTag(next.id))
    if (isFinished(next) && (!before || !isFinished(before))) for (const fn of finishedListeners) fn(next)
  }

  async function askConflict(t: Transfer): Promise<void> {
    if (asking.has(t.id) || !t.conflict) return
    asking.add(t.id)
    const c = t.conflict
    const choices: DialogChoice[] = [
      { label: 'Overwrite', value: 'overwrite', danger: true },
      { label: 'Skip', value: 'skip' },
      { label: 'Rename', value: 'rename', primary: true },
      ...(c.canResume ? [{ label: 'Resume', value: 'resume' }] : []),
      { label: 'Cancel', value: 'cancel' },
    ]
    const source = t.direction === 'upload' ? 'This computer' : 'Server'
    const target = t.direction === 'upload' ? 'Server' : 'This computer'
    const [sourceSize, sourceTime, targetSize, targetTime] =
      t.direction === 'upload'
        ? [c.localSize, c.localModTime, c.remoteSize, c.remoteModTime]
        : [c.remoteSize, c.remoteModTime, c.localSize, c.localModTime]
    const answer = await useDialogStore().choose({
      title: `${baseName(c.path) || t.name} exists already`,
      message: `${c.path} exists already. What should happen to it?`,
      details: [
        { label: 'Target', value: c.path },
        { label: `${source} (new)`, value: sideText(sourceSize, sourceTime) },
        { label: `${target} (existing)`, value: sideText(targetSize, targetTime) },
      ],
      choices,
      checkbox: { label: 'Apply to all' },
      tag: conflictTag(t.id),
    })
    asking.delete(t.id)
    // Withdrawn: an answer for all of them, or a cancel, settled it already.
    const now = transfers.value.find((x) => x.id === t.id)
    if (now?.state !== 'waiting') return
    try {
      await answerConflict(t.id, (answer?.choice ?? 'cancel') as ConflictAnswer, answer?.checked ?? false)
    } catch (err) {
      console.warn('Conflict answered too late:', err)
    }
  }

  function updateOpenWith(next: OpenWithStatus): void {
    const at = openWithFiles.value.findIndex((f) => f.id === next.id)
    const before = at >= 0 ? openWithFiles.value[at] : null
    // The last word of a file already taken off the panel.
    if (at < 0 && next.state === 'closed') return
    if (at >= 0) openWithFiles.value.splice(at, 1, { ...before, ...next })
    else openWithFiles.value.push(next)
    if (next.state === 'conflict') void askOpenWith(next)
    else if (askingOpenWith.has(next.id)) useDialogStore().withdraw(openWithTag(next.id))
  }

  async function askOpenWith(f: OpenWithStatus): Promise<void> {
    if (askingOpenWith.has(f.id)) return
    askingOpenWith.add(f.id)
    const answer = await useDialogStore().choose({
      title: `${baseName(f.remotePath)} changed on the server`,
      message: `${f.remotePath} was changed on the server after you opened it. Upload your saved copy over it?`,
      choices: [
        { label: 'Overwrite', value: 'overwrite', danger: true },
        { label: 'Keep server copy', value: 'keep', primary: true },
      ],
      tag: openWithTag(f.id),
    })
    askingOpenWith.delete(f.id)
    if (openWithFiles.value.find((x) => x.id === f.id)?.state !== 'conflict') return
    try {
      await answerOpenWithConflict(f.id, answer?.choice === 'overwrite')
    } catch (err) {
      console.warn('Open-with question answered too late:', err)
    }
  }

  /** Starts following the back end's reports (once) and reads what runs already. */
  async function listen(): Promise<void> {
    if (!stop) {
      const offTransfer = onTransfer(update)
      const offOpenWith = onOpenWith(updateOpenWith)
      stop = () => {
        offTransfer()
        offOpenWith()
        stop = null
      }
    }
    try {
      for (const t of await listTransfers()) update(t)
    } catch (err) {
      console.error('Failed to list transfers:', err)
    }
  }

  /** Called with each transfer as it finishes (done, failed or cancelled). */
  function onFinished(fn: (t: Transfer) => void): () => void {
    finishedListeners.add(fn)
    return () => finishedListeners.delete(fn)
  }

  async function report(what: string, err: unknown): Promise<void> {
    await useDialogStore().alert(`${what}: ${failureText(err)}`)
  }

  async function started(id: string): Promise<void> {
    // The first event may come before the id; a transfer too fast for any
    // event of ours is on the list.
    if (transfers.value.some((t) => t.id === id)) return
    try {
      const found = (await listTransfers()).find((t) => t.id === id)
      if (found) update(found)
    } catch (err) {
      console.error('Failed to list transfers:', err)
    }
  }

  /**
   * Asks where to put the items and starts one download each: a single file
   * gets a save dialog, several items or a folder go into a chosen folder.
   */
  async function download(sessionId: string, items: readonly DownloadItem[]): Promise<void> {
    if (items.length === 0) return
    let targets: Array<[DownloadItem, string]>
    try {
      if (items.length === 1 && !items[0].isDir) {
        const [target] = await chooseFiles({ mode: 'save', title: `Download ${items[0].name}`, suggestedName: items[0].name })
        if (!target) return
        targets = [[items[0], target]]
      } else {
        const title = items.length === 1 ? `Download ${items[0].name} into` : `Download ${items.length} items into`
        const [folder] = await chooseFiles({ mode: 'folder', title })
        if (!folder) return
        targets = items.map((item) => [item, joinPath(folder, item.name)])
      }
    } catch (err) {
      await report('The file chooser could not be opened', err)
      return
    }
    for (const [item, target] of targets) {
      try {
        await started(await startDownload(sessionId, item.path, target))
      } catch (err) {
        await report(`${item.name} could not be downloaded`, err)
      }
    }
  }

  /**
   * Uploads local files or folders into a remote folder; asks for files (or,
   * with kind 'folder', one folder: the system's chooser picks one or the
   * other) when none are given.
   */
  async function upload(
    sessionId: string,
    remoteDir: string,
    localPaths?: readonly string[],
    kind: 'files' | 'folder' = 'files',
  ): Promise<void> {
    let paths = localPaths
    if (!paths) {
      try {
        paths = await chooseFiles(
          kind === 'folder'
            ? { mode: 'folder', title: `Upload a folder to ${remoteDir}` }
            : { mode: 'open', title: `Upload to ${remoteDir}`, multiple: true },
        )
      } catch (err) {
        await report('The file chooser could not be opened', err)
        return
      }
    }
    for (const local of paths) {
      const name = baseName(local)
      try {
        await started(await startUpload(sessionId, local, joinPath(remoteDir, name)))
      } catch (err) {
        await report(`${name} could not be uploaded`, err)
      }
    }
  }

  async function cancel(id: string): Promise<void> {
    try {
      await cancelTransfer(id)
    } catch (err) {
      await report('The transfer could not be cancelled', err)
    }
  }

  /** Continues over `sessionId` when given (the tab may have reconnected), else over its own session. */
  async function resume(id: string, sessionId?: string): Promise<void> {
    const t = transfers.value.find((x) => x.id === id)
    if (!t) return
    try {
      await resumeTransfer(id, sessionId ?? t.sessionId)
    } catch (err) {
      await report(`${t.name} could not be resumed`, err)
    }
  }

  async function forget(id: string): Promise<void> {
    try {
      await forgetTransfer(id)
      transfers.value = transfers.value.filter((t) => t.id !== id)
    } catch (err) {
      console.error('Failed to forget a transfer:', err)
    }
  }

  /** Takes every finished transfer and closed open-with file off the panel. */
  async function clearFinished(): Promise<void> {
    openWithFiles.value = openWithFiles.value.filter((f) => f.state !== 'closed' && f.state !== 'failed')
    for (const t of transfers.value.filter(isFinished)) await forget(t.id)
  }

  async function open(sessionId: string, remotePath: string): Promise<void> {
    try {
      const id = await openWith(sessionId, remotePath)
      if (!openWithFiles.value.some((f) => f.id === id))
        updateOpenWith({ id, remotePath, localPath: '', state: 'opening', error: '' })
    } catch (err) {
      await report(`${baseName(remotePath)} could not be opened`, err)
    }
  }

  async function stopWatching(id: string): Promise<void> {
    try {
      await stopOpenWith(id)
    } catch (err) {
      console.error('Failed to stop watching a file:', err)
    }
    openWithFiles.value = openWithFiles.value.filter((f) => f.id !== id)
  }

  return {
    transfers, openWithFiles,
    listen, onFinished, download, upload, cancel, resume, forget, clearFinished, open, stopWatching,
    stopListening: () => stop?.(),
  }
})
