// The remote desktop view in the real window (tarnel-dev under WebKitWebDriver)
// against two servers: frames drawn per second and CPU per frame (all of
// tarnel's processes: the program and WebKit's helper processes) for a small
// animated region and for a full-screen change every frame at 1920 × 1080,
// and the idle CPU of a still desktop and of a hidden RDP tab. The servers:
// FreeRDP's shadow server on its own Xvfb (it resends its whole screen), and
// the project's own, which draws the same motions itself and sends only
// what changed (through the graphics pipeline, and in full runs by bitmap
// updates too). Prints RESULT lines for bench/run.sh.
//
// Frames drawn are whole frames of the animation: it gives its top-left
// pixels a new colour with every frame and the view counts the colours it
// shows there; canvas updates drawn counts every draw, pieces of a frame too.
//
// The animation on the server's display is a command (run with DISPLAY set)
// that keeps such a marker:
//   TARNEL_RDP_ANIMATE_REGION  default: python3 bench/x_animate.py --mode region
//   TARNEL_RDP_ANIMATE_FULL    default: python3 bench/x_animate.py --mode full
// TARNEL_RDP_BENCH_SECONDS sets each sample's length (default 6).

import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchApp, startDisplay, tempHome } from '../tests/e2e/harness.js'
import { startOwnRdpServer } from '../tests/e2e/rdp_own_server.js'
import { startRdpServer } from '../tests/e2e/rdp_server.js'
import {
  addRdpConnection, createRdpConnection, frameRequests, openRdpTab, setActiveSession, setFrameProbe, viewStats, waitForFrames,
} from '../tests/e2e/rdp_session.js'

const here = path.dirname(fileURLToPath(import.meta.url))
const SECONDS = Number(process.env.TARNEL_RDP_BENCH_SECONDS || 6)
const ANIMATE_REGION = process.env.TARNEL_RDP_ANIMATE_REGION || `python3 ${path.join(here, 'x_animate.py')} --mode region`
const ANIMATE_FULL = process.env.TARNEL_RDP_ANIMATE_FULL || `python3 ${path.join(here, 'x_animate.py')} --mode full`
const CLK_TCK = 100 // Linux's USER_HZ

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// ---- CPU of tarnel's processes, from /proc ----

function procStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8')
    // The command name may hold blanks; fields after it are fixed.
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ')
    return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) }
  } catch {
    return null // gone
  }
}

function allPids() {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number)
}

// The program is the tarnel process whose HOME is our temporary one; WebKit's
// web and network processes are its descendants.
function tarnelPids(home) {
  const pids = allPids()
  const roots = pids.filter((pid) => {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()
      if (!comm.startsWith('tarnel')) return false
      return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)
    } catch {
      return false
    }
  })
  const parent = new Map(pids.map((pid) => [pid, procStat(pid)?.ppid]))
  const mine = new Set(roots)
  let grew = true
  while (grew) {
    grew = false
    for (const [pid, ppid] of parent) {
      if (!mine.has(pid) && mine.has(ppid)) {
        mine.add(pid)
        grew = true
      }
    }
  }
  return [...mine]
}

function cpuTicks(pids) {
  return pids.reduce((sum, pid) => sum + (procStat(pid)?.ticks ?? 0), 0)
}

