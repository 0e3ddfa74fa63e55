import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

// The program's own message, question and entry dialogs (never the browser's:
// those look foreign and show a typed password in clear). One is shown at a
// time; later requests wait their turn.

export interface DialogRequest {
  kind: 'alert' | 'confirm' | 'prompt'
  message: string
  /** The entry's starting text (prompt). */
  value?: string
  /** The entry is a password: shown as dots (prompt). */
  secret?: boolean
  /** The label of the button that accepts, e.g. "Delete". */
  confirmLabel?: string
  /** The accepting button warns (deletions). */
  danger?: boolean
}

interface Pending extends DialogRequest {
  settle: (answer: string | null) => void
}

export const useDialogStore = defineStore('dialog', () => {
  const queue = ref<Pending[]>([])
  const current = computed<DialogRequest | null>(() => queue.value[0] ?? null)

  function open(request: DialogRequest): Promise<string | null> {
    return new Promise((settle) => queue.value.push({ ...request, settle }))
  }

  /** Closes the shown dialog: the entered text (or "" for OK), or null for Cancel. */
  function answer(value: string | null): void {
    const shown = queue.value.shift()
    shown?.settle(value)
  }

  async function alert(message: string): Promise<void> {
    await open({ kind: 'alert', message })
  }

  async function confirm(message: string, options: Pick<DialogRequest, 'confirmLabel' | 'danger'> = {}): Promise<boolean> {
    return (await open({ kind: 'confirm', message, ...options })) !== null
  }

  /** The entered text, or null when cancelled. */
  function prompt(message: string, options: Pick<DialogRequest, 'value' | 'secret' | 'confirmLabel'> = {}): Promise<string | null> {
    return open({ kind: 'prompt', message, ...options })
  }

  return { current, answer, alert, confirm, prompt }
})
