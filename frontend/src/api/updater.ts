// internal/updater.UpdateService: new releases. A build without it rejects
// every call, which the status bar takes as "nothing to offer".
import { call, on } from '../bridge'
import type { ApplyOutcome, UpdateInfo } from '../types'

const UPDATER = 'internal/updater.UpdateService'

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return call<UpdateInfo | null>(`${UPDATER}.CheckForUpdate`)
}

/** Fetches the release; resolves to the downloaded file's path. */
export function downloadUpdate(info: UpdateInfo): Promise<string> {
  return call<string>(`${UPDATER}.DownloadUpdate`, info)
}

/** Hands a package this program downloaded and verified to the system's package tool. */
export function applyUpdate(path: string): Promise<ApplyOutcome | null> {
  return call<ApplyOutcome | null>(`${UPDATER}.ApplyUpdate`, path)
}

/** Starts the installed program anew; the page then quits this one. */
export async function restartAfterUpdate(): Promise<void> {
  await call(`${UPDATER}.Restart`)
}

/** False when releases are checked by their published digest only (no signing key in this build). */
export function signatureRequired(): Promise<boolean> {
  return call<boolean>(`${UPDATER}.SignatureRequired`)
}

export interface DownloadProgress {
  received: number
  /** 0 when the length is not known. */
  total: number
}

/** Follows a running download; returns the function that stops following. */
export function onDownloadProgress(handler: (p: DownloadProgress) => void): () => void {
  return on('update:progress', ({ data }) => {
    try {
      const p = (typeof data === 'string' ? JSON.parse(data) : data) as DownloadProgress
      if (typeof p?.received === 'number') handler(p)
    } catch {
      // not a progress record
    }
  })
}
