import { describe, expect, it } from 'vitest'
import type { Connection } from '../types'
import { PALETTE_ACTIONS, matchesSearch, paletteResults, subsequenceMatch } from './match'

const conn = (id: number, name: string, hostname: string, tags: string[] = []): Connection => ({
  id, name, hostname, port: 22, protocol: 'ssh', tags,
})

describe('subsequenceMatch', () => {
  it.each([
    ['', 'anything', true],
    ['nrc', 'New RDP Connection', true],
    ['ssh', 'New SSH Connection', true],
    ['NSC', 'new ssh connection', true],
    ['cn', 'New RDP Connection', true],
    ['rdpx', 'New RDP Connection', false],
    ['aa', 'a', false],
    ['ba', 'ab', false],
  ])('%j in %j → %s', (query, candidate, expected) => {
    expect(subsequenceMatch(query, candidate)).toBe(expected)
  })
})

describe('matchesSearch', () => {
  const prod = conn(1, 'Web One', '10.0.0.5', ['prod-eu', 'linux'])
  it.each([
    ['', true],
    ['   ', true],
    ['  PROD ', true],
    ['web o', true],
    ['0.0.5', true],
    ['LINUX', true],
    ['wo', false], // substring, not subsequence
    ['db', false],
  ])('%j → %s', (query, expected) => {
    expect(matchesSearch(prod, query)).toBe(expected)
  })
})

describe('paletteResults', () => {
  const many = Array.from({ length: 12 }, (_, i) => conn(i + 1, `host${i + 1}`, `10.0.0.${i + 1}`))

  it('shows the first ten connections and every action for an empty query', () => {
    const r = paletteResults('  ', many)
    expect(r.connections.map((c) => c.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    expect(r.actions).toHaveLength(PALETTE_ACTIONS.length)
  })

  it.each([
    ['ssh', [], ['New SSH Connection']],
    ['nrc', [], ['New RDP Connection']],
    ['h12', [12], []],
    ['prd', [99], []],
    ['web', [99], []],
    ['zzz', [], []],
  ])('%j lists connections %j and actions %j', (query, ids, labels) => {
    const list = [...many, conn(99, 'web', 'w.example.com', ['prod'])]
    const r = paletteResults(query, list)
    expect(r.connections.map((c) => c.id)).toEqual(ids)
    expect(r.actions.map((a) => a.label)).toEqual(labels)
  })
})
