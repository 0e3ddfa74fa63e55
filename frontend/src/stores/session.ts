import { defineStore } from 'pinia'
import { ref } from 'vue'

// Stand-in for the session store until the main layout's store lands: only
// the part the remote desktop view touches. `reconnect` (session id) is
// optional here; the view offers its button only when the store has it.
export const useSessionStore = defineStore('session', () => {
  const activeSessionId = ref<string | null>(null)
  return { activeSessionId }
})
