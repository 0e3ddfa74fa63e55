import { defineStore } from 'pinia'
import { ref } from 'vue'
import * as api from '../api/connections'
import { optionsWithCopilotReadOnly } from '../lib/connectionForm'
import { matchesSearch } from '../lib/match'
import type { Connection, CreateConnectionInput, Group, UpdateConnectionInput } from '../types'

/**
 * Saved connections and groups, and the sidebar's search text. Every change
 * goes through here and reloads both lists, so the tree shows what the back
 * end holds (deleting a group moves its connections, for one).
 */
export const useConnectionStore = defineStore('connection', () => {
  const connections = ref<Connection[]>([])
  const groups = ref<Group[]>([])
  const searchQuery = ref('')

  async function loadConnections(): Promise<void> {
    try {
      connections.value = await api.listConnections()
    } catch (err) {
      console.error('Failed to load connections:', err)
      connections.value = []
    }
  }

  async function loadGroups(): Promise<void> {
    try {
      groups.value = await api.listGroups()
    } catch (err) {
      console.error('Failed to load groups:', err)
      groups.value = []
    }
  }

  async function loadAll(): Promise<void> {
    await Promise.all([loadGroups(), loadConnections()])
  }

  /** Stores a new connection; rejects with the back end's failure. */
  async function createConnection(input: CreateConnectionInput): Promise<Connection> {
    const created = await api.createConnection(input)
    await loadAll()
    // A failed reload must not hide it: the caller may open it next.
    if (!connections.value.some((c) => c.id === created.id)) connections.value.push({ ...input, ...created })
    return created
  }

  async function updateConnection(id: number, input: UpdateConnectionInput): Promise<void> {
    await api.updateConnection(id, input)
    await loadAll()
  }

  async function deleteConnection(id: number): Promise<void> {
    await api.deleteConnection(id)
    await loadAll()
  }

  /** A copy named "<name> (copy)" in the same group, with the same credential and options. */
  function duplicateConnection(c: Connection): Promise<Connection> {
    return createConnection({
      name: `${c.name} (copy)`,
      hostname: c.hostname,
      port: c.port,
      protocol: c.protocol,
      groupId: c.groupId ?? null,
      credentialId: c.credentialId ?? null,
      color: c.color ?? '',
      tags: c.tags ?? [],
      notes: c.notes ?? '',
      options: c.options || '{}',
    })
  }

  async function createGroup(name: string, parentId: number | null = null): Promise<void> {
    await api.createGroup(name, parentId)
    await loadAll()
  }

  async function renameGroup(id: number, name: string): Promise<void> {
    await api.renameGroup(id, name)
    await loadAll()
  }

  async function moveGroup(id: number, parentId: number | null): Promise<void> {
    await api.moveGroup(id, parentId)
    await loadAll()
  }

  /**
   * Into group `groupId` (null: the top level). The update sends the whole
   * connection: the back end reads an absent credential as none.
   */
  function moveConnection(c: Connection, groupId: number | null): Promise<void> {
    return updateWhole(c, { groupId })
  }

  /** Marks a connection read-only for the copilot (kept in its options), or lifts that. */
  function setCopilotReadOnly(c: Connection, on: boolean): Promise<void> {
    return updateWhole(c, { options: optionsWithCopilotReadOnly(c.options || '{}', on) })
  }

  async function updateWhole(c: Connection, change: Partial<UpdateConnectionInput>): Promise<void> {
    await updateConnection(c.id, {
      name: c.name,
      hostname: c.hostname,
      port: c.port,
      groupId: c.groupId ?? null,
      credentialId: c.credentialId ?? null,
      color: c.color ?? '',
      tags: c.tags ?? [],
      notes: c.notes ?? '',
      options: c.options,
      ...change,
    })
  }

  async function deleteGroup(id: number): Promise<void> {
    await api.deleteGroup(id)
    await loadAll()
  }

  /** Matching connections of a group; null gives those that belong to no group. */
  /** A group's connections that match the search; all of them when asked and the group's own name matches. */
  function connectionsByGroup(groupId: number | null, { groupNameMatches = false } = {}): Connection[] {
    const inGroup = connections.value.filter((c) => (c.groupId ?? null) === groupId)
    const q = searchQuery.value.trim().toLowerCase()
    if (groupNameMatches && q && groupId !== null && groupNamed(groupId)?.toLowerCase().includes(q)) return inGroup
    return inGroup.filter((c) => matchesSearch(c, searchQuery.value))
  }

  function groupNamed(id: number): string | undefined {
    const find = (list: readonly Group[]): Group | undefined => {
      for (const g of list) {
        if (g.id === id) return g
        const inner = find(g.children ?? [])
        if (inner) return inner
      }
      return undefined
    }
    return find(groups.value)?.name
  }

  function groupHasResults(groupId: number | null): boolean {
    return connectionsByGroup(groupId).length > 0
  }

  return {
    connections,
    groups,
    searchQuery,
    loadConnections,
    loadGroups,
    loadAll,
    createConnection,
    updateConnection,
    setCopilotReadOnly,
    deleteConnection,
    duplicateConnection,
    createGroup,
    renameGroup,
    moveGroup,
    moveConnection,
    deleteGroup,
    connectionsByGroup,
    groupHasResults,
  }
})
