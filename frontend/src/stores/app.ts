import { defineStore } from 'pinia'
import { ref } from 'vue'
import * as api from '../api/app'
import { asSentence, failureText } from '../lib/failure'

/** Vault state: whether a vault exists, whether it is open, and its last error. */
export const useAppStore = defineStore('app', () => {
  const isUnlocked = ref(false)
  const isFirstRun = ref(true)
  const isLoading = ref(true)
  const error = ref<string | null>(null)

  async function checkFirstRun(): Promise<void> {
    try {
      isFirstRun.value = await api.isFirstRun()
    } catch (err) {
      // Without an answer the create form is the safe screen to show.
      console.error('Failed to check first run:', err)
      isFirstRun.value = true
    } finally {
      isLoading.value = false
    }
  }

  async function createVault(password: string): Promise<void> {
    error.value = null
    try {
      await api.createVault(password)
    } catch (err) {
      error.value = asSentence(failureText(err)) || 'Failed to create vault'
      throw err
    }
    isFirstRun.value = false
    isUnlocked.value = true
  }

  async function unlock(password: string): Promise<void> {
    error.value = null
    try {
      await api.unlock(password)
    } catch (err) {
      error.value = asSentence(failureText(err)) || 'Invalid master password'
      throw err
    }
    isUnlocked.value = true
  }

  /** Hides the main layout at once, then has the back end drop the vault key. */
  async function lock(): Promise<void> {
    isUnlocked.value = false
    try {
      await api.lock()
    } catch (err) {
      console.error('Failed to lock vault:', err)
    }
  }

  function clearError(): void {
    error.value = null
  }

  return { isUnlocked, isFirstRun, isLoading, error, checkFirstRun, createVault, unlock, lock, clearError }
})
