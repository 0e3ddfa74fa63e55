// internal/updater.UpdateService: new releases. A build without it rejects
// every call, which the status bar takes as "nothing to offer".
import { call } from '../bridge'
import type { UpdateInfo } from '../types'

const UPDATER = 'internal/updater.UpdateService'

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return call<UpdateInfo | null>(`${UPDATER}.CheckForUpdate`)
}

/** Fetches the release; resolves to the downloaded file's path. */
export function downloadUpdate(info: UpdateInfo): Promise<string> {
  return call<string>(`${UPDATER}.DownloadUpdate`, info)
}

export async function applyUpdate(path: string): Promise<void> {
  await call(`${UPDATER}.ApplyUpdate`, path)
}
