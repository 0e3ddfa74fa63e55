import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

// The program's own message, question and entry dialogs (never the browser's:
// those look foreign and show a typed password in clear). One is shown at a
// time; later requests wait their turn.

export interface FormField {
  label: string
  /** The entry's starting text. */
  value?: string
  /** A password or code: shown as dots. */
  secret?: boolean
}

/** One button of a question with more answers than yes and no. */
export interface DialogChoice {
  label: string
  value: string
  /** Enter picks it; drawn as the main button. */
  primary?: boolean
  danger?: boolean
}

export interface DialogRequest {
  kind: 'alert' | 'confirm' | 'prompt' | 'form' | 'choice'
  message: string
  /** A heading above the message (form). */
  title?: string
  /** Facts to check before answering, such as a fingerprint (form). */
  details?: Array<{ label: string; value: string }>
  /** The entries (form). */
  fields?: FormField[]
  /** The buttons, in order (choice); Escape answers null. */
  choices?: DialogChoice[]
  /** A choice under the entries, such as "Save as credential" (form, choice). */
  checkbox?: { label: string; checked?: boolean }
  /** The entry's starting text (prompt). */
  value?: string
  /** The entry is a password: shown as dots (prompt). */
  secret?: boolean
  /** The label of the button that accepts, e.g. "Delete". */
  confirmLabel?: string
  /** The label of the button that declines (default "Cancel"). */
  cancelLabel?: string
  /** The accepting button warns (deletions). */
  danger?: boolean
  /** Names the request so it can be withdrawn before it is answered. */
  tag?: string
}

export interface FormAnswer {
  values: string[]
  checked: boolean
}

export type DialogAnswer = string | FormAnswer | null

/** The value of the button pressed, and the check box under the question. */
export interface ChoiceAnswer {
  choice: string
  checked: boolean
}

interface Pending extends DialogRequest {
  settle: (answer: DialogAnswer) => void
}

export const useDialogStore = defineStore('dialog', () => {
  const queue = ref<Pending[]>([])
  const current = computed<DialogRequest | null>(() => queue.value[0] ?? null)

  function open(request: DialogRequest): Promise<DialogAnswer> {
    return new Promise((settle) => queue.value.push({ ...request, settle }))
  }

  /** Closes the shown dialog: the entered text (or "" for OK), the form's entries, or null for Cancel. */
  function answer(value: DialogAnswer): void {
    const shown = queue.value.shift()
    shown?.settle(value)
  }

  /** Takes a request that is no longer needed off the screen or the queue, as cancelled. */
  function withdraw(tag: string): void {
    const at = queue.value.findIndex((r) => r.tag === tag)
    if (at < 0) return
    const [gone] = queue.value.splice(at, 1)
    gone?.settle(null)
  }

  async function alert(message: string): Promise<void> {
    await open({ kind: 'alert', message })
  }

  async function confirm(message: string, options: Pick<DialogRequest, 'confirmLabel' | 'danger'> = {}): Promise<boolean> {
    return (await open({ kind: 'confirm', message, ...options })) !== null
  }

  /** The entered text, or null when cancelled. */
  async function prompt(message: string, options: Pick<DialogRequest, 'value' | 'secret' | 'confirmLabel'> = {}): Promise<string | null> {
    const answer = await open({ kind: 'prompt', message, ...options })
    return typeof answer === 'string' ? answer : null
  }

  /** Several entries at once, with details and a choice; null when cancelled. */
  async function form(request: Omit<DialogRequest, 'kind' | 'value' | 'secret'>): Promise<FormAnswer | null> {
    const answer = await open({ kind: 'form', ...request })
    return answer && typeof answer === 'object' ? answer : null
  }

  /** One of several buttons; null when the dialog was dismissed or withdrawn. */
  async function choose(request: Omit<DialogRequest, 'kind' | 'value' | 'secret' | 'fields'>): Promise<ChoiceAnswer | null> {
    const answer = await open({ kind: 'choice', ...request })
    if (!answer || typeof answer !== 'object') return null
    return { choice: answer.values[0] ?? '', checked: answer.checked }
  }

  return { current, answer, withdraw, alert, confirm, prompt, form, choose }
})
