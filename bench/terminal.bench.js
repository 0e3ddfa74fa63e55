// The terminal in the real window (tarnel-dev under WebKitWebDriver) against a
// loopback sshd: output throughput from the command to its last line in
// xterm's buffer, beside xterm.js parsing the same bytes in the same page;
// keystroke-to-render latency; memory of the whole program with 1 and 10
// terminals of 10,000 lines. Prints RESULT lines for bench/run.sh.
//
// Sessions are opened the way the page opens them: through the session
// store's connect when the main layout is there, else by ConnectSSH and a
// terminal view mounted by the automation hook.

import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { launchApp, startDisplay, tempHome } from '../tests/e2e/harness.js'
import { startSshd } from '../tests/e2e/sshd.js'

const MASTER = 'bench master password 1'
const SEQ_LINES = 2000000
const CAT_BYTES = 50000000
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const result = (name, value, unit, goal, peer = '-') => console.log(`RESULT\t${name}\t${value}\t${unit}\t${goal}\t${peer}`)

// Functions that run in the page, installed once as window.__bench.
const PAGE_HELPERS = String.raw`
window.__bench = (() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
  const post = async (name, ...args) => {
    const reply = await window.webkit.messageHandlers.tarnel.postMessage(
      JSON.stringify({ id: 'b' + Math.random().toString(36).slice(2, 20), name: 'tarnel/' + name, args }))
    return JSON.parse(reply)
  }
  const stores = () => window.__tarnelPinia._s
  const lineAt = (term, y) => term.buffer.active.getLine(y)?.translateToString(true) ?? ''
  const cursorLine = (term) => term.buffer.active.baseY + term.buffer.active.cursorY

  // Resolves when one of the last lines up to the cursor holds the marker.
  function waitForLine(term, marker, timeoutMs) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const y = cursorLine(term)
        for (let k = Math.max(0, y - 3); k <= y; k++) if (lineAt(term, k).includes(marker)) return true
        return false
      }
      if (check()) return resolve()
      const timer = setTimeout(() => { sub.dispose(); reject(new Error('timed out waiting for ' + marker)) }, timeoutMs)
      const sub = term.onWriteParsed(() => {
        if (check()) { clearTimeout(timer); sub.dispose(); resolve() }
      })
    })
  }

  async function unlock(password) {
    await stores().get('app').createVault(password)
  }

  // Opens a session of the connection and waits for its terminal.
  async function open(connectionId, shown) {
    const session = stores().get('session'), connections = stores().get('connection')
    let id
    if (connections && session && typeof session.connect === 'function') {
      if (typeof connections.loadAll === 'function') await connections.loadAll()
      const before = new Set(session.sessions.map((t) => t.id))
      await session.connect(connectionId)
      id = session.sessions.find((t) => !before.has(t.id))?.id
      if (!id) throw new Error('connect opened no tab: ' + session.lastError)
    } else {
      id = await post('internal/app.TarnelApp.ConnectSSH', connectionId, 120, 40)
      window.__tarnelMountTerminal(id, shown)
    }
    for (let i = 0; i < 400 && !window.__tarnelTerminals?.has(id); i++) await sleep(25)
    const term = window.__tarnelTerminals.get(id)
    // A first prompt after the shell-integration line.
    term.input('echo READY-$((20+22))\r')
    await waitForLine(term, 'READY-42', 20000)
    return id
  }

  async function run(id, command, marker, timeoutMs) {
    const term = window.__tarnelTerminals.get(id)
    const done = waitForLine(term, marker, timeoutMs)
    const t0 = performance.now()
    term.input(command + '\r')
    await done
    return performance.now() - t0
  }

  // xterm.js alone: the same bytes straight into a fresh terminal of the
  // same size and options, in 32 KiB writes like the SSH blocks.
  async function parseRate(id, kind, count) {
    const term = window.__tarnelTerminals.get(id)
    let text
    if (kind === 'seq') {
      const parts = []
      for (let i = 1; i <= count; i++) parts.push(i + '\r\n')
      text = parts.join('')
    } else {
      // Lines of 76 Base64 letters, like the file the shell prints.
      const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
      const chunk = []
      let seed = 12345
      for (let n = 0; n < 1 << 20; n++) {
        if (n % 78 === 76) { chunk.push('\r\n'); n++; continue }
        seed = (seed * 1103515245 + 12345) >>> 0
        chunk.push(alphabet[seed >>> 26])
      }
      const block = chunk.join('')
      text = block.repeat(Math.ceil(count / block.length)).slice(0, count)
    }
    const el = document.createElement('div')
    const rect = term.element.getBoundingClientRect()
    el.style.cssText = 'position:fixed;left:0;top:0;z-index:2000;width:' + rect.width + 'px;height:' + rect.height + 'px'
    document.body.appendChild(el)
    const Terminal = term.constructor
    const fresh = new Terminal({ cols: term.cols, rows: term.rows, scrollback: 10000, convertEol: true,
      fontFamily: term.options.fontFamily, fontSize: term.options.fontSize, lineHeight: term.options.lineHeight, allowProposedApi: true })
    fresh.open(el)
    await sleep(100)
    const t0 = performance.now()
    // At most 1 MiB waiting, as the back end's flow control allows (xterm
    // drops writes beyond 50 MB waiting).
    await new Promise((resolve) => {
      const size = 32768
      let next = 0, waiting = 0
      const pump = () => {
        while (waiting < 32 && next < text.length) {
          const piece = text.slice(next, next + size)
          next += size
          waiting++
          fresh.write(piece, () => {
            waiting--
            if (next >= text.length && waiting === 0) resolve()
            else pump()
          })
        }
      }
      pump()
    })
    const ms = performance.now() - t0
    fresh.dispose()
    el.remove()
    return ms
  }

  // From a key to the frame that paints its echo.
  async function keystrokes(id, count) {
    const term = window.__tarnelTerminals.get(id)
    term.input('clear\r')
    await sleep(300)
    const samples = []
    for (let i = 0; i < count; i++) {
      if (i % 40 === 39) {
        term.input('\x15') // Ctrl+U keeps the line short
        await sleep(50)
      }
      const x = term.buffer.active.cursorX
      const t0 = performance.now()
      await new Promise((resolve) => {
        const parsed = term.onWriteParsed(() => {
          if (term.buffer.active.cursorX === x) return
          parsed.dispose()
          const rendered = term.onRender(() => { rendered.dispose(); resolve() })
        })
        term.input('a')
      })
      samples.push(performance.now() - t0)
      await sleep(15)
    }
    term.input('\x15')
    return samples
  }

  return { unlock, open, run, parseRate, keystrokes }
})()`

