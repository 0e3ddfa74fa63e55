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

// What libssh and FreeRDP say when the host could not be reached or turned
// the login down, as the sentence a person reads. The raw text stays in the log.
const REACH_FAILURES: Array<{ pattern: RegExp; sentence: (where: string) => string }> = [
  { pattern: /timed? ?out|timeout/i, sentence: (w) => `The connection to ${w} timed out: the host did not answer.` },
  {
    pattern: /no route to host|network is unreachable|host is unreachable|transport layer failed/i,
    sentence: (w) => `${w} is unreachable from this computer.`,
  },
  {
    pattern: /failed to resolve hostname|name or service not known|dns host name was not found|dns entry could not be resolved/i,
    sentence: (w) => `The host name of ${w} could not be found.`,
  },
  { pattern: /unable to authenticate/i, sentence: (w) => `${w} did not accept the user name and password.` },
  // A refused host key says "Connection refused." in a longer sentence of its own.
  { pattern: /(^|: )connection refused$/i, sentence: (w) => `${w} refused the connection; nothing may be listening on that port.` },
]

/** A connect failure as a sentence naming the host: known reach failures are put plainly, the rest as they came. */
export function connectFailureText(host: string, port: number, err: unknown): string {
  const text = failureText(err)
  const known = REACH_FAILURES.find((f) => f.pattern.test(text.trim()))
  return known ? known.sentence(`${host}:${port}`) : `Connection failed: ${text}`
}
