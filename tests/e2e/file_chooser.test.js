// The system's file chooser as it really opens: shell:ChooseFiles with no
// preset answer shows GTK's dialog as a window of its own on the display.
// The test finds it by its title, saves a picture of the whole display to
// TARNEL_E2E_ARTIFACTS when set, closes it with Escape and checks that the
// call answers [] (nothing chosen).

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { By, eventually, launchApp, startDisplay, tempHome, until } from './harness.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const TITLE = 'Download report.txt'

describe('the system file chooser', () => {
  let display, home, app
  // xdotool and import on the test's own display.
  const onDisplay = (cmd, args) => execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display.display } })
  // The ids of visible windows with the title, [] when there are none
  // (xdotool exits 1 when it finds nothing).
  const windowsNamed = (name) => {
    try {
      return onDisplay('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`]).toString().trim().split('\n').filter(Boolean)
    } catch {
      return []
    }
  }

  before(async () => {
    display = await startDisplay()
    home = tempHome()
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    await app.driver.wait(until.elementLocated(By.css('[data-testid="unlock-password"]')), 15000)
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
  })

  it('opens the save dialog as its own window, and Escape answers nothing chosen', async () => {
    assert.deepEqual(windowsNamed(TITLE), [], 'no dialog before the call')
    // The call answers only once the dialog is gone, so it is awaited last.
    const answered = app.call('shell:ChooseFiles', { mode: 'save', title: TITLE, suggestedName: 'report.txt' })
    answered.catch(() => {}) // looked at below; a failure before then must not go unhandled
    const [dialog] = await eventually(async () => {
      const ids = windowsNamed(TITLE)
      return ids.length ? ids : null
    }, 'the file chooser window')
    if (artifacts) {
      // Only for the picture: let the dialog draw its listing first.
      await new Promise((r) => setTimeout(r, 1500))
      onDisplay('import', ['-window', 'root', path.join(artifacts, 'file-chooser-save.png')])
    }
    // Sent to a window (key --window) the key is a synthetic event, which the
    // dialog ignores; with no window manager on the display, the dialog is
    // given the focus and the key is typed as from the keyboard.
    onDisplay('xdotool', ['windowfocus', '--sync', dialog])
    onDisplay('xdotool', ['key', 'Escape'])
    const r = await answered
    assert.ok(r.ok, `shell:ChooseFiles failed: ${r.error}`)
    assert.deepEqual(r.value, [])
    await eventually(async () => windowsNamed(TITLE).length === 0, 'the dialog to close', 5000)
  })
})
