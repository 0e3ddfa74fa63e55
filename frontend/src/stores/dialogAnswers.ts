// For tests of components and stores that ask the user: the program's
// dialogs are answered through window.prompt/confirm/alert, which a test
// stubs with the answers it wants (AppDialog.test.ts tests the dialog itself).
import { vi } from 'vitest'
import { useDialogStore } from './dialog'

export function answerDialogsThroughWindow(): void {
  const dialogs = useDialogStore()
  vi.spyOn(dialogs, 'prompt').mockImplementation(async (message, options) => window.prompt(message, options?.value))
  vi.spyOn(dialogs, 'confirm').mockImplementation(async (message) => window.confirm(message))
  vi.spyOn(dialogs, 'alert').mockImplementation(async (message) => window.alert(message))
}