// Proportional set size of a process tree, in KiB (every descendant of root).
function treePssKiB(root) {
  const children = new Map()
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(name))
    } catch {
      // gone meanwhile
    }
  }
  let total = 0
  const names = []
  const visit = (pid) => {
    for (const child of children.get(pid) ?? []) {
      try {
        const rollup = fs.readFileSync(`/proc/${child}/smaps_rollup`, 'utf8')
        total += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0)
        names.push(fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim())
      } catch {
        // gone meanwhile, or a kernel thread
      }
      visit(child)
    }
  }
  visit(root)
  return { kib: total, names }
}

const sshd = await startSshd()
const display = await startDisplay()
const home = tempHome()
const data = path.join(sshd.dir, 'data.txt')
execFileSync('sh', ['-c', `base64 -w 76 /dev/urandom | head -c ${CAT_BYTES} > ${data} && chmod 644 ${data}`])
const app = await launchApp({ bin: process.env.TARNEL_DEV_BIN, display: display.display, home: home.dir })
try {
  const { driver } = app
  await driver.manage().setTimeouts({ script: 600000 })
  const page = (body, ...args) => driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.stack || e) }))`, ...args)
    .then((r) => { if (!r.ok) throw new Error(r.e); return r.v })

  for (let i = 0; i < 200; i++) {
    if (await driver.executeScript('return !!window.__tarnelPinia')) break
    if (i === 199) throw new Error('no automation hooks in the page (navigator.webdriver unset?)')
    await sleep(50)
  }
  await driver.executeScript(PAGE_HELPERS)
  await page('await window.__bench.unlock(arguments[0])', MASTER)
  const mustCall = async (name, ...args) => {
    const r = await app.call(name, ...args)
    if (!r.ok) throw new Error(`${name}: ${r.error}`)
    return r.value
  }
  const credential = await mustCall('internal/app.TarnelApp.CreatePassword', 'bench', sshd.user, sshd.password, '')
  const connection = await mustCall('internal/connections.ConnectionService.CreateConnection',
    { name: 'bench', hostname: '127.0.0.1', port: sshd.port, protocol: 'ssh', credentialId: credential.id })
  const open = (shown) => page('return window.__bench.open(arguments[0], arguments[1])', connection.id, shown)
  const fill = (id) => page('return window.__bench.run(arguments[0], "seq 1 12000; echo FILL-$((40+2))", "FILL-42", 60000)', id)

  await sleep(1500)
  const bare = treePssKiB(app.driverPid)

  const first = await open(true)
  await fill(first)
  await sleep(2000)
  const one = treePssKiB(app.driverPid)

  // Throughput, median of three, each beside xterm.js alone.
  const seqBytes = Array.from({ length: SEQ_LINES }, (_, i) => String(i + 1).length + 1).reduce((a, b) => a + b, 0)
  const workloads = [
    { name: `seq 1 ${SEQ_LINES}`, command: `seq 1 ${SEQ_LINES}; echo SEQ-$((40+2))`, marker: 'SEQ-42', bytes: seqBytes, kind: 'seq', count: SEQ_LINES },
    { name: 'cat of a 50 MB text file', command: `cat ${data}; echo CAT-$((40+2))`, marker: 'CAT-42', bytes: CAT_BYTES, kind: 'cat', count: CAT_BYTES * 78 / 77 },
  ]
  for (const w of workloads) {
    const ours = [], peer = []
    for (let run = 0; run < 3; run++) {
      // A marker of its own per run: the last run's is still on the screen.
      ours.push(await page('return window.__bench.run(arguments[0], arguments[1], arguments[2], 600000)', first,
        `${w.command}-${run}`, `${w.marker}-${run}`))
      peer.push(await page('return window.__bench.parseRate(arguments[0], arguments[1], arguments[2])', first, w.kind, Math.round(w.count)))
    }
    ours.sort((a, b) => a - b)
    peer.sort((a, b) => a - b)
    const mbps = w.bytes / 1e6 / (ours[1] / 1000)
    const peerMbps = w.bytes / 1e6 / (peer[1] / 1000)
    result(`terminal output, ${w.name}, to the last line in xterm (median of 3)`, mbps.toFixed(1), 'MB/s', '>= 0.7x xterm.js alone',
      `${peerMbps.toFixed(1)} MB/s (${(mbps / peerMbps).toFixed(2)}x)`)
  }

  const samples = await page('return window.__bench.keystrokes(arguments[0], 300)', first)
  samples.sort((a, b) => a - b)
  result('keystroke to rendered echo p50', samples[Math.floor(samples.length / 2)].toFixed(1), 'ms', '<= 21.7 ms (a frame + 5 ms)')
  result('keystroke to rendered echo p99', samples[Math.floor(samples.length * 0.99)].toFixed(1), 'ms', '-')

  for (let i = 1; i < 10; i++) await fill(await open(false))
  await sleep(2000)
  const ten = treePssKiB(app.driverPid)
  const mib = (k) => (k / 1024).toFixed(0)
  result('memory (PSS, all processes) with no terminal', mib(bare.kib), 'MiB', '-', bare.names.join(' '))
  result('memory (PSS, all processes), 1 terminal of 10,000 lines', mib(one.kib), 'MiB', '-')
  result('memory (PSS, all processes), 10 terminals of 10,000 lines', mib(ten.kib), 'MiB', '< 450 MiB')
} finally {
  await app.stop()
  await display.stop()
  home.remove()
  await sshd.stop()
}
