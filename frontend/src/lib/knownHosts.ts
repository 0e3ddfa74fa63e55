import type { StoredHostKey } from '../types'

/** The key type under which RDP server certificates are pinned. */
export const RDP_CERTIFICATE = 'rdp-x509-sha256'

/** The type as the list shows it: SSH key types as OpenSSH names them. */
export function keyTypeLabel(keyType: string): string {
  return keyType === RDP_CERTIFICATE ? 'RDP certificate' : keyType
}

/** The known-hosts search: a substring of the host (or host:port), the type or the fingerprint, in any case. */
export function matchesHostKey(key: StoredHostKey, query: string): boolean {
  const q = query.trim().toLowerCase()
  if (!q) return true
  return [`${key.hostname}:${key.port}`, key.keyType, keyTypeLabel(key.keyType), key.fingerprint].some((field) =>
    field.toLowerCase().includes(q),
  )
}

const firstSeenFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' })

/** When the key was first trusted, in local time; a text that is no time is shown as it is. */
export function firstSeenText(firstSeen: string): string {
  const time = new Date(firstSeen)
  return firstSeen && !Number.isNaN(time.getTime()) ? firstSeenFormat.format(time) : firstSeen
}

/** The question asked before a stored key is forgotten. */
export function forgetQuestion(key: StoredHostKey): string {
  const what = key.keyType === RDP_CERTIFICATE ? 'RDP certificate' : `${key.keyType} key`
  const next = key.keyType === RDP_CERTIFICATE ? 'certificate' : 'key'
  return `Delete the stored ${what} of ${key.hostname}:${key.port}? The next connection to this host will treat its ${next} as new.`
}
