// The project's own small RDP server (tests/support/rdp_clipboard_server.cpp)
// for end-to-end tests and benchmarks: TLS without a login, a fresh
// certificate and a free port per start. It draws nothing, so its desktop is
// still unless the client resizes it; with '--display-control' it offers the
// display control channel and follows the layouts the client sends.
//
//   const rdp = await startOwnRdpServer(['--display-control'])
//   ... connect to rdp.host:rdp.port (any user and password) ...
//   await rdp.stop()

import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort } from './harness.js'
import { accepts } from './rdp_server.js'

const here = path.dirname(fileURLToPath(import.meta.url))
const SERVER = process.env.TARNEL_RDP_TEST_SERVER || path.join(here, '../../build/tests/rdp_clipboard_server')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export async function startOwnRdpServer(options = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-rdp-own-'))
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(dir, 'key.pem'),
    '-out', path.join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=localhost'], { stdio: 'ignore' })
  const port = await freePort()
  const log = fs.openSync(path.join(dir, 'server.log'), 'w')
  const child = spawn(SERVER, [String(port), path.join(dir, 'cert.pem'), path.join(dir, 'key.pem'), 'offered text',
    path.join(dir, 'received'), ...options], { stdio: ['ignore', log, log] })
  fs.closeSync(log)
  for (let i = 0; !(await accepts(port, '127.0.0.1')); i++) {
    if (i === 100 || child.exitCode !== null) throw new Error(`the RDP test server did not start: ${fs.readFileSync(path.join(dir, 'server.log'), 'utf8')}`)
    await sleep(100)
  }
  return {
    host: '127.0.0.1', port, user: 'e2e', password: 'unused by this server',
    log: () => fs.readFileSync(path.join(dir, 'server.log'), 'utf8'),
    stop: async () => {
      if (child.exitCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve))
        child.kill('SIGTERM')
        await gone
      }
      fs.rmSync(dir, { recursive: true, force: true })
    },
  }
}
