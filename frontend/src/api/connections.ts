// internal/connections.ConnectionService: saved connections and their groups.
import { call } from '../bridge'
import type { Connection, CreateConnectionInput, Group, UpdateConnectionInput } from '../types'

const CONNECTIONS = 'internal/connections.ConnectionService'

export function createConnection(input: CreateConnectionInput): Promise<Connection> {
  return call<Connection>(`${CONNECTIONS}.CreateConnection`, input)
}

export function getConnection(id: number): Promise<Connection> {
  return call<Connection>(`${CONNECTIONS}.GetConnection`, id)
}

export async function listConnections(): Promise<Connection[]> {
  return (await call<Connection[] | null>(`${CONNECTIONS}.ListConnections`)) ?? []
}

export function updateConnection(id: number, input: UpdateConnectionInput): Promise<Connection> {
  return call<Connection>(`${CONNECTIONS}.UpdateConnection`, id, input)
}

export async function deleteConnection(id: number): Promise<void> {
  await call(`${CONNECTIONS}.DeleteConnection`, id)
}

export async function search(query: string): Promise<Connection[]> {
  return (await call<Connection[] | null>(`${CONNECTIONS}.Search`, query)) ?? []
}

export async function filterByTag(tag: string): Promise<Connection[]> {
  return (await call<Connection[] | null>(`${CONNECTIONS}.FilterByTag`, tag)) ?? []
}

export function createGroup(name: string, parentId: number | null): Promise<Group> {
  return call<Group>(`${CONNECTIONS}.CreateGroup`, name, parentId)
}

export async function listGroups(): Promise<Group[]> {
  return (await call<Group[] | null>(`${CONNECTIONS}.ListGroups`)) ?? []
}

export async function renameGroup(id: number, name: string): Promise<void> {
  await call(`${CONNECTIONS}.RenameGroup`, id, name)
}

/** The group's connections are kept, moved to the top level. */
export async function deleteGroup(id: number): Promise<void> {
  await call(`${CONNECTIONS}.DeleteGroup`, id)
}

/**
 * Puts a group under another (null: the top level). Rejects with the reason
 * for a move into itself or below itself, a group or parent that is gone, or
 * a name a sibling there already has.
 */
export async function moveGroup(id: number, parentId: number | null): Promise<void> {
  await call(`${CONNECTIONS}.MoveGroup`, id, parentId)
}
