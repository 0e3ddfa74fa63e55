// An RDP server on loopback for end-to-end tests and benchmarks: a virtual X
// display of its own shared by FreeRDP's shadow server. With `nla` the server
// asks for a user and password from a SAM file made here; without, it lets
// anyone in over TLS. Every start gets a fresh configuration directory, so a
// fresh self-signed certificate (which is how a changed certificate is
// tested). stop() ends the server and the display and removes the directory.
//
//   const rdp = await startRdpServer({ nla: true })
//   ... connect to rdp.host:rdp.port as rdp.user / rdp.password,
//       draw on rdp.display ...
//   await rdp.stop()
//
// `pictures` is how the server sends them: 'lossless' (the default; the
// graphics pipeline with only its planar codec, so pictures compare
// exactly), 'any' (the pipeline with every codec, as the server ships:
// lossy progressive first) or 'bitmaps' (no pipeline).
//
// Run by hand: node tests/e2e/rdp_server.js [--nla] [--pictures=any]  (prints the address,
// keeps running until Ctrl+C).

import { execFile, spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { fileURLToPath } from 'node:url'
import { freePort, startDisplay } from './harness.js'

const run = promisify(execFile)
const PICTURES = {
  lossless: ['-gfx-progressive', '-gfx-rfx', '-gfx-avc420', '-gfx-avc444'],
  any: [],
  bitmaps: ['-gfx'],
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Whether something listens on host:port.
export function accepts(port, host) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host })
    sock.once('connect', () => {
      sock.destroy()
      resolve(true)
    })
    sock.once('error', () => resolve(false))
  })
}

export async function startRdpServer(options = {}) {
  // Another program can take the display number between our check and
  // Xvfb's start; the server then fails on a display that is not ours.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(options)
    } catch (err) {
      if (attempt >= 3 || !/failed to open display/.test(String(err.message))) throw err
    }
  }
}

async function startOnce({
  width = 1920,
  height = 1080,
  nla = false,
  pictures = 'lossless',
  user = 'tarnel',
  password = 'rdp-test-password',
} = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-rdp-'))
  const configHome = path.join(dir, 'config')
  fs.mkdirSync(configHome)
  let display
  let server
  let exited = false
  let log = ''
  const cleanup = async () => {
    if (server && !exited) {
      server.kill('SIGTERM')
      for (let i = 0; i < 100 && !exited; i++) await sleep(50)
      if (!exited) server.kill('SIGKILL')
    }
    await display?.stop()
    fs.rmSync(dir, { recursive: true, force: true })
  }
  try {
    display = await startDisplay({ screen: `${width}x${height}x24` })
    const port = await freePort()
    const args = ['/bind-address:127.0.0.1', `/port:${port}`]
    if (nla) {
      const { stdout } = await run('winpr-hash3', ['-u', user, '-p', password, '-f', 'sam'])
      const sam = path.join(dir, 'sam.txt')
      fs.writeFileSync(sam, stdout)
      args.push('/sec:nla', `/sam-file:${sam}`)
    } else {
      args.push('-auth', '/sec:tls')
    }
    args.push(...PICTURES[pictures])
    server = spawn('freerdp-shadow-cli3', args, {
      env: { PATH: process.env.PATH, HOME: dir, DISPLAY: display.display, XDG_CONFIG_HOME: configHome },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    server.stdout.on('data', (d) => { log += d })
    server.stderr.on('data', (d) => { log += d })
    server.on('exit', () => { exited = true })

    const end = Date.now() + 20000
    while (!(await accepts(port, '127.0.0.1'))) {
      if (exited) throw new Error(`freerdp-shadow-cli3 exited:\n${log}`)
      if (Date.now() > end) throw new Error(`timed out waiting for the RDP server on port ${port}:\n${log}`)
      await sleep(100)
    }
    return {
      host: '127.0.0.1',
      port,
      display: display.display,
      width,
      height,
      user: nla ? user : '',
      password: nla ? password : '',
      security: nla ? 'nla' : 'tls',
      configHome,
      pid: server.pid,
      log: () => log,
      stop: cleanup,
    }
  } catch (err) {
    await cleanup()
    throw err
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const pictures = process.argv.find((a) => a.startsWith('--pictures='))?.slice('--pictures='.length)
  const rdp = await startRdpServer({ nla: process.argv.includes('--nla'), ...(pictures ? { pictures } : {}) })
  console.log(`RDP server on ${rdp.host}:${rdp.port}, display ${rdp.display}, ${rdp.security}` +
    (rdp.user ? `, user ${rdp.user} password ${rdp.password}` : ''))
  const stop = async () => {
    await rdp.stop()
    process.exit(0)
  }
  process.on('SIGINT', stop)
  process.on('SIGTERM', stop)
}
