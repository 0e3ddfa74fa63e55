import { defineStore } from 'pinia'
import { ref } from 'vue'
import { call } from '../bridge'
import { matchesSearch } from '../lib/match'
import type { Connection, Group } from '../types'

const CONNECTIONS = 'internal/connections.ConnectionService'

/** Saved connections and groups, and the sidebar's search text. */
export const useConnectionStore = defineStore('connection', () => {
  const connections = ref<Connection[]>([])
  const groups = ref<Group[]>([])
  const searchQuery = ref('')

  async function loadConnections(): Promise<void> {
    try {
      connections.value = (await call<Connection[] | null>(`${CONNECTIONS}.ListConnections`)) ?? []
    } catch (err) {
      console.error('Failed to load connections:', err)
      connections.value = []
    }
  }

  async function loadGroups(): Promise<void> {
    try {
      groups.value = (await call<Group[] | null>(`${CONNECTIONS}.ListGroups`)) ?? []
    } catch (err) {
      console.error('Failed to load groups:', err)
      groups.value = []
    }
  }

  async function loadAll(): Promise<void> {
    await Promise.all([loadConnections(), loadGroups()])
  }

  /** Matching connections of a group; null gives those that belong to no group. */
  function connectionsByGroup(groupId: number | null): Connection[] {
    return connections.value.filter(
      (c) => (c.groupId ?? null) === groupId && matchesSearch(c, searchQuery.value),
    )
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
    connectionsByGroup,
    groupHasResults,
  }
})
