// The back end's questions arrive as events, show as the program's own
// dialogs, and their answers go back; a question given up on is withdrawn.
import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises } from '@vue/test-utils'
import { call } from '../bridge'
import { useDialogStore } from './dialog'
import { listenForQuestions } from './questions'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(async () => undefined),
}))

const question = {
  id: 'q1',
  title: 'Unknown host key',
  message: 'Tarnel has not connected to h1:22 before.',
  details: [{ label: 'Fingerprint', value: 'SHA256:abc' }],
  fields: [],
  acceptLabel: 'Connect and remember',
  cancelLabel: 'Cancel',
  danger: false,
}

function emit(name: string, data: string): void {
  window.__tarnelDispatch?.([[name, data]])
}

let stop: () => void

beforeEach(() => {
  setActivePinia(createPinia())
  vi.mocked(call).mockClear()
  stop?.()
  stop = listenForQuestions()
})

it.each([
  ['accepted', true, ['123456']],
  ['cancelled', false, []],
])('sends the answer back when the dialog is %s', async (_, accept, values) => {
  emit('question:ask', JSON.stringify({ ...question, fields: [{ label: 'Verification code:', secret: false }] }))
  await flushPromises()
  const dialogs = useDialogStore()
  expect(dialogs.current).toMatchObject({
    kind: 'form',
    title: 'Unknown host key',
    confirmLabel: 'Connect and remember',
    details: question.details,
    fields: [{ label: 'Verification code:', secret: false }],
  })
  dialogs.answer(accept ? { values, checked: false } : null)
  await flushPromises()
  expect(call).toHaveBeenCalledWith('internal/app.TarnelApp.AnswerQuestion', 'q1', accept, values)
})

it('withdraws a question the back end gave up on', async () => {
  emit('question:ask', JSON.stringify(question))
  await flushPromises()
  emit('question:closed', 'q1')
  await flushPromises()
  expect(useDialogStore().current).toBeNull()
})
