import { answerQuestion, onQuestion, onQuestionWithdrawn, type BackEndQuestion } from '../api/app'
import { useDialogStore } from './dialog'

// The back end's questions (trust this host key? the server's login prompts)
// shown as the program's own dialogs, the answer sent back. Listening starts
// once, with the page.

async function show(question: BackEndQuestion): Promise<void> {
  const answer = await useDialogStore().form({
    title: question.title,
    message: question.message,
    details: question.details,
    fields: question.fields.map((f) => ({ label: f.label, secret: f.secret })),
    confirmLabel: question.acceptLabel,
    cancelLabel: question.cancelLabel,
    danger: question.danger,
    tag: question.id,
  })
  try {
    await answerQuestion(question.id, answer !== null, answer?.values ?? [])
  } catch (err) {
    // The back end stopped waiting (it gave up or the connect ended).
    console.warn('Question answered too late:', err)
  }
}

let stop: (() => void) | null = null

export function listenForQuestions(): () => void {
  if (stop) return stop
  const offAsk = onQuestion((q) => void show(q))
  const offWithdrawn = onQuestionWithdrawn((id) => useDialogStore().withdraw(id))
  stop = () => {
    offAsk()
    offWithdrawn()
    stop = null
  }
  return stop
}
