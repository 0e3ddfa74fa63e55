// What a paste may carry into a terminal. Pasted text goes to the shell as if
// typed, so control characters in it act: an ESC starts a sequence (a copied
// "ESC [201~" ends bracketed paste early and the rest runs as typed), ^C or
// ^D reach the program, DEL erases what the line showed. Tab, CR and LF are
// what text is made of and stay; each line break still runs a command when
// the shell has not asked for bracketed paste, which is why several lines
// are confirmed first.

// C0 controls but tab (09), LF (0a) and CR (0d); DEL; and the C1 controls,
// which 8-bit programs read as ESC sequences (9b is CSI).
const UNSAFE = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g

/** The text without the control characters a paste must not deliver. */
export function sanitizePaste(text: string): string {
  return text.replace(UNSAFE, '')
}

/**
 * How many lines a paste holds when it holds a line break, else 0 (a single
 * line without one is typed and waits for Enter). A break at the end counts
 * its line: it runs that line at once.
 */
export function pastedLines(text: string): number {
  const parts = text.split(/\r\n|\r|\n/)
  if (parts.length === 1) return 0
  return parts.at(-1) === '' ? parts.length - 1 : parts.length
}

/** The question asked before a paste of that many lines reaches a shell without bracketed paste. */
export function pasteQuestion(lines: number): string {
  return `Paste ${lines} line${lines === 1 ? '' : 's'} into the terminal? The shell may run each line as a command as soon as it arrives.`
}
