// A real OpenSSH server on 127.0.0.1 and a free port, for end-to-end tests
// and benchmarks. It runs as root with its own host keys and configuration in
// a temporary folder, and logs in the test user with a password.

import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { freePort } from './harness.js'

export const SSH_USER = 'tarneltest'
export const SSH_PASSWORD = 'Tarnel-test-pw-1'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export function sshdAvailable() {
  return process.getuid?.() === 0 && fs.existsSync('/usr/sbin/sshd')
}

function ensureUser() {
  try {
    execFileSync('id', ['-u', SSH_USER], { stdio: 'ignore' })
  } catch {
    execFileSync('useradd', ['-m', '-s', '/bin/bash', SSH_USER], { stdio: 'ignore' })
  }
  execFileSync('chpasswd', { input: `${SSH_USER}:${SSH_PASSWORD}\n` })
}

function accepts(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1')
    sock.once('connect', () => { sock.destroy(); resolve(true) })
    sock.once('error', () => resolve(false))
  })
}

// Starts sshd; returns { port, dir, stop }.
export async function startSshd() {
  ensureUser()
  fs.mkdirSync('/run/sshd', { recursive: true })
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-sshd-'))
  fs.chmodSync(dir, 0o755)
  const hostKey = path.join(dir, 'host_ed25519')
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', hostKey])
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort()
    const config = path.join(dir, 'sshd_config')
    fs.writeFileSync(config, [
      `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${hostKey}`, `PidFile ${path.join(dir, 'sshd.pid')}`,
      'UsePAM yes', 'PasswordAuthentication yes', 'KbdInteractiveAuthentication yes', 'PubkeyAuthentication no',
      'StrictModes no', 'PermitRootLogin no', `AllowUsers ${SSH_USER}`, 'Subsystem sftp internal-sftp',
      'MaxStartups 100', 'MaxSessions 100', '',
    ].join('\n'))
    const proc = spawn('/usr/sbin/sshd', ['-D', '-f', config, '-E', path.join(dir, 'sshd.log')], { stdio: 'ignore' })
    let exited = false
    proc.on('exit', () => { exited = true })
    for (let i = 0; i < 100 && !exited; i++) {
      if (await accepts(port)) {
        return {
          port,
          dir,
          stop: async () => {
            if (!exited) {
              proc.kill('SIGTERM')
              for (let j = 0; j < 100 && !exited; j++) await sleep(20)
            }
            fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 })
          },
        }
      }
      await sleep(50)
    }
    if (!exited) proc.kill('SIGTERM')
  }
  throw new Error(`sshd did not start: ${fs.readFileSync(path.join(dir, 'sshd.log'), 'utf8')}`)
}
