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
import { inPage, openSSHConnection } from '../tests/e2e/terminal_page.js'

const MASTER = 'bench master password 1'
// CI's quick run (TARNEL_BENCH_QUICK) takes smaller samples of the same figures.
const QUICK = !!process.env.TARNEL_BENCH_QUICK
const SEQ_LINES = QUICK ? 1000000 : 2000000
const CAT_BYTES = QUICK ? 20000000 : 50000000
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const result = (name, value, unit, goal, peer = '-') => console.log(`RESULT\t${name}\t${value}\t${unit}\t${goal}\t${peer}`)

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
const data = path.join(sshd.dir, 'data.txt')
execFileSync('sh', ['-c', `base64 -w 76 /dev/urandom | head -c ${CAT_BYTES} > ${data} && chmod 644 ${data}`])

// Runs fn with a fresh program on a fresh data directory, a vault and a
// stored connection to the server.
// A display of its own too: a second start of the program on a display
// another instance has just left ends in a GLib trap at start-up.
async function withApp(fn) {
  const display = await startDisplay()
  const home = tempHome()
  const app = await launchApp({ bin: process.env.TARNEL_DEV_BIN, display: display.display, home: home.dir })
  try {
    await app.driver.manage().setTimeouts({ script: 600000 })
    const page = (body, ...args) => inPage(app.driver, body, ...args)
    const connection = await openSSHConnection(app, sshd, MASTER)
    await fn({
      app,
      page,
      open: () => page('return window.__bench.open(arguments[0], true)', connection.id),
      // seq prints 12,000 lines: a full 10,000-line scrollback.
      fill: (id) => page('return window.__bench.run(arguments[0], "seq 1 12000; echo FILL-$((40+2))", "FILL-42", 60000)', id),
    })
  } catch (err) {
    process.stderr.write(`the program said:\n${app.output().slice(-4000)}\n`)
    throw err
  } finally {
    await app.stop()
    await display.stop()
    home.remove()
  }
}

// TERMINAL_BENCH_ONLY=memory or =speed runs one half.
const only = process.env.TERMINAL_BENCH_ONLY

try {
  // Memory first, in a program of its own, so that the garbage of the
  // throughput runs does not count.
  if (only !== 'speed') await withApp(async ({ app, open, fill }) => {
    await sleep(1500)
    const bare = treePssKiB(app.driverPid)
    await fill(await open())
    await sleep(3000)
    const one = treePssKiB(app.driverPid)
    for (let i = 1; i < 10; i++) await fill(await open())
    await sleep(3000)
    const ten = treePssKiB(app.driverPid)
    const mib = (k) => (k / 1024).toFixed(0)
    result('memory (PSS, all processes) with no terminal', mib(bare.kib), 'MiB', '-', bare.names.join(' '))
    result('memory (PSS, all processes), 1 terminal of 10,000 lines', mib(one.kib), 'MiB', '-')
    result('memory (PSS, all processes), 10 terminals of 10,000 lines', mib(ten.kib), 'MiB', '< 350 MiB')
  })

  if (only !== 'memory') await withApp(async ({ page, open }) => {
    const first = await open()

    // Throughput, median of three (one under CI's TARNEL_BENCH_QUICK), each beside xterm.js alone.
    const RUNS = QUICK ? 1 : 3
    const seqBytes = Array.from({ length: SEQ_LINES }, (_, i) => String(i + 1).length + 1).reduce((a, b) => a + b, 0)
    const workloads = [
      { name: `seq 1 ${SEQ_LINES}`, command: `seq 1 ${SEQ_LINES}; echo SEQ-$((40+2))`, marker: 'SEQ-42', bytes: seqBytes, kind: 'seq', count: SEQ_LINES },
      { name: `cat of a ${CAT_BYTES / 1e6} MB text file`, command: `cat ${data}; echo CAT-$((40+2))`, marker: 'CAT-42', bytes: CAT_BYTES, kind: 'cat', count: CAT_BYTES * 78 / 77 },
    ]
    for (const w of workloads) {
      const ours = [], peer = []
      for (let run = 0; run < RUNS; run++) {
        // A marker of its own per run: the last run's is still on the screen.
        ours.push(await page('return window.__bench.run(arguments[0], arguments[1], arguments[2], 600000)', first,
          `${w.command}-${run}`, `${w.marker}-${run}`))
        peer.push(await page('return window.__bench.parseRate(arguments[0], arguments[1], arguments[2])', first, w.kind, Math.round(w.count)))
      }
      ours.sort((a, b) => a - b)
      peer.sort((a, b) => a - b)
      const mid = Math.floor(RUNS / 2)
      const mbps = w.bytes / 1e6 / (ours[mid] / 1000)
      const peerMbps = w.bytes / 1e6 / (peer[mid] / 1000)
      result(`terminal output, ${w.name}, to the last line in xterm (${RUNS === 1 ? 'one run' : 'median of 3'})`, mbps.toFixed(1), 'MB/s', '>= 1.0x xterm.js alone',
        `${peerMbps.toFixed(1)} MB/s (${(mbps / peerMbps).toFixed(2)}x)`)
    }

    const samples = await page('return window.__bench.keystrokes(arguments[0], 300)', first)
    samples.sort((a, b) => a - b)
    result('keystroke to rendered echo p50', samples[Math.floor(samples.length / 2)].toFixed(1), 'ms', '<= 21.7 ms (a frame + 5 ms)')
    result('keystroke to rendered echo p99', samples[Math.floor(samples.length * 0.99)].toFixed(1), 'ms', '-')
  })
} finally {
  await sshd.stop()
}
