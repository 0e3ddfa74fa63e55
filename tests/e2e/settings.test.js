// The Settings dialog and pasting in the real window, against a real sshd on
// loopback: the settings it shows and writes, the known-hosts list after a
// first connect (find a key, delete it), and what a paste delivers to the
// shell. Screenshots go to TARNEL_E2E_ARTIFACTS when set.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { launchApp, screenshot as saveScreenshot, startDisplay, tempHome, testIdFinders } from './harness.js'
import { sshdAvailable, startSshd } from './sshd.js'
import { inPage, openSSHConnection } from './terminal_page.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS

describe('settings and paste in the window', { skip: !sshdAvailable() && 'needs root and /usr/sbin/sshd' }, () => {
  let sshd, display, home, app, driver, connection, sessionId
  const shot = async (name) => artifacts && saveScreenshot(driver, path.join(artifacts, `settings-${name}.png`))
  const { find, findAll, gone, textOf } = testIdFinders(() => driver)
  const page = (body, ...args) => inPage(driver, body, ...args)
  const mustCall = async (name, ...args) => {
    const r = await app.call(name, ...args)
    assert.ok(r.ok, `${name}: ${r.error}`)
    return r.value
  }
  const setting = (key) => mustCall('internal/settings.SettingsService.Get', key)
  const knownHosts = () =>
    driver.executeScript(`return [...document.querySelectorAll('[data-testid="known-host"]')].map((row) => ({
      host: row.dataset.host, port: Number(row.dataset.port), type: row.dataset.keyType,
      shownType: row.querySelector('[data-testid="known-host-type"]').textContent.trim(),
      fingerprint: row.querySelector('[data-testid="known-host-fingerprint"]').textContent.trim() }))`)

  async function answerDialog(expected, accept) {
    const message = await find('app-dialog-message')
    await driver.wait(async () => expected.test((await message.getText()).trim()), 10000).catch(() => {})
    assert.match((await message.getText()).trim(), expected)
    await (await find(accept ? 'app-dialog-ok' : 'app-dialog-cancel')).click()
    await gone('app-dialog')
  }

  async function openSettings(section) {
    if ((await findAll('settings-dialog')).length === 0) await (await find('settings-button')).click()
    await find('settings-dialog')
    await (await find(`settings-nav-${section}`)).click()
    await find(`settings-section-${section}`)
  }

  async function search(text) {
    const field = await find('known-hosts-search')
    await field.clear()
    if (text) await field.sendKeys(text)
  }

  // The session's terminal: its lines, and a paste as the browser delivers one.
  const lines = () => page(`const b = window.__tarnelTerminals.get(arguments[0]).buffer.active, out = []
    for (let y = 0; y < b.length; y++) out.push(b.getLine(y).translateToString(true))
    return out`, sessionId)
  const bracketed = () => page('return window.__tarnelTerminals.get(arguments[0]).modes.bracketedPasteMode', sessionId)
  const paste = (text) => page(`const t = window.__tarnelTerminals.get(arguments[0])
    const data = new DataTransfer()
    data.setData('text/plain', arguments[1])
    t.textarea.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))`, sessionId, text)
  const type = (text) => page('window.__tarnelTerminals.get(arguments[0]).input(arguments[1])', sessionId, text)
  async function waitForLine(match, what) {
    const end = Date.now() + 20000
    for (;;) {
      const all = await lines()
      if (all.some((l) => match(l))) return all
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}; the terminal holds:\n${all.join('\n')}`)
      await new Promise((r) => setTimeout(r, 100))
    }
  }

  before(async () => {
    sshd = await startSshd()
    display = await startDisplay()
    home = tempHome()
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    driver = app.driver
    await driver.manage().setTimeouts({ script: 120000 })
    connection = await openSSHConnection(app, sshd, 'e2e master password 1')
    await find('main-layout')
    // The layout looked for connections before the test stored one.
    if ((await findAll('first-run-offer')).length) {
      await (await find('first-run-skip')).click()
      await gone('first-run-offer')
    }
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
    await sshd?.stop()
  })

  it('shows the stored settings and writes what is changed', async () => {
    // Known hosts are learnt without a question for the rest of the test.
    await mustCall('internal/settings.SettingsService.Set', 'ssh_host_key_policy', 'accept-new')
    await openSettings('security')
    const accept = await find('host-key-policy-accept-new')
    await driver.wait(async () => (await accept.getAttribute('aria-checked')) === 'true', 10000)
    assert.equal(await (await find('host-key-policy-ask')).getAttribute('aria-checked'), 'false')
    await shot('01-security')

    await openSettings('terminal')
    const confirmPaste = await find('setting-confirm-multiline-paste')
    assert.equal(await confirmPaste.getAttribute('aria-checked'), 'true')
    assert.equal(await (await find('setting-shell-integration')).getAttribute('aria-checked'), 'true')
    await confirmPaste.click()
    await driver.wait(async () => (await setting('confirm_multiline_paste')) === 'false', 10000)
    assert.equal(await confirmPaste.getAttribute('aria-checked'), 'false')
    await shot('02-terminal')
    await confirmPaste.click()
    await driver.wait(async () => (await setting('confirm_multiline_paste')) === 'true', 10000)

    await (await find('settings-done')).click()
    await gone('settings-dialog')
  })

  it('lists the key of a host after the first connect, finds it and deletes it', async () => {
    sessionId = await page('return window.__bench.open(arguments[0], true)', connection.id)
    // The server's own idea of its key.
    const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(sshd.dir, 'host_ed25519.pub')])
      .toString().split(' ')[1]

    await openSettings('known-hosts')
    await find('known-host')
    assert.deepEqual(await knownHosts(), [
      { host: '127.0.0.1', port: sshd.port, type: 'ssh-ed25519', shownType: 'ssh-ed25519', fingerprint },
    ])
    await shot('03-known-hosts')

    await search('ED25519')
    assert.equal((await knownHosts()).length, 1)
    await search(fingerprint.slice(7, 17).toLowerCase())
    assert.equal((await knownHosts()).length, 1)
    await search('no-such-host')
    assert.equal(await textOf('known-hosts-empty'), 'No stored key matches "no-such-host".')
    assert.equal((await knownHosts()).length, 0)
    await search(String(sshd.port))

    // Cancel keeps it; Delete forgets it.
    await (await find('known-host-delete')).click()
    await shot('04-delete-question')
    const question = new RegExp(`^Delete the stored ssh-ed25519 key of 127\\.0\\.0\\.1:${sshd.port}\\? `)
    await answerDialog(question, false)
    assert.equal((await knownHosts()).length, 1)
    await (await find('known-host-delete')).click()
    await answerDialog(question, true)
    await search('')
    assert.equal(await textOf('known-hosts-empty'),
      "No host keys are stored yet. Tarnel remembers a host's key the first time you connect to it.")
    assert.deepEqual(await mustCall('internal/app.TarnelApp.ListHostKeys'), [])
    await shot('05-known-hosts-empty')
    await (await find('settings-dialog-close')).click()
    await gone('settings-dialog')
  })

  it('asks before several lines reach a program that reads them raw, and strips control characters', async () => {
    // cat reads the lines as they come; bash switches bracketed paste off for it.
    await type('cat -v\r')
    await driver.wait(async () => (await bracketed()) === false, 10000)
    await paste('A\x1b[31mB\x07C\nD\n')
    await shot('06-paste-question')
    await answerDialog(/^Paste 2 lines into the terminal\? /, true)
    const shown = await waitForLine((l) => l === 'D', 'the pasted lines')
    await type('\x04')
    // cat -v would print ESC as ^[ and BEL as ^G (and so would the echo, when
    // the lines came after bash gave the terminal back to line mode).
    assert.ok(shown.includes('A[31mBC'), shown.join('\n'))
    assert.ok(!shown.some((l) => l.includes('^[') || l.includes('^G')), shown.join('\n'))
  })

  it('pastes into a shell with bracketed paste without asking, and a copied end marker cannot end it early', async () => {
    await driver.wait(async () => (await bracketed()) === true, 10000)
    // Held in the line editor until Enter; with the ESC let through, the
    // newline would have run a half-quoted line. A question would hold the
    // paste back, so the output also says none was asked.
    await paste('echo "P1\x1b[201~P2"\n')
    await type('\r')
    await waitForLine((l) => l === 'P1[201~P2', 'the echoed text')
    assert.equal((await findAll('app-dialog')).length, 0)
  })
})
