// Quitting while sessions are connected asks first: File › Exit and Ctrl+Q
// through the bridge's quit, the window's close button through the shell's
// close guard, which is on only while there is something to lose.

import { watch } from 'vue'
import { on, setCloseGuard, setQuitCheck, quit } from '../bridge'
import { useDialogStore } from '../stores/dialog'
import { usePreferencesStore } from '../stores/preferences'
import { useSessionStore } from '../stores/session'

/** The question before quitting with `live` connected sessions. */
export function quitQuestion(live: number): string {
  return live === 1
    ? 'Quit Tarnel? 1 session is still connected and will end.'
    : `Quit Tarnel? ${live} sessions are still connected and will end.`
}

/** Starts guarding; returns the function that stops it. */
export function installCloseGuard(): () => void {
  const sessions = useSessionStore()
  const prefs = usePreferencesStore()
  let asking: Promise<boolean> | null = null

  // A second request while the question is up waits for the same answer.
  setQuitCheck(() => {
    if (!prefs.confirmCloseLive || sessions.sessionCount === 0) return Promise.resolve(true)
    asking ??= useDialogStore()
      .confirm(quitQuestion(sessions.sessionCount), { confirmLabel: 'Quit', danger: true })
      .finally(() => (asking = null))
    return asking
  })

  const stopWatching = watch(
    () => prefs.confirmCloseLive && sessions.sessionCount > 0,
    (guarded) => setCloseGuard(guarded).catch((err) => console.warn('The window cannot guard its close button:', err)),
    { immediate: true },
  )
  const stopListening = on('window:close-requested', () => {
    quit()
      // Still running: the user kept the window. Saying so again tells the
      // window the page answers, so its next close asks again.
      .then(() => setCloseGuard(prefs.confirmCloseLive && sessions.sessionCount > 0))
      .catch((err) => console.error('Failed to quit:', err))
  })
  return () => {
    stopWatching()
    stopListening()
    setQuitCheck(null)
  }
}
