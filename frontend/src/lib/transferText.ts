import type { Transfer } from '../types'
import { sizeText } from './remoteFiles'

/** "12.3 MB of 50.0 MB"; only the bytes done while a folder is still being counted. */
export function bytesText(t: Pick<Transfer, 'bytesDone' | 'bytesTotal'>): string {
  if (t.bytesTotal < 0) return sizeText(t.bytesDone)
  return `${sizeText(t.bytesDone)} of ${sizeText(t.bytesTotal)}`
}

/** "4.2 MB/s"; "" when nothing moves. */
export function speedText(bytesPerSecond: number): string {
  if (!(bytesPerSecond > 0)) return ''
  return `${sizeText(bytesPerSecond)}/s`
}

/** "about 12 s left", "about 3 min left", "about 2 h 5 min left"; "" when unknown. */
export function timeLeftText(seconds: number): string {
  if (!(seconds >= 0) || !Number.isFinite(seconds)) return ''
  const s = Math.ceil(seconds)
  if (s < 60) return `about ${s} s left`
  const minutes = Math.round(s / 60)
  if (minutes < 60) return `about ${minutes} min left`
  const h = Math.floor(minutes / 60)
  const m = minutes % 60
  return m ? `about ${h} h ${m} min left` : `about ${h} h left`
}

/** How far along, 0..1; null when the total is not known yet (the bar then shows movement only). */
export function progressFraction(t: Pick<Transfer, 'bytesDone' | 'bytesTotal' | 'state'>): number | null {
  if (t.state === 'done') return 1
  if (t.bytesTotal < 0) return null
  if (t.bytesTotal === 0) return t.state === 'running' ? null : 0
  return Math.min(1, Math.max(0, t.bytesDone / t.bytesTotal))
}

const STATE_TEXT: Record<Transfer['state'], string> = {
  queued: 'Waiting to start',
  running: '',
  waiting: 'Waiting for your answer',
  done: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
}

/** What a transfer's line says of its state: "Uploading", "Done", ... */
export function stateText(t: Pick<Transfer, 'state' | 'direction'>): string {
  if (t.state === 'running') return t.direction === 'upload' ? 'Uploading' : 'Downloading'
  return STATE_TEXT[t.state]
}

export function isFinished(t: Pick<Transfer, 'state'>): boolean {
  return t.state === 'done' || t.state === 'failed' || t.state === 'cancelled'
}
