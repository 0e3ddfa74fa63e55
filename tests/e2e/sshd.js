// A real OpenSSH server on 127.0.0.1 for end-to-end tests and benchmarks, set
// up like the C++ fixture (tests/support/sshd_server.h): root, its own host
// key, configuration and log in a temporary folder, and a test user with a
// password.

import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { freePort } from './harness.js'

export const SSHD_USER = 'tarneltest'
export const SSHD_PASSWORD = 'Tarnel-test-pw-1'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export const sshdAvailable = () => process.getuid?.() === 0 && fs.existsSync('/usr/sbin/sshd')

// The sshd runs on this machine, so "the server's" files are made here,
// owned by the test user.
export function serverFolder(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix))
  fs.chmodSync(dir, 0o755)
  execFileSync('chown', [`${SSHD_USER}:${SSHD_USER}`, dir])
  return dir
}

export function serverFile(file, content, mode = 0o644) {
  fs.writeFileSync(file, content, { mode })
  execFileSync('chown', [`${SSHD_USER}:${SSHD_USER}`, file])
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true) })
    s.on('error', () => resolve(false))
  })
}

function ensureUser() {
  try {
    execFileSync('id', ['-u', SSHD_USER], { stdio: 'ignore' })
  } catch {
    execFileSync('useradd', ['-m', '-s', '/bin/bash', SSHD_USER], { stdio: 'ignore' })
  }
  execFileSync('chpasswd', { input: `${SSHD_USER}:${SSHD_PASSWORD}\n` })
}

// Resolves to { port, user, password, dir, log(), stop() }. Files put in dir
// are readable by the test user.
// hostKeys: the key types the server offers, each in host_<type> of its folder.
export async function startSshd({ hostKeys = ['ed25519'] } = {}) {
  if (!sshdAvailable()) throw new Error('sshd needs root and /usr/sbin/sshd')
  ensureUser()
  fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 })
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-sshd-'))
  fs.chmodSync(dir, 0o755)
  for (const type of hostKeys) {
    execFileSync('ssh-keygen', ['-q', '-t', type, '-N', '', '-f', path.join(dir, `host_${type}`)])
  }
  fs.writeFileSync(path.join(dir, 'authorized_keys'), '', { mode: 0o644 })
  const logPath = path.join(dir, 'sshd.log')

  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort()
    fs.writeFileSync(path.join(dir, 'sshd_config'), [
      `Port ${port}`, 'ListenAddress 127.0.0.1', ...hostKeys.map((type) => `HostKey ${path.join(dir, `host_${type}`)}`),
      `PidFile ${path.join(dir, 'sshd.pid')}`, 'UsePAM yes', 'PasswordAuthentication yes',
      'KbdInteractiveAuthentication yes', 'PubkeyAuthentication yes',
      `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`, 'StrictModes no', 'PermitRootLogin no',
      `AllowUsers ${SSHD_USER}`, 'Subsystem sftp internal-sftp', 'LogLevel VERBOSE', 'MaxStartups 100', 'MaxSessions 100', '',
    ].join('\n'))
    const proc = spawn('/usr/sbin/sshd', ['-D', '-f', path.join(dir, 'sshd_config'), '-E', logPath], { stdio: 'ignore' })
    let exited = false
    proc.on('exit', () => { exited = true })
    for (let i = 0; i < 100 && !exited; i++) {
      if (await canConnect(port)) {
        return {
          port, user: SSHD_USER, password: SSHD_PASSWORD, dir,
          log: () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : ''),
          stop: async () => {
            if (!exited) {
              proc.kill('SIGTERM')
              for (let j = 0; j < 100 && !exited; j++) await sleep(50)
            }
            fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 })
          },
        }
      }
      await sleep(50)
    }
    if (!exited) proc.kill('SIGKILL') // lost the port to someone else: try another
  }
  const log = fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : ''
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 })
  throw new Error(`sshd did not start: ${log}`)
}
