import type { Connection } from '../types'

/** True when the query's characters appear in the candidate in order, ignoring case. */
export function subsequenceMatch(query: string, candidate: string): boolean {
  const q = query.toLowerCase()
  const c = candidate.toLowerCase()
  let at = 0
  for (const ch of q) {
    at = c.indexOf(ch, at)
    if (at < 0) return false
    at += ch.length
  }
  return true
}

/** The sidebar search: a plain substring test on name, host name and tags. */
export function matchesSearch(connection: Connection, query: string): boolean {
  const q = query.trim().toLowerCase()
  if (!q) return true
  return (
    connection.name.toLowerCase().includes(q) ||
    connection.hostname.toLowerCase().includes(q) ||
    (connection.tags ?? []).some((tag) => tag.toLowerCase().includes(q))
  )
}

export interface PaletteAction {
  id: 'new-ssh' | 'new-rdp' | 'settings' | 'import-moba' | 'browse-files' | 'copilot'
  label: string
  icon: string
}

export const PALETTE_ACTIONS: readonly PaletteAction[] = [
  { id: 'new-ssh', label: 'New SSH Connection', icon: 'terminal' },
  { id: 'new-rdp', label: 'New RDP Connection', icon: 'monitor' },
  { id: 'settings', label: 'Settings', icon: 'gear' },
  { id: 'import-moba', label: 'Import MobaXTerm Config', icon: 'upload' },
  { id: 'browse-files', label: 'Browse files', icon: 'folder' },
  { id: 'copilot', label: 'Toggle Copilot', icon: 'sparkle' },
]

const PALETTE_DEFAULT_CONNECTIONS = 10

/** What the command palette lists for a query: connections first, then actions. */
export function paletteResults(
  query: string,
  connections: readonly Connection[],
  actions: readonly PaletteAction[] = PALETTE_ACTIONS,
): { connections: Connection[]; actions: PaletteAction[] } {
  const q = query.trim()
  if (!q) return { connections: connections.slice(0, PALETTE_DEFAULT_CONNECTIONS), actions: [...actions] }
  return {
    connections: connections.filter(
      (c) =>
        subsequenceMatch(q, c.name) ||
        subsequenceMatch(q, c.hostname) ||
        (c.tags ?? []).some((tag) => subsequenceMatch(q, tag)),
    ),
    actions: actions.filter((a) => subsequenceMatch(q, a.label)),
  }
}