function startAnimation(command, display) {
  const proc = spawn('sh', ['-c', `exec ${command}`], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  let exited = false
  proc.on('exit', () => { exited = true })
  return async () => {
    if (exited) return
    proc.kill('SIGTERM')
    for (let i = 0; i < 40 && !exited; i++) await sleep(50)
    if (!exited) proc.kill('SIGKILL')
  }
}

// Frames drawn and CPU used over one sample.
async function sample(driver, home, sessionId, length = SECONDS) {
  const pids = tarnelPids(home)
  const before = await viewStats(driver, sessionId)
  const t0 = performance.now()
  const c0 = cpuTicks(pids)
  await sleep(length * 1000)
  const c1 = cpuTicks(pids)
  const t1 = performance.now()
  const after = await viewStats(driver, sessionId)
  const seconds = (t1 - t0) / 1000
  const cpuSeconds = (c1 - c0) / CLK_TCK
  // Whole frames of the animation, told apart by its marker pixel; a frame
  // that reaches the view in several pieces counts once.
  const frames = after.probeFrames - before.probeFrames
  const draws = after.framesDrawn - before.framesDrawn
  return { fps: frames / seconds, drawsPerSecond: draws / seconds, cpuPercent: (100 * cpuSeconds) / seconds, cpuMsPerFrame: frames > 0 ? (1000 * cpuSeconds) / frames : NaN, frames, processes: pids.length }
}

// The desktop's size once it fills the tab's drawing area (a connection
// without a fixed size asks for that size, and follows it), the same for a
// second.
async function waitForFit(driver, sessionId, timeoutMs = 30000) {
  await waitForFrames(driver, sessionId, 1)
  const end = Date.now() + timeoutMs
  let last = null
  for (;;) {
    const v = await viewStats(driver, sessionId)
    const fills = Math.abs(v.width - v.box.width) <= 2 && Math.abs(v.height - v.box.height) <= 2
    if (fills && last && v.width === last.width && v.height === last.height) return v
    if (Date.now() > end) throw new Error(`the desktop does not fill the tab: ${JSON.stringify(v)}`)
    last = v
    await sleep(1000)
  }
}

const result = (name, value, unit, goal, peer = '-') => console.log(`RESULT\t${name}\t${value}\t${unit}\t${goal}\t${peer}`)

// ---- run ----

const rdp = await startRdpServer({ nla: true, pictures: 'any' }) // the server as it ships
const display = await startDisplay()
const home = tempHome()
let app
try {
  // WEBKIT_* variables reach the program, for trying the engine's switches.
  const webkitEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('WEBKIT_')))
  app = await launchApp({ bin: process.env.TARNEL_DEV_BIN, display: display.display, home: home.dir, env: webkitEnv })
  const { driver } = app
  await driver.manage().setTimeouts({ script: 120000 })
  await driver.wait(async () => (await driver.executeScript('return !!document.querySelector("#app").__vue_app__')), 15000)

  const connectionId = await createRdpConnection(driver, rdp)
  const sid = await openRdpTab(driver, connectionId)
  await waitForFrames(driver, sid, 1)
  await setFrameProbe(driver, sid, 4, 4) // inside x_animate.py's marker

  for (const [label, command, goal] of [
    ['small animated region', ANIMATE_REGION, '>= 30 frames/s'],
    [`full screen changing every frame (${rdp.width}x${rdp.height})`, ANIMATE_FULL, '>= 30 frames/s'],
  ]) {
    const stop = startAnimation(command, rdp.display)
    try {
      await sleep(2000) // let the pipeline fill
      const s = await sample(driver, home.dir, sid)
      result(`RDP view, ${label}: frames drawn`, s.fps.toFixed(1), 'frames/s', goal)
      result(`RDP view, ${label}: canvas updates drawn`, s.drawsPerSecond.toFixed(1), 'draws/s', '-')
      result(`RDP view, ${label}: CPU per frame`, s.cpuMsPerFrame.toFixed(2), 'ms', '<= 40 ms')
      result(`RDP view, ${label}: CPU`, s.cpuPercent.toFixed(1), '% core', '-')
    } finally {
      await stop()
    }
  }

  // The same motions from the project's own server, each in a tab of its
  // own (the shadow server's tab is hidden meanwhile).
  for (const pictures of process.env.TARNEL_BENCH_QUICK ? ['gfx'] : ['gfx', 'bitmaps']) {
    for (const [motion, label, goal] of [['small', 'small animated region', '>= 30 frames/s'], ['full', 'full screen changing every frame (1920x1080)', '>= 30 frames/s']]) {
      const own = await startOwnRdpServer(['--animate', motion, '--pictures', pictures])
      try {
        const ownId = await openRdpTab(driver, await addRdpConnection(driver, own))
        await waitForFrames(driver, ownId, 1)
        await setFrameProbe(driver, ownId, 4, 4)
        await sleep(process.env.TARNEL_BENCH_QUICK ? 1000 : 2000) // let the pipeline fill
        const s = await sample(driver, home.dir, ownId)
        const server = `own server, ${pictures === 'gfx' ? 'graphics pipeline' : 'bitmap updates'}`
        result(`RDP view, ${label} (${server}): frames drawn`, s.fps.toFixed(1), 'frames/s', goal)
        result(`RDP view, ${label} (${server}): CPU per frame`, s.cpuMsPerFrame.toFixed(2), 'ms', '<= 40 ms')
        result(`RDP view, ${label} (${server}): CPU`, s.cpuPercent.toFixed(1), '% core', '-')
      } finally {
        await own.stop()
      }
    }
  }

  // Full-screen motion on a desktop that follows the tab (the server takes
  // the display control channel's layouts), as a user sees a server that
  // can resize: drawn at its own size, not scaled down from 1920x1080.
  {
    const own = await startOwnRdpServer(['--animate', 'full', '--pictures', 'gfx', '--display-control'])
    try {
      const ownId = await openRdpTab(driver, await addRdpConnection(driver, own, '{}'))
      const fitted = await waitForFit(driver, ownId)
      await setFrameProbe(driver, ownId, 4, 4)
      await sleep(process.env.TARNEL_BENCH_QUICK ? 1000 : 2000) // let the pipeline fill
      const s = await sample(driver, home.dir, ownId)
      const label = `full screen changing every frame, desktop fitted to the tab (${fitted.width}x${fitted.height})`
      result(`RDP view, ${label}: frames drawn`, s.fps.toFixed(1), 'frames/s', '>= 30 frames/s')
      result(`RDP view, ${label}: CPU per frame`, s.cpuMsPerFrame.toFixed(2), 'ms', '<= 40 ms')
      result(`RDP view, ${label}: CPU`, s.cpuPercent.toFixed(1), '% core', '-')
    } finally {
      await own.stop()
    }
  }
  await setActiveSession(driver, sid)

  // A visible tab on a still desktop, then the same tab hidden.
  await sleep(1000)
  const stillBefore = await frameRequests(driver, sid)
  const still = await sample(driver, home.dir, sid)
  // Long polls that time out on a still desktop: also shows the counter works.
  const stillRequests = (await frameRequests(driver, sid)) - stillBefore
  result('RDP view, visible tab, still desktop (shadow server, resends its screen): CPU', still.cpuPercent.toFixed(2), '% core', '-')
  result('RDP view, visible tab, still desktop (shadow server): frame requests', stillRequests, 'requests', '-')

  // The same on a server that sends nothing while nothing changes (the
  // project's own, which draws nothing): what a still desktop costs the
  // program itself. The shadow server's tab is hidden meanwhile.
  const own = await startOwnRdpServer()
  try {
    const ownId = await openRdpTab(driver, await addRdpConnection(driver, own, '{}'))
    await waitForFrames(driver, ownId, 1)
    await sleep(2000) // the fit to the tab, and the hidden tab's last request
    const ownBefore = await frameRequests(driver, ownId)
    const quiet = await sample(driver, home.dir, ownId, process.env.TARNEL_BENCH_QUICK ? SECONDS : Math.max(SECONDS, 15))
    result('RDP view, visible tab, still desktop (a server that sends only changes): CPU', quiet.cpuPercent.toFixed(2), '% core', '< 1 % core')
    result('RDP view, visible tab, still desktop (a server that sends only changes): frame requests',
      (await frameRequests(driver, ownId)) - ownBefore, 'requests', '-')
  } finally {
    await own.stop()
  }
  await setActiveSession(driver, sid)
  await sleep(1000)

  await setActiveSession(driver, null)
  await sleep(1500) // the request that was out comes back
  const hiddenBefore = await frameRequests(driver, sid)
  // Longer: one clock tick is 10 ms of CPU, 0.17 % of a core over 6 s
  // (CI's quick run takes the short sample all the same).
  const hidden = await sample(driver, home.dir, sid, process.env.TARNEL_BENCH_QUICK ? SECONDS : Math.max(SECONDS, 15))
  const requests = (await frameRequests(driver, sid)) - hiddenBefore
  result('RDP view, hidden tab: CPU', hidden.cpuPercent.toFixed(2), '% core', '< 1 % core')
  result('RDP view, hidden tab: frame requests', requests, 'requests', '0')
} finally {
  await app?.stop()
  await display.stop()
  home.remove()
  await rdp.stop()
}
