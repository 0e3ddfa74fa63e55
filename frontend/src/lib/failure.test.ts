import { describe, expect, it } from 'vitest'
import { connectFailureText } from './failure'

describe('connectFailureText', () => {
  it.each([
    ['a libssh timeout', 'SSH connect failed: ssh dial h:22: Timeout connecting to 10.0.0.9',
      'The connection to h:22 timed out: the host did not answer.'],
    ['a FreeRDP transport failure', 'RDP connect failed: freerdp_connect failed: The connection transport layer failed.',
      'h:22 is unreachable from this computer.'],
    ['no route', 'ssh dial h:22: No route to host', 'h:22 is unreachable from this computer.'],
    ['an unknown name', 'ssh dial h:22: Failed to resolve hostname nowhere (Name or service not known)',
      'The host name of h:22 could not be found.'],
    ['a closed port', 'SSH connect failed: ssh dial h:22: Connection refused',
      'h:22 refused the connection; nothing may be listening on that port.'],
    ['a login turned down', 'SSH connect failed: ssh dial h:22: unable to authenticate, attempted methods [none password]',
      'h:22 did not accept the user name and password.'],
    // Says "Connection refused." inside a sentence of its own, which is kept.
    ['a changed host key', 'ssh dial h:22: The host key changed. Connection refused. If the server was legitimately re-keyed, remove the old key and try again',
      'Connection failed: ssh dial h:22: The host key changed. Connection refused. If the server was legitimately re-keyed, remove the old key and try again'],
    ['anything else, from a reply', JSON.stringify({ message: 'kex error', kind: 'Error' }), 'Connection failed: kex error'],
  ])('%s', (_, raw, shown) => {
    expect(connectFailureText('h', 22, new Error(raw))).toBe(shown)
  })
})
