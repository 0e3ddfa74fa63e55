// Fixtures for end-to-end tests and benchmarks: a free X display, a temporary
// HOME, and the real tarnel binary started through WebKitWebDriver and stopped
// cleanly. Everything binds to loopback and is torn down by stop().

import { spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { Builder, By, Key, until } from 'selenium-webdriver'

export { By, Key, until }

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.unref()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

async function waitFor(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    if (await check()) return
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

// A display of our own: the first number with no lock file. `screen` is
// Xvfb's WxHxD.
export async function startDisplay({ screen = '1600x1000x24' } = {}) {
  for (let n = 90 + (process.pid % 50); n < 400; n++) {
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', screen, '-nolisten', 'tcp'], { stdio: 'ignore' })
    let exited = false
    proc.on('exit', () => { exited = true })
    try {
      await waitFor(() => exited || fs.existsSync(`/tmp/.X11-unix/X${n}`), 'Xvfb', 10000)
    } catch (e) {
      proc.kill('SIGKILL')
      throw e
    }
    if (exited) continue // lost a race for this number
    return {
      display: `:${n}`,
      stop: async () => {
        if (!exited) {
          proc.kill('SIGTERM')
          await waitFor(() => exited, 'Xvfb to exit', 5000).catch(() => proc.kill('SIGKILL'))
        }
      },
    }
  }
  throw new Error('no free X display')
}

export function tempHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-e2e-'))
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) }
}

export const dataDir = (home) => path.join(home, '.local', 'share', 'tarnel')

// Starts tarnel (or tarnel-dev) under WebKitWebDriver on the given display.
// Returns { driver, call, stdout, stop }.
export async function launchApp({ bin = process.env.TARNEL_BIN, display, home, env = {} }) {
  if (!bin) throw new Error('TARNEL_BIN is not set')
  const port = await freePort()
  let output = ''
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    env: { PATH: process.env.PATH, DISPLAY: display, HOME: home, TARNEL_AUTOMATION: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  driverProc.stdout.on('data', (d) => { output += d })
  driverProc.stderr.on('data', (d) => { output += d })
  let driverExited = false
  driverProc.on('exit', () => { driverExited = true })
  await waitFor(async () => {
    if (driverExited) throw new Error(`WebKitWebDriver exited: ${output}`)
    try {
      return (await fetch(`http://127.0.0.1:${port}/status`)).ok
    } catch {
      return false
    }
  }, 'WebKitWebDriver')

  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'tarnel', 'webkitgtk:browserOptions': { binary: bin, args: [] } })
    .build()
  await driver.manage().setTimeouts({ script: 60000 })

  // Calls a bound operation through the page's real bridge; resolves with
  // { ok, value } or { ok: false, error } (the failure text as delivered).
  const call = async (name, ...args) =>
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const [name, args] = [arguments[0], arguments[1]];
       window.webkit.messageHandlers.tarnel
         .postMessage(JSON.stringify({ id: 'e2e' + Math.random().toString(36).slice(2, 18), name, args }))
         .then((r) => done({ ok: true, value: JSON.parse(r) }), (e) => done({ ok: false, error: String(e && e.message !== undefined ? e.message : e) }))`,
      name.startsWith('shell:') ? name : 'tarnel/' + name,
      args,
    )

  const stop = async () => {
    try {
      await driver.quit()
    } catch {
      // the program may already be gone
    }
    if (!driverExited) {
      driverProc.kill('SIGTERM')
      await waitFor(() => driverExited, 'WebKitWebDriver to exit', 5000).catch(() => driverProc.kill('SIGKILL'))
    }
  }
  return { driver, call, output: () => output, stop, driverPid: driverProc.pid }
}

// Saves a PNG of the window's page.
export async function screenshot(driver, file) {
  // Let the page paint what the DOM already holds.
  await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)))')
  // Drawn without compositing, the page answers a screenshot after its next
  // paint, and a still page paints nothing: a pixel nobody can see changes
  // for a moment so that one comes.
  await driver.executeScript(`const d = document.createElement('div')
    d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:rgba(0,0,0,0.01)'
    document.body.appendChild(d)
    let n = 0
    const t = setInterval(() => {
      d.style.background = n++ % 2 ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)'
      if (n > 40) { clearInterval(t); d.remove() }
    }, 25)`)
  fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'))
}

// Finding the page's elements by data-testid. The driver is asked for each
// time, so a test that restarts the program keeps using the same finders.
export function testIdFinders(currentDriver) {
  const byTestId = (id) => By.css(`[data-testid="${id}"]`)
  const find = (id) => currentDriver().wait(until.elementLocated(byTestId(id)), 15000)
  const findAll = (id) => currentDriver().findElements(byTestId(id))
  const gone = (id) => currentDriver().wait(async () => (await findAll(id)).length === 0, 10000, `${id} to go`)
  const textOf = async (id) => ((await (await find(id)).getAttribute('textContent')) ?? '').replace(/\s+/g, ' ').trim()
  return { byTestId, find, findAll, gone, textOf }
}

// Waits until check() gives something truthy and returns it; fails naming what
// it waited for.
export async function eventually(check, what = 'a condition', timeoutMs = 15000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await check()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// What the window shows of its tabs and terminals, each read in one script
// (the strip can redraw between two driver commands).
export function windowReaders(currentDriver) {
  const tabNames = () =>
    currentDriver().executeScript('return [...document.querySelectorAll(\'[data-testid="tab-name"]\')].map((e) => e.textContent.trim())')
  const activeSessionId = () =>
    currentDriver().executeScript(
      'const t = document.querySelector(\'[data-testid="tab"][data-active="true"]\'); return t ? t.dataset.sessionId : null')
  // The session's terminal buffer through xterm's own API; '' before it exists.
  const terminalText = (sessionId) =>
    currentDriver().executeScript(`const t = window.__tarnelTerminals && window.__tarnelTerminals.get(arguments[0])
      if (!t) return ''
      const b = t.buffer.active, out = []
      for (let y = 0; y < b.length; y++) out.push(b.getLine(y).translateToString(true))
      return out.join('\\n')`, sessionId)
  return { tabNames, activeSessionId, terminalText }
}
