// The clipboard of a remote desktop in both directions, while sync is on:
// text the server copies is written to the local clipboard, and local text
// is offered to the server when the view is focused, shown or pasted into.

import { onScopeDispose, ref, watch } from 'vue'
import * as rdp from '../api/rdp'
import { readClipboardText, writeClipboardText } from '../lib/clipboard'
import type { RdpSession } from './rdpSession'

/** Longest wait for the local clipboard before a Ctrl+V goes out anyway. */
const CLIPBOARD_READ_LIMIT_MS = 1000

export function useRdpClipboard(session: RdpSession) {
  const clipboardSync = ref(false)

  let lastClipboardSent: string | null = null
  let lastClipboardReceived: string | null = null
  // Without the window (a plain browser) the page may write the clipboard
  // only soon after a user gesture, which an event from the back end is not;
  // such text waits for the next gesture in the view (flushClipboard).
  let pendingLocalWrite: string | null = null
  let writeAttempt = 0
  // The read under way, so the view going away does not leave its timer behind.
  let reading: { timer: ReturnType<typeof setTimeout>; give: (text: null) => void } | null = null

  async function sendClipboard(text: string, id = session.id.value): Promise<void> {
    try {
      await rdp.sendClipboard(id, text)
      lastClipboardSent = text
    } catch (err) {
      console.error('[useRdp] sendClipboard failed:', err)
    }
  }

  function writeLocalClipboard(text: string): void {
    pendingLocalWrite = null
    const attempt = ++writeAttempt
    void writeClipboardText(text).then((written) => {
      // Unless a newer copy has come meanwhile.
      if (!written && attempt === writeAttempt) pendingLocalWrite = text
    })
  }

  /** Call from a user gesture in the view: writes server text that could not be written before. */
  function flushClipboard(): void {
    if (pendingLocalWrite !== null && clipboardSync.value) writeLocalClipboard(pendingLocalWrite)
  }

  /** Text from the local clipboard, or null when none can be read in time. */
  async function readLocalClipboard(): Promise<string | null> {
    const limit = new Promise<null>((resolve) => {
      const timer = setTimeout(() => resolve(null), CLIPBOARD_READ_LIMIT_MS)
      reading = { timer, give: resolve }
    })
    const own = reading
    try {
      return await Promise.race([readClipboardText(), limit])
    } finally {
      if (own) clearTimeout(own.timer)
      if (reading === own) reading = null
    }
  }

  /** Offers local clipboard text to the remote side when sync is on and it changed. */
  async function pushLocalClipboard(text?: string | null): Promise<void> {
    if (!clipboardSync.value) return
    const id = session.id.value
    const value = text ?? (await readLocalClipboard())
    // Skip what the server gave us or already has, so copies do not bounce back and forth.
    if (value === null || value === '' || value === lastClipboardSent || value === lastClipboardReceived) return
    await sendClipboard(value, id)
  }

  // The back end asks the server for its text only while sync is on.
  function tellSync(id: string, on: boolean): void {
    rdp.setClipboardSync(id, on).catch((err) => {
      console.error('[useRdp] setClipboardSync failed:', err)
    })
  }

  function toggleClipboardSync(): void {
    clipboardSync.value = !clipboardSync.value
    tellSync(session.id.value, clipboardSync.value)
    if (!clipboardSync.value) {
      lastClipboardSent = null
      lastClipboardReceived = null
      pendingLocalWrite = null
    }
  }

  // A reconnected tab keeps its view: the new session starts unsynced.
  watch(session.id, (id) => {
    if (clipboardSync.value) tellSync(id, true)
  })

  const stopListening = session.onClipboard((text) => {
    if (!clipboardSync.value) return
    lastClipboardReceived = text
    writeLocalClipboard(text)
  })

  onScopeDispose(() => {
    stopListening()
    pendingLocalWrite = null
    if (reading) {
      clearTimeout(reading.timer)
      reading.give(null)
      reading = null
    }
  })

  return { clipboardSync, sendClipboard, flushClipboard, pushLocalClipboard, toggleClipboardSync }
}
