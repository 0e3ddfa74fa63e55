// For tests of components and stores that ask the user: the program's
// dialogs are answered by the functions a test puts in `dialogAnswers`
// (AppDialog.test.ts tests the dialog itself). Until a test sets one, a
// question is cancelled and an alert only noted.
import { vi } from 'vitest'
import { useDialogStore, type ChoiceAnswer, type DialogRequest } from './dialog'

export interface DialogAnswers {
  prompt: (message: string, value?: string) => string | null
  confirm: (message: string) => boolean
  alert: (message: string) => void
  /** Gets the whole request, to check its buttons and details. */
  choose: (request: Omit<DialogRequest, 'kind'>) => ChoiceAnswer | null
}

export const dialogAnswers: DialogAnswers = { prompt: () => null, confirm: () => false, alert: () => {}, choose: () => null }

/** Routes the active dialog store's questions to `dialogAnswers` (answers a test set stay). */
export function answerDialogs(): DialogAnswers {
  const dialogs = useDialogStore()
  vi.spyOn(dialogs, 'prompt').mockImplementation(async (message, options) => dialogAnswers.prompt(message, options?.value))
  vi.spyOn(dialogs, 'confirm').mockImplementation(async (message) => dialogAnswers.confirm(message))
  vi.spyOn(dialogs, 'alert').mockImplementation(async (message) => dialogAnswers.alert(message))
  vi.spyOn(dialogs, 'choose').mockImplementation(async (request) => dialogAnswers.choose(request))
  return dialogAnswers
}
