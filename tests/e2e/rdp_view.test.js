// The remote desktop view in the real window against FreeRDP's shadow server:
// the desktop reaches the canvas, the pointer lands on the exact remote pixel,
// buttons and keys arrive, a hidden tab stops asking for frames, and a server
// that goes away is shown as such.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { Key, Origin } from 'selenium-webdriver'
import { By, launchApp, screenshot, startDisplay, tempHome, until } from './harness.js'
import { startRdpServer } from './rdp_server.js'
import {
  createRdpConnection, frameRequests, openRdpTab, setActiveSession, viewStats, waitForFrames,
} from './rdp_session.js'

const here = path.dirname(fileURLToPath(import.meta.url))
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// The server display's pointer, button mask and held key codes.
const xState = (display) => JSON.parse(execFileSync('python3', [path.join(here, 'x_display.py'), display, 'state']).toString())

async function eventually(check, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await check()
    if (v || Date.now() > end) return v
    await sleep(100)
  }
}

describe('the remote desktop view against a real RDP server', () => {
  let rdp, display, home, app, sid, missing
  const X_SHIFT_L = 50 // Shift_L in Xvfb's default keymap

  before(async () => {
    rdp = await startRdpServer({ nla: true })
    execFileSync('python3', [path.join(here, 'x_display.py'), rdp.display, 'fill', '336699'])
    display = await startDisplay()
    home = tempHome()
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    await app.driver.wait(async () => app.driver.executeScript('return !!document.querySelector("#app").__vue_app__'), 15000)
    const connectionId = await createRdpConnection(app.driver, rdp)
    try {
      sid = await openRdpTab(app.driver, connectionId)
    } catch (err) {
      // Without the page's session store or the back end's RDP service
      // (a branch not merged yet) there is no tab to open.
      if (!/main layout is not merged|unknown method/.test(err.message)) throw err
      missing = err.message
    }
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
    await rdp?.stop()
  })

  it('draws the remote desktop on the canvas at its size', async (t) => {
    if (missing) return t.skip(missing)
    const v = await waitForFrames(app.driver, sid, 1)
    assert.deepEqual([v.width, v.height], [1920, 1080])
    const pixel = await eventually(async () => {
      const p = await app.driver.executeScript(`const c = window.__tarnelRdpViews.get(arguments[0]).canvas;
        return Array.from(c.getContext('2d').getImageData(960, 540, 1, 1).data)`, sid)
      return Math.abs(p[0] - 0x33) <= 8 && Math.abs(p[1] - 0x66) <= 8 && Math.abs(p[2] - 0x99) <= 8 ? p : null
    })
    assert.ok(pixel, 'the canvas shows the server’s #336699 background')
    if (process.env.TARNEL_E2E_ARTIFACTS) await screenshot(app.driver, path.join(process.env.TARNEL_E2E_ARTIFACTS, 'rdp-desktop.png'))
  })

  it('serves frames as bytes only to a request with the page’s key, and the page takes that way', async (t) => {
    if (missing) return t.skip(missing)
    const key = await app.call('internal/app.TarnelApp.RDPFrameKey')
    assert.ok(key.ok && typeof key.value === 'string' && key.value.length >= 32, 'a per-start key')
    const answers = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const [sid, key] = [arguments[0], arguments[1]];
      const ask = (session, headers) => fetch('/rdp/frames?session=' + encodeURIComponent(session) + '&since=0&wait=0', { headers, cache: 'no-store' })
        .then(async (r) => { const b = new Uint8Array(await r.arrayBuffer()); return { status: r.status, magic: String.fromCharCode(...b.slice(0, 4)), size: b.length } })
      Promise.all([
        ask(sid, {}),
        ask(sid, { 'X-Tarnel-Key': 'f'.repeat(key.length) }),
        ask('no-such-session', { 'X-Tarnel-Key': key }),
        ask(sid, { 'X-Tarnel-Key': key }),
      ]).then(done, (e) => done(String(e)))`, sid, key.value)
    const [noKey, wrongKey, unknownSession, page] = answers
    assert.deepEqual([noKey.status, noKey.size], [403, 0])
    assert.deepEqual([wrongKey.status, wrongKey.size], [403, 0])
    assert.deepEqual([unknownSession.status, unknownSession.size], [404, 0])
    assert.equal(page.status, 200)
    assert.equal(page.magic, 'TRF1')
    assert.ok(page.size > 24, 'the whole desktop')
    // The view got its pictures through the endpoint, not the bridge.
    assert.doesNotMatch(app.output(), /Binary frames unavailable/)
  })

  it('puts the pointer on the exact remote pixel under it', async (t) => {
    if (missing) return t.skip(missing)
    const { box } = await viewStats(app.driver, sid)
    for (const [fx, fy] of [[0.5, 0.5], [0.1, 0.9], [0.77, 0.13], [0.999, 0.999]]) {
      const px = Math.floor(box.left + fx * box.width)
      const py = Math.floor(box.top + fy * box.height)
      const want = {
        x: Math.min(1919, Math.floor(((px - box.left) * 1920) / box.width)),
        y: Math.min(1079, Math.floor(((py - box.top) * 1080) / box.height)),
      }
      await app.driver.actions().move({ origin: Origin.VIEWPORT, x: px, y: py }).perform()
      const got = await eventually(() => {
        const s = xState(rdp.display)
        return s.x === want.x && s.y === want.y ? s : null
      })
      assert.ok(got, `pointer at (${px}, ${py}) should reach ${JSON.stringify(want)}, server has ${JSON.stringify(xState(rdp.display))}`)
    }
  })

  it('presses and releases the primary button on the server', async (t) => {
    if (missing) return t.skip(missing)
    await app.driver.actions().press().perform()
    assert.ok(await eventually(() => xState(rdp.display).buttons === 1), 'button 1 held on the server')
    await app.driver.actions().release().perform()
    assert.ok(await eventually(() => xState(rdp.display).buttons === 0), 'button 1 released on the server')
  })

  it('takes the keyboard on a click; the program keeps its shortcuts unless system keys are captured', async (t) => {
    if (missing) return t.skip(missing)
    const X_CONTROL_L = 37, X_K = 45
    const held = () => xState(rdp.display).keys
    const palettes = () => app.driver.findElements(By.css('[data-testid="palette"]'))
    const canvas = await app.driver.findElement(By.css('[data-testid="rdp-canvas"]'))
    await canvas.click()
    await app.driver.actions().keyDown(Key.SHIFT).perform()
    assert.ok(await eventually(() => held().includes(X_SHIFT_L)), 'Shift held on the server after a click')
    await app.driver.actions().keyUp(Key.SHIFT).perform()
    assert.ok(await eventually(() => !held().includes(X_SHIFT_L)), 'Shift released on the server')

    // Ctrl+Shift+K is the program's palette while system keys stay local.
    const toggle = await app.driver.findElement(By.css('[data-testid="rdp-keyboard"]'))
    assert.equal(await toggle.getText(), 'System keys: local')
    await app.driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).keyDown('k').perform()
    assert.ok(await eventually(async () => (await palettes()).length === 1), 'the palette opened')
    assert.equal(held().includes(X_K), false)
    await app.driver.actions().keyUp('k').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform()
    await app.driver.actions().sendKeys(Key.ESCAPE).perform()
    assert.ok(await eventually(async () => (await palettes()).length === 0), 'the palette closed')

    await toggle.click()
    assert.equal(await toggle.getText(), 'System keys: remote')
    await app.driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).keyDown('k').perform()
    assert.ok(await eventually(() => held().includes(X_K) && held().includes(X_CONTROL_L)), 'Ctrl+Shift+K held on the server')
    assert.equal((await palettes()).length, 0)
    if (process.env.TARNEL_E2E_ARTIFACTS) await screenshot(app.driver, path.join(process.env.TARNEL_E2E_ARTIFACTS, 'rdp-system-keys.png'))
    await app.driver.actions().keyUp('k').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform()
    assert.ok(await eventually(() => !held().includes(X_K)), 'K released on the server')
    await toggle.click()
  })

  it('stops asking for frames while hidden and goes on from its last seq when shown', async (t) => {
    if (missing) return t.skip(missing)
    await setActiveSession(app.driver, null)
    await sleep(1500) // the request that was out comes back
    const before = await viewStats(app.driver, sid)
    await sleep(3000)
    const after = await viewStats(app.driver, sid)
    assert.equal(after.requests, before.requests)
    assert.equal(after.lastSeq, before.lastSeq)

    await setActiveSession(app.driver, sid)
    assert.ok(await eventually(async () => (await frameRequests(app.driver, sid)) > before.requests), 'asks again when shown')
  })

  it('shows that the session closed when the server goes away', async (t) => {
    if (missing) return t.skip(missing)
    await rdp.stop()
    const overlay = await app.driver.wait(until.elementLocated(By.css('[data-testid="rdp-closed"]')), 30000)
    assert.match(await overlay.getText(), /Remote desktop session closed/)
  })
})
