import type { Connection, SessionTab } from '../types'

/** The label of a new tab: the connection's name, numbered from the second open tab on. */
export function tabName(connection: Pick<Connection, 'id' | 'name'>, tabs: readonly SessionTab[]): string {
  const open = tabs.filter((t) => t.connectionId === connection.id).length
  return open === 0 ? connection.name : `${connection.name} (${open + 1})`
}

/**
 * Which tab becomes active after the one at `removedIndex` is closed: the tab
 * that moved into its place, the new last one, or none. `remaining` is the
 * list after the removal; a tab that was not active leaves the choice alone.
 */
export function activeAfterClose(
  remaining: readonly SessionTab[],
  removedIndex: number,
  wasActive: boolean,
  currentActive: string | null,
): string | null {
  if (!wasActive) return currentActive
  if (remaining.length === 0) return null
  return remaining[Math.min(removedIndex, remaining.length - 1)].id
}

/** The `username` member of a connection's options JSON, if it has one. */
export function usernameFromOptions(options: string | undefined | null): string | undefined {
  if (!options) return undefined
  try {
    const parsed: unknown = JSON.parse(options)
    if (parsed && typeof parsed === 'object' && 'username' in parsed) {
      const { username } = parsed as { username: unknown }
      if (typeof username === 'string') return username
    }
  } catch {
    // Options are free text in the database; a broken one just has no user.
  }
  return undefined
}

/** Tabs logged in as root get a red mark so they stand out. */
export function isRootTab(tab: SessionTab, connection: Connection | undefined): boolean {
  if (tab.username === 'root') return true
  if (!connection) return false
  return usernameFromOptions(connection.options) === 'root' || (connection.tags ?? []).includes('root')
}

export interface ChipColors {
  background: string
  color: string
}

/** Colours of a tag chip in the tab strip, by well-known environment names. */
export function tagChipColors(tag: string): ChipColors {
  switch (tag.toUpperCase()) {
    case 'PROD':
    case 'PRODUCTION':
      return { background: 'rgb(218 54 51 / 0.2)', color: '#f85149' }
    case 'DEV':
    case 'DEVELOPMENT':
      return { background: 'rgb(35 134 54 / 0.2)', color: '#3fb950' }
    case 'STAGING':
    case 'STG':
      return { background: 'rgb(158 106 3 / 0.2)', color: '#d29922' }
    case 'TEST':
    case 'QA':
      return { background: 'rgb(31 111 235 / 0.2)', color: '#58a6ff' }
    default:
      return { background: 'var(--tarnel-bg-tertiary)', color: 'var(--tarnel-text-muted)' }
  }
}
