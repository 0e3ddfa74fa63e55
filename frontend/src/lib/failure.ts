import { errorMessage } from '../bridge'

/**
 * A failure as the sentence it carries: the back end's replies put it in a
 * "message" member; anything else is shown as it came.
 */
export function failureText(err: unknown): string {
  const text = errorMessage(err)
  try {
    const reply: unknown = JSON.parse(text)
    if (reply !== null && typeof reply === 'object' && 'message' in reply && typeof reply.message === 'string')
      return reply.message
  } catch {
    // not a reply object
  }
  return text
}

/** A failure text standing on its own: "incorrect master password" → "Incorrect master password." */
export function asSentence(text: string): string {
  const trimmed = text.trim()
  if (!trimmed) return trimmed
  const capital = trimmed[0].toUpperCase() + trimmed.slice(1)
  return /[.!?]$/.test(capital) ? capital : `${capital}.`
}
