// One SSH session's remote folder as the file browser shows it: where it is,
// what is in it, and the terminal's folder it may follow.
import { onScopeDispose, ref } from 'vue'
import { getSessionCWD } from '../api/app'
import { getSettingOr, setSetting } from '../api/settings'
import { list } from '../api/sftp'
import { eventText, on } from '../bridge'
import { failureText } from '../lib/failure'
import { normalizePath, parentPath } from '../lib/remoteFiles'
import { SFTP_FOLLOW_TERMINAL } from '../lib/preferences'
import type { FileEntry } from '../types'

/**
 * Where a session's browser starts when the terminal has not said: the
 * home folder by the usual layout for the login name, else /home.
 */
export function guessHome(username?: string): string {
  if (username === 'root') return '/root'
  if (username && !username.includes('/')) return `/home/${username}`
  return '/home'
}

export function useSftp(sessionId: string, options: { username?: string } = {}) {
  const currentPath = ref('/')
  const entries = ref<FileEntry[]>([])
  const isLoading = ref(false)
  /** Why the last listing failed, as a sentence; "" when it did not. */
  const error = ref('')
  const followTerminal = ref(SFTP_FOLLOW_TERMINAL.fallback !== 'false')
  /** The terminal's folder as last reported; "" until it says. */
  const terminalPath = ref('')

  // Each listing gets a number; a reply is shown only while its number is
  // the latest, so a slow earlier listing never covers a later one.
  let latest = 0

  /** Lists a folder and shows it; false when it could not be listed (the old one stays). */
  async function navigateTo(path: string): Promise<boolean> {
    const target = normalizePath(path)
    const mine = ++latest
    isLoading.value = true
    try {
      const listed = await list(sessionId, target)
      if (mine !== latest) return false
      entries.value = listed
      currentPath.value = target
      error.value = ''
      return true
    } catch (err) {
      if (mine === latest) error.value = `${target} could not be listed: ${failureText(err)}`
      return false
    } finally {
      if (mine === latest) isLoading.value = false
    }
  }

  const goUp = () => navigateTo(parentPath(currentPath.value))
  const refresh = () => navigateTo(currentPath.value)

  const stopCwd = on(`ssh:cwd:${sessionId}`, (event) => {
    const path = eventText(event)
    if (!path) return
    terminalPath.value = path
    if (followTerminal.value && normalizePath(path) !== currentPath.value) void navigateTo(path)
  })
  onScopeDispose(stopCwd)

  /** Turns following on or off and remembers the choice; turning it on goes to the terminal's folder. */
  async function setFollowTerminal(follow: boolean): Promise<void> {
    followTerminal.value = follow
    if (follow && terminalPath.value) void navigateTo(terminalPath.value)
    try {
      await setSetting(SFTP_FOLLOW_TERMINAL.key, String(follow))
    } catch (err) {
      console.error('Failed to store the follow setting:', err)
    }
  }

  /** The first listing: the terminal's folder when known, else the home folder (or / when that fails). */
  async function start(): Promise<void> {
    const [follow, cwd] = await Promise.all([
      getSettingOr(SFTP_FOLLOW_TERMINAL.key, SFTP_FOLLOW_TERMINAL.fallback).catch(() => SFTP_FOLLOW_TERMINAL.fallback),
      getSessionCWD(sessionId).catch(() => ''),
    ])
    followTerminal.value = follow !== 'false'
    // An event may have come while we asked; it is newer.
    if (!terminalPath.value && typeof cwd === 'string') terminalPath.value = cwd
    // Something moved the browser meanwhile (the user, the terminal).
    if (latest > 0) return
    const tries = [...new Set([terminalPath.value, guessHome(options.username), '/'].filter(Boolean))]
    for (const path of tries) {
      const attempt = navigateTo(path)
      const mine = latest
      if (await attempt) return
      if (latest !== mine) return
    }
  }

  return {
    currentPath, entries, isLoading, error, followTerminal, terminalPath,
    navigateTo, goUp, refresh, setFollowTerminal, start,
  }
}
