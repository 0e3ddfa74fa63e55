import { describe, expect, it } from 'vitest'
import { parseQuickConnect, quickConnectInput, savedQuickConnection } from './useQuickConnect'
import type { Connection } from '../types'

describe('parseQuickConnect', () => {
  it.each([
    ['admin@10.0.0.5:3389', { user: 'admin', host: '10.0.0.5', port: 3389, protocol: 'rdp', name: 'admin@10.0.0.5' }],
    ['  web1  ', { user: '', host: 'web1', port: 22, protocol: 'ssh', name: 'web1' }],
    ['root@db:2222', { user: 'root', host: 'db', port: 2222, protocol: 'ssh', name: 'root@db' }],
    ['host:abc', { user: '', host: 'host:abc', port: 22, protocol: 'ssh', name: 'host:abc' }],
    ['host:22abc', { user: '', host: 'host', port: 22, protocol: 'ssh', name: 'host' }],
    ['host:0', { user: '', host: 'host:0', port: 22, protocol: 'ssh', name: 'host:0' }],
    ['host:65536', { user: '', host: 'host:65536', port: 22, protocol: 'ssh', name: 'host:65536' }],
    ['host:65535', { user: '', host: 'host', port: 65535, protocol: 'ssh', name: 'host' }],
    ['@host', { user: '', host: '@host', port: 22, protocol: 'ssh', name: '@host' }],
    ['a@b@c', { user: 'a', host: 'b@c', port: 22, protocol: 'ssh', name: 'a@b@c' }],
    [':22', { user: '', host: ':22', port: 22, protocol: 'ssh', name: ':22' }],
    ['fe80::1:22', { user: '', host: 'fe80::1', port: 22, protocol: 'ssh', name: 'fe80::1' }],
  ])('%j', (text, expected) => {
    expect(parseQuickConnect(text)).toEqual(expected)
  })

  it.each(['', '   ', 'user@'])('%j gives nothing to connect to', (text) => {
    expect(parseQuickConnect(text)).toBeNull()
  })
})

describe('quickConnectInput', () => {
  it('stores the user as tag and options, with no group and no credential', () => {
    expect(quickConnectInput(parseQuickConnect('admin@10.0.0.5:3389')!)).toEqual({
      name: 'admin@10.0.0.5', hostname: '10.0.0.5', port: 3389, protocol: 'rdp', groupId: null,
      credentialId: null, color: '', tags: ['admin'], notes: '', options: '{"username":"admin"}',
    })
  })

  it('leaves tags empty and options "{}" without a user', () => {
    const input = quickConnectInput(parseQuickConnect('web1')!)
    expect(input.tags).toEqual([])
    expect(input.options).toBe('{}')
  })
})

describe('savedQuickConnection', () => {
  const saved = (id: number, hostname: string, port: number, protocol: string, options: string): Connection => ({
    id, name: `c${id}`, hostname, port, protocol, options,
  })
  const list = [
    saved(1, 'db.example', 22, 'ssh', '{"username":"root"}'),
    saved(2, 'db.example', 22, 'ssh', '{}'),
    saved(3, 'db.example', 2222, 'ssh', '{"username":"root"}'),
    saved(4, 'desk', 3389, 'rdp', '{"username":"ana"}'),
  ]

  it.each([
    ['root@DB.example', 1],
    ['db.example', 2],
    ['root@db.example:2222', 3],
    ['ana@desk:3389', 4],
    ['admin@db.example', undefined],
    ['root@db.example:2200', undefined],
    ['bob@desk:3389', undefined],
  ])('%s reuses connection %s', (text, id) => {
    expect(savedQuickConnection(list, parseQuickConnect(text)!)?.id).toBe(id)
  })
})
