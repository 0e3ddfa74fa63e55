// The one place an RDP view takes its session id from. It follows the id
// (a reconnect changes it in place), listens to the session's end and its
// clipboard, and tells the back end a view is attached only once both
// listeners are there, since that is when held events are handed over.

import { onScopeDispose, readonly, ref, toValue, watch, type MaybeRefOrGetter, type Ref } from 'vue'
import { attachView, detachView } from '../api/app'
import { onClipboard, onClosed } from '../api/rdp'
import { eventText } from '../bridge'

export interface RdpSessionOptions {
  /** Told when the session's end arrives, so a view built later can still show it. */
  onEnded?: (sessionId: string, reason: string) => void
  /** Asked when the view takes a session: the reason it ended, or null while it lives. */
  endReason?: (sessionId: string) => string | null
}

export interface RdpSession {
  /** The session the view shows now. */
  readonly id: Readonly<Ref<string>>
  /** The reason the session ended; null while it lives. */
  readonly closedReason: Readonly<Ref<string | null>>
  /** Adds a listener for text the server put on its clipboard; returns its removal. */
  onClipboard(listener: (text: string) => void): () => void
}

export function useRdpSession(source: MaybeRefOrGetter<string>, options: RdpSessionOptions = {}): RdpSession {
  const id = ref(toValue(source))
  const closedReason = ref<string | null>(null)
  const clipboardListeners = new Set<(text: string) => void>()
  let subscriptions: Array<() => void> = []

  function take(next: string): void {
    id.value = next
    closedReason.value = options.endReason?.(next) ?? null
    subscriptions = [
      onClosed(next, (event) => {
        const reason = eventText(event) ?? ''
        // Said once per session: whoever builds the next view asks the owner.
        options.onEnded?.(next, reason)
        closedReason.value = reason
      }),
      onClipboard(next, (event) => {
        const text = eventText(event)
        if (text === null) return
        for (const listener of [...clipboardListeners]) listener(text)
      }),
    ]
    attachView(next).catch((err) => console.debug('[rdp] Attaching the view failed:', err))
  }

  function leave(): void {
    for (const off of subscriptions) off()
    subscriptions = []
    detachView(id.value).catch((err) => console.debug('[rdp] Detaching the view failed:', err))
  }

  take(id.value)
  // At once, so whatever follows the id already sees the new session's state.
  watch(
    () => toValue(source),
    (next) => {
      if (next === id.value) return
      leave()
      take(next)
    },
    { flush: 'sync' },
  )
  onScopeDispose(leave)

  return {
    id: readonly(id),
    closedReason: readonly(closedReason),
    onClipboard(listener) {
      clipboardListeners.add(listener)
      return () => clipboardListeners.delete(listener)
    },
  }
}
