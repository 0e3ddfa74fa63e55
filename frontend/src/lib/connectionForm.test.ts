import { describe, expect, it } from 'vitest'
import {
  canSaveConnection, optionsWithUsername, canSaveCredential, createInput, credentialChanges, credentialForEdit,
  copilotReadOnlyFromOptions, credentialLabel, emptyCredential, emptyForm, parseTags, portForProtocol, updateInput,
} from './connectionForm'

describe('parseTags', () => {
  it.each([
    ['', []],
    [' web , ,linux,', ['web', 'linux']],
    ['Prod, Linux, Web', ['Prod', 'Linux', 'Web']],
    [',,,', []],
  ])('%j → %j', (text, tags) => {
    expect(parseTags(text)).toEqual(tags)
  })
})

describe('portForProtocol', () => {
  it.each([
    [22, 'rdp', 3389],
    [2222, 'rdp', 2222],
    [3389, 'ssh', 22],
    [3390, 'ssh', 3390],
    [22, 'ssh', 22],
    [3389, 'rdp', 3389],
  ] as const)('port %d, choosing %s → %d', (port, protocol, expected) => {
    expect(portForProtocol(port, protocol)).toBe(expected)
  })
})

describe('canSaveConnection', () => {
  it.each([
    ['web', 'h', 22, true],
    ['   ', 'h', 22, false],
    ['web', '  ', 22, false],
    ['web', 'h', 0, false],
    ['web', 'h', -1, false],
    ['web', 'h', 65535, true],
    ['web', 'h', 70000, false],
    ['web', 'h', 22.5, false],
  ])('name %j host %j port %d → %s', (name, hostname, port, expected) => {
    expect(canSaveConnection({ name, hostname, port })).toBe(expected)
  })
})

describe('save inputs', () => {
  const form = { ...emptyForm(4), name: ' web ', hostname: 'h', port: 2222, protocol: 'rdp' as const, credentialId: 9 }
  it('sends name and host untrimmed, tags parsed and the protocol', () => {
    expect(createInput(form, 'a, ,b')).toEqual({
      name: ' web ', hostname: 'h', port: 2222, protocol: 'rdp', groupId: 4, credentialId: 9,
      color: '', tags: ['a', 'b'], notes: '', options: '{}',
    })
    const update = updateInput(form, '')
    expect(update.protocol).toBe('rdp')
    expect(update.tags).toEqual([])
  })

  it.each([
    ['{}', 'admin', '{"username":"admin"}'],
    ['{"username":"old","x":1}', '  ', '{"x":1}'],
    ['not json', 'root', '{"username":"root"}'],
    ['[1]', '', '{}'],
  ])('options %s with user %j → %s', (options, user, out) => {
    expect(optionsWithUsername(options, user)).toBe(out)
  })

  it.each([
    ['{"username":"x"}', true, '{"username":"x","copilotReadOnly":true}'],
    ['{"copilotReadOnly":true,"domain":"D"}', false, '{"domain":"D"}'],
  ])('options %s marked read-only for the copilot: %s → %s', (options, on, out) => {
    const saved = updateInput({ ...form, protocol: 'ssh', options, username: JSON.parse(options).username ?? '', copilotReadOnly: on }, '').options
    expect(saved).toBe(out)
    expect(copilotReadOnlyFromOptions(saved)).toBe(on)
  })
})

describe('credentialLabel', () => {
  it.each([
    [{ name: 'deploy', type: 'ssh_key', username: 'git' }, 'deploy (SSH Key)'],
    [{ name: 'prod', type: 'password', username: 'admin' }, 'prod (Password — admin)'],
    [{ name: 'prod', type: 'password', username: '' }, 'prod (Password)'],
  ])('%j → %s', (c, label) => {
    expect(credentialLabel(c)).toBe(label)
  })
})

describe('canSaveCredential', () => {
  it.each([
    ['password', { name: 'n', password: 'p' }, true],
    ['password', { name: 'n', password: '' }, false],
    ['password', { name: '  ', password: 'p' }, false],
    ['ssh_key', { name: 'n', privateKey: '  -----BEGIN' }, true],
    ['ssh_key', { name: 'n', privateKey: '  \n ', password: 'p' }, false],
  ] as const)('%s %j → %s', (kind, fields, expected) => {
    expect(canSaveCredential(kind, { ...emptyCredential(), ...fields })).toBe(expected)
  })
})

describe('credentialChanges', () => {
  const password = { name: 'web', username: 'admin', domain: 'CORP', type: 'password' }
  const key = { name: 'deploy', username: 'ci', domain: '', type: 'ssh_key' }
  it.each([
    ['nothing edited', password, {}, {}],
    ['a new password only', password, { password: 'n3w' }, { password: 'n3w' }],
    ['names, trimmed', password, { name: ' web 2 ', username: 'root ', domain: '' }, { name: 'web 2', username: 'root', domain: '' }],
    ['a new key with its passphrase', key, { privateKey: ' PEM\n', passphrase: 'p' }, { privateKey: 'PEM', passphrase: 'p' }],
    ['a passphrase without a key', key, { passphrase: 'p' }, {}],
    ['a password typed for a key', key, { password: 'x', domain: 'D' }, {}],
  ] as const)('%s', (_, before, edits, changes) => {
    expect(credentialChanges(before, { ...credentialForEdit(before), ...edits })).toEqual(changes)
  })
})
