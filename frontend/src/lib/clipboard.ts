// The system clipboard. The engine refuses the page's own reads, and its
// writes outside a user gesture, so the window does both; the page's
// clipboard is the fallback where there is no window (tests in a browser).
import { readClipboard, writeClipboard } from '../bridge'

/** The clipboard's text, or null when none can be read. */
export async function readClipboardText(): Promise<string | null> {
  try {
    return await readClipboard()
  } catch {
    try {
      return navigator.clipboard?.readText ? await navigator.clipboard.readText() : null
    } catch {
      return null // not allowed without a gesture, or nothing textual
    }
  }
}

/** Puts text on the clipboard; false when neither the window nor the page could. */
export async function writeClipboardText(text: string): Promise<boolean> {
  try {
    await writeClipboard(text)
    return true
  } catch {
    try {
      if (!navigator.clipboard?.writeText) return false
      await navigator.clipboard.writeText(text)
      return true
    } catch {
      return false
    }
  }
}
