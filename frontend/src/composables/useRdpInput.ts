// Pointer and keyboard input of a remote desktop, sent as RDP events to the
// session the view shows. Keys pressed on the remote side are let go when
// the desktop loses focus, the session changes or the view goes, so nothing
// sticks down there.

import { onScopeDispose, ref, watch, type Ref } from 'vue'
import * as rdp from '../api/rdp'
import { scancodeFor } from './rdpInput'
import { shortcutCommand } from './useShortcuts'
import type { RdpSession } from './rdpSession'

/** What input needs of the clipboard: a Ctrl+V waits until the local text is across. */
export interface PasteSource {
  readonly clipboardSync: Readonly<Ref<boolean>>
  pushLocalClipboard(): Promise<void>
}

export function useRdpInput(session: RdpSession, paste?: PasteSource) {
  // The focused desktop always takes the keyboard. Capturing decides what
  // else goes across: with it, the program's own shortcuts and the system's
  // combinations (Alt+Tab, Super, Ctrl+Alt+...) are the remote's too.
  const keyboardGrabbed = ref(false)

  // Scan codes currently pressed on the remote side.
  const heldKeys = new Set<number>()
  // While the local clipboard is being read for a Ctrl+V, input waits here so it keeps its order.
  let heldInput: Array<() => void> | null = null

  function runInput(fn: () => void): void {
    if (heldInput) heldInput.push(fn)
    else fn()
  }

  function sendMouse(x: number, y: number, flags: number): void {
    const id = session.id.value
    runInput(() => {
      rdp.sendMouse(id, x, y, flags).catch((err) => console.error('[useRdp] sendMouse failed:', err))
    })
  }

  function sendKey(scancode: number, pressed: boolean, id = session.id.value): void {
    if (pressed) heldKeys.add(scancode)
    else heldKeys.delete(scancode)
    runInput(() => {
      rdp.sendKey(id, scancode, pressed).catch((err) => console.error('[useRdp] sendKey failed:', err))
    })
  }

  /** Lets go of every key we pressed, so nothing sticks down on the remote side. */
  function releaseHeldKeys(id = session.id.value): void {
    for (const code of [...heldKeys]) sendKey(code, false, id)
  }

  /**
   * A key event from the focused desktop; returns whether it was sent. The
   * program's shortcuts are left to the window unless system keys are
   * captured, and so is the release of a key whose press was not sent.
   */
  function handleKey(event: KeyboardEvent, pressed: boolean): boolean {
    const scancode = scancodeFor(event.code)
    if (keyboardGrabbed.value) event.stopPropagation()
    else if (pressed ? shortcutCommand(event, 'desktop') !== null : scancode !== null && !heldKeys.has(scancode)) return false
    event.preventDefault()
    if (scancode === null) return false
    const pasting =
      pressed && !!paste?.clipboardSync.value && event.code === 'KeyV' && (event.ctrlKey || event.metaKey) && !event.repeat
    if (paste && pasting && !heldInput) {
      // The remote paste must see our text, so the V waits for the clipboard.
      heldInput = []
      void paste.pushLocalClipboard().finally(() => {
        const queued = heldInput ?? []
        heldInput = null
        for (const fn of queued) fn()
      })
    }
    sendKey(scancode, pressed)
    return true
  }

  function toggleKeyboardGrab(): void {
    keyboardGrabbed.value = !keyboardGrabbed.value
  }

  // The old session's keys go up before the new one takes input.
  watch(
    () => session.id.value,
    (_, previous) => releaseHeldKeys(previous),
    { flush: 'sync' },
  )
  // An ended session has nothing held any more.
  watch(
    () => session.closedReason.value,
    (reason) => {
      if (reason !== null) heldKeys.clear()
    },
    { flush: 'sync' },
  )
  onScopeDispose(() => releaseHeldKeys())

  return { keyboardGrabbed, sendMouse, sendKey, handleKey, releaseHeldKeys, toggleKeyboardGrab }
}
