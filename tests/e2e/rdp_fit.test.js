// The remote desktop follows the tab, in the real window, against the
// project's own RDP server with the display control channel: the desktop is
// asked for at the size of the area it is drawn in, and again when that
// area changes (the sidebar hidden and shown).

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { eventually, launchApp, screenshot, startDisplay, tempHome } from './harness.js'
import { startOwnRdpServer } from './rdp_own_server.js'
import { createRdpConnection, openRdpTab, viewStats, waitForFrames } from './rdp_session.js'

describe('a remote desktop that follows the tab', () => {
  let rdp, display, home, app, sid

  before(async () => {
    rdp = await startOwnRdpServer(['--display-control'])
    display = await startDisplay()
    home = tempHome()
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    await app.driver.wait(async () => app.driver.executeScript('return !!document.querySelector("#app").__vue_app__'), 15000)
    sid = await openRdpTab(app.driver, await createRdpConnection(app.driver, rdp, 'e2e-master-password', '{}'))
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
    await rdp?.stop()
  })

  // The area the desktop is drawn in, as the view measures it.
  const area = () => app.driver.executeScript(`const a = document.querySelector('[data-testid="rdp-area"]');
    return { width: a.clientWidth, height: a.clientHeight }`)
  // The desktop the server sends once it fits that area.
  async function fitsArea() {
    const a = await area()
    const [width, height] = [a.width & ~1, a.height]
    await eventually(async () => {
      const v = await viewStats(app.driver, sid)
      return v && v.width === width && v.height === height
    }, `a desktop of ${width} x ${height}, the size of its area`)
    return a
  }

  it('asks for a desktop of its area, and again when the area changes', async () => {
    await waitForFrames(app.driver, sid, 1)
    const first = await fitsArea()
    const toggleSidebar = () => app.driver.executeScript(`document.dispatchEvent(new KeyboardEvent('keydown',
      { key: 'b', code: 'KeyB', ctrlKey: true, bubbles: true, cancelable: true }))`)
    await toggleSidebar()
    const wider = await fitsArea()
    assert.ok(wider.width > first.width, `hiding the sidebar widens the area (${first.width} -> ${wider.width})`)
    if (process.env.TARNEL_E2E_ARTIFACTS) await screenshot(app.driver, path.join(process.env.TARNEL_E2E_ARTIFACTS, 'rdp-fit-wide.png'))
    await toggleSidebar()
    assert.equal((await fitsArea()).width, first.width)
  })
})
