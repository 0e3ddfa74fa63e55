// The rules a new master password meets before the vault is re-keyed with it.

export const MIN_MASTER_PASSWORD = 8

/** Why the new password cannot be taken, or null when it can. */
export function newPasswordProblem(current: string, next: string, confirm: string): string | null {
  if (!current) return 'Enter the current master password.'
  if (next.length < MIN_MASTER_PASSWORD) return `The new master password must be at least ${MIN_MASTER_PASSWORD} characters.`
  if (next !== confirm) return 'Passwords do not match.'
  if (next === current) return 'The new master password is the same as the current one.'
  return null
}

/** The folder part of a file's path, with its trailing separator. */
export function folderOf(path: string): string {
  const at = path.lastIndexOf('/')
  return at < 0 ? './' : path.slice(0, at + 1)
}
