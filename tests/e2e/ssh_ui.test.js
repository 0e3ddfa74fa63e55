// A new user's first SSH work in the real window, against a real sshd on
// loopback: create the vault, add a group and a connection with a new
// password credential, open terminals, quick connect, close tabs, lock and
// unlock. Screenshots of every step go to TARNEL_E2E_ARTIFACTS when set.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { By, eventually, Key, launchApp, screenshot as saveScreenshot, startDisplay, tempHome, until, windowReaders } from './harness.js'
import { SSHD_PASSWORD as SSH_PASSWORD, SSHD_USER as SSH_USER, serverFolder, sshdAvailable, startSshd } from './sshd.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const here = path.dirname(fileURLToPath(import.meta.url))
const MASTER = 'correct horse battery'

describe('SSH work in the window', { skip: !sshdAvailable() && 'needs root for sshd' }, () => {
  let display, home, app, sshd, driver
  const shot = async (name) => artifacts && saveScreenshot(driver, path.join(artifacts, `ssh-${name}.png`))
  const { terminalText, activeSessionId, tabNames } = windowReaders(() => driver)
  const byTestId = (id) => By.css(`[data-testid="${id}"]`)
  const find = (id) => driver.wait(until.elementLocated(byTestId(id)), 15000)
  const findAll = (id) => driver.findElements(byTestId(id))
  // textContent, not getText: the driver reads truncated (ellipsis) text as empty.
  const contentOf = async (el) => ((await el.getAttribute('textContent')) ?? '').replace(/\s+/g, ' ').trim()
  const textOf = async (id) => contentOf(await find(id))
  // A tab shows up while its connect runs; its session is there once it is live.
  const liveTabs = () => driver.executeScript('return document.querySelectorAll(\'[data-testid="tab"][data-state="live"]\').length')

  // The program's own dialogs, answered as a person would: read the
  // question, type the answer, press OK (or Cancel for null).
  const dialogText = async () => {
    const dialog = await driver.wait(until.elementLocated(byTestId('app-dialog-message')), 15000)
    return (await dialog.getText()).trim()
  }
  async function answerPrompt(expected, answer) {
    // The dialog before may still be on its way out.
    await driver.wait(async () => (await dialogText()) === expected, 5000).catch(() => {})
    assert.equal(await dialogText(), expected)
    if (answer === null) return (await find('app-dialog-cancel')).click()
    if (answer !== undefined) {
      const input = await find('app-dialog-input')
      await input.clear()
      await input.sendKeys(answer)
    }
    await (await find('app-dialog-ok')).click()
  }

  async function typeInTerminal(text) {
    const id = await activeSessionId()
    const input = await driver.findElement(By.css(`.terminal-container[data-session-id="${id}"] textarea.xterm-helper-textarea`))
    await input.sendKeys(text)
    return id
  }

  before(async () => {
    sshd = await startSshd()
    display = await startDisplay()
    home = tempHome()
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    driver = app.driver
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    await sshd?.stop()
    home?.remove()
  })

  it('creates the vault only with a long enough, confirmed password', async () => {
    const password = await find('unlock-password')
    const confirm = await find('unlock-confirm')
    await shot('01-create-vault')
    await password.sendKeys('short12')
    await confirm.sendKeys('short12', Key.ENTER)
    assert.equal(await textOf('unlock-error'), 'Password must be at least 8 characters')
    await password.clear()
    await password.sendKeys(MASTER)
    await confirm.clear()
    await confirm.sendKeys(MASTER + 'x')
    await (await find('unlock-submit')).click()
    assert.equal(await textOf('unlock-error'), 'Passwords do not match')
    await shot('02-mismatch')
    await confirm.sendKeys(Key.BACK_SPACE, Key.ENTER)
    await find('main-layout')
    // No connections yet: the import offer shows once; skip it.
    const offer = await find('first-run-offer')
    await shot('03-first-run-offer')
    await offer.findElement(By.xpath(".//button[normalize-space()='Skip']")).click()
    await driver.wait(async () => (await findAll('first-run-offer')).length === 0, 5000)
  })

  it('adds a group and a connection with a new password credential', async () => {
    await (await find('tree-new-group')).click()
    await answerPrompt('New group name:', 'Servers')
    const group = await find('tree-group')
    assert.match(await contentOf(group), /Servers/)

    await (await find('tree-new-host')).click()
    const dialog = await find('connection-dialog')
    await shot('04-new-connection')
    await dialog.findElement(By.css('input[placeholder="My Server"]')).sendKeys('web1')
    await dialog.findElement(By.css('input[placeholder="192.168.1.1"]')).sendKeys('127.0.0.1')
    const port = await dialog.findElement(By.css('input[type="number"]'))
    await port.clear()
    await port.sendKeys(String(sshd.port))
    await dialog.findElement(By.xpath(".//select[option[normalize-space()='No Group']]/option[normalize-space()='Servers']")).click()
    await dialog.findElement(By.css('input[placeholder="Prod, Linux, Web"]')).sendKeys('web, linux')

    await (await find('add-credential-toggle')).click()
    await (await find('credential-name')).sendKeys('test login')
    await (await find('credential-username')).sendKeys(SSH_USER)
    await (await find('credential-password')).sendKeys(SSH_PASSWORD)
    await shot('05-new-credential')
    await (await find('credential-save')).click()
    // The new credential is chosen at once.
    await driver.wait(async () => {
      const select = await find('credential-select')
      const chosen = await select.findElements(By.css('option:checked'))
      return chosen.length === 1 && (await contentOf(chosen[0])).startsWith('test login (Password')
    }, 10000)
    await (await find('dialog-save')).click()
    await driver.wait(async () => (await findAll('connection-dialog')).length === 0, 10000)

    // A group made after the tree was built starts collapsed.
    if ((await findAll('tree-connection')).length === 0) await (await find('tree-group')).click()
    const row = await find('tree-connection')
    assert.match(await contentOf(row), /web1/)
    await shot('06-tree')
  })

  it('asks before trusting the server the first time, showing its key', async () => {
    const row = await find('tree-connection')
    await driver.actions().doubleClick(row).perform()
    await driver.wait(until.elementLocated(byTestId('app-dialog-title')), 15000)
    assert.equal(await textOf('app-dialog-title'), 'Unknown host key')
    assert.match(await dialogText(), new RegExp(`^Tarnel has not connected to 127\\.0\\.0\\.1:${sshd.port} before\\.`))
    // The fingerprint shown is the server's own, as ssh-keygen prints it.
    const printed = execFileSync('ssh-keygen', ['-lf', path.join(sshd.dir, 'host_ed25519.pub')], { encoding: 'utf8' })
    const details = await textOf('app-dialog-details')
    assert.ok(details.includes(printed.split(' ')[1]), `${details} lacks ${printed}`)
    assert.match(details, /Key type ?ssh-ed25519/)
    assert.equal(await textOf('app-dialog-ok'), 'Connect and remember')
    await shot('06b-first-use')
    // Cancel: no tab, and the question comes again next time.
    await (await find('app-dialog-cancel')).click()
    await driver.wait(until.elementLocated(byTestId('app-dialog-message')), 15000)
    assert.match(await dialogText(), /You did not trust the host key/)
    await (await find('app-dialog-ok')).click()
    assert.deepEqual(await tabNames(), [])
    await driver.actions().doubleClick(await find('tree-connection')).perform()
    await driver.wait(async () => (await findAll('app-dialog-title')).length === 1, 15000)
    await (await find('app-dialog-ok')).click()
  })

  it('opens a terminal on double-click and runs a command', async () => {
    await eventually(async () => (await liveTabs()) === 1, 'the first tab')
    assert.deepEqual(await tabNames(), ['web1'])
    const id = await activeSessionId()
    await eventually(async () => /\$ ?$/m.test((await terminalText(id)) ?? ''), 'the shell prompt')
    await typeInTerminal('echo $((6*7))\n')
    await eventually(async () => ((await terminalText(id)) ?? '').split('\n').some((l) => l.trim() === '42'), '42 in the terminal')
      .catch(async (err) => { throw new Error(`${err.message}; the terminal holds:\n${await terminalText(id)}`) })
    assert.match(await textOf('status-bar'), /SSH/)
    await shot('07-terminal')
  })

  it('opens a second tab of the same connection', async () => {
    await driver.actions().doubleClick(await find('tree-connection')).perform()
    await eventually(async () => (await liveTabs()) === 2, 'the second tab')
    assert.deepEqual(await tabNames(), ['web1', 'web1 (2)'])
    assert.equal(await textOf('session-count'), '2 sessions')
  })

  it('quick connects with user@host:port, asks for the password masked and saves it when asked to', async () => {
    const field = await find('quick-connect')
    await field.sendKeys(`${SSH_USER}@127.0.0.1:${sshd.port}`, Key.ENTER)
    await driver.wait(async () => (await findAll('app-dialog-field-1')).length === 1, 15000)
    assert.equal(await textOf('app-dialog-title'), 'Log in to 127.0.0.1')
    assert.equal(await (await find('app-dialog-field-0')).getAttribute('value'), SSH_USER)
    const password = await find('app-dialog-field-1')
    assert.equal(await password.getAttribute('type'), 'password')
    await password.sendKeys(SSH_PASSWORD)
    await (await find('app-dialog-checkbox')).click()
    await shot('07b-password-dialog')
    await (await find('app-dialog-ok')).click()
    await eventually(async () => (await liveTabs()) === 3, 'the quick-connect tab')
    // Kept in the vault as a credential of its own, and the connection uses it.
    const saved = await eventually(async () => {
      const r = await app.call('internal/app.TarnelApp.ListCredentials')
      return r.ok && r.value.find((c) => c.name === `${SSH_USER}@127.0.0.1`)
    }, 'the saved credential')
    const connections = await app.call('internal/connections.ConnectionService.ListConnections')
    assert.ok(connections.value.some((c) => c.port === sshd.port && c.credentialId === saved.id), JSON.stringify(connections.value))
    assert.equal((await tabNames())[2], `${SSH_USER}@127.0.0.1`)
    const id = await activeSessionId()
    await eventually(async () => /\$ ?$/m.test((await terminalText(id)) ?? ''), 'the quick-connect prompt')
    await eventually(async () => (await field.getAttribute('value')) === '', 'the field to empty')
    await shot('08-three-tabs')
  })

  it('closes a tab and keeps the others', async () => {
    // The strip may redraw between finding a tab and clicking it: try again.
    const second = await driver.executeScript('return document.querySelectorAll(\'[data-testid="tab"]\')[1].dataset.sessionId')
    await eventually(async () => {
      try {
        const tab = await driver.findElement(By.css(`[data-testid="tab"][data-session-id="${second}"]`))
        await driver.actions().move({ origin: tab }).perform()
        await tab.findElement(byTestId('tab-close')).click()
        return true
      } catch (err) {
        if (err.name === 'StaleElementReferenceError') return false
        throw err
      }
    }, 'the close mark')
    // Its session still runs, so the window asks first.
    assert.equal(await dialogText(), 'Close "web1 (2)"? Its session is still connected and will end.')
    await (await find('app-dialog-ok')).click()
    await eventually(async () => (await tabNames()).length === 2, 'the tab to close')
    assert.deepEqual(await tabNames(), ['web1', `${SSH_USER}@127.0.0.1`])
    const sessions = await app.call('internal/app.TarnelApp.LoadWorkspace')
    assert.ok(sessions.ok)
  })

  it('locks, refuses a wrong password, unlocks and finds the tabs again with all they printed meanwhile', async () => {
    const before = await tabNames()
    await (await findAll('tab'))[0].click()
    const first = await activeSessionId()
    await eventually(async () => ((await terminalText(first)) ?? '').split('\n').some((l) => l.trim() === '42'), 'earlier output')
    // Prints one line, then the rest once the lock screen is up (the test
    // leaves "go" on the server), and leaves "done" when it has.
    const marks = serverFolder('tarnel-e2e-lock-')
    const [go, done] = [path.join(marks, 'go'), path.join(marks, 'done')]
    await typeInTerminal(`i=1; echo tick-$i; until [ -e ${go} ]; do sleep 0.1; done; ` +
      `for i in $(seq 2 30); do echo tick-$i; done; touch ${done}\n`)
    await eventually(async () => ((await terminalText(first)) ?? '').includes('tick-1'), 'the loop started')
    await (await find('lock-button')).click()
    const password = await find('unlock-password')
    assert.equal((await findAll('unlock-confirm')).length, 0)
    // The back end really forgot the key.
    const listed = await app.call('internal/app.TarnelApp.ListCredentials')
    assert.equal(listed.ok, false)
    assert.match(listed.error, /vault is locked/)
    await shot('09-locked')
    await password.sendKeys('not the password', Key.ENTER)
    await eventually(async () => (await findAll('unlock-error')).length === 1, 'the error box')
    assert.equal(await textOf('unlock-error'), 'Incorrect master password.')
    await shot('10-wrong-password')
    fs.writeFileSync(go, '')
    await eventually(async () => fs.existsSync(done), 'the loop to end behind the lock screen')
    fs.rmSync(marks, { recursive: true, force: true })
    await password.clear()
    await password.sendKeys(MASTER, Key.ENTER)
    await eventually(async () => (await findAll('unlock-password')).length === 0, 'the lock screen to go')
    assert.deepEqual(await tabNames(), before)
    assert.equal(await activeSessionId(), first)
    // The same terminal, its scrollback kept, and every line printed while locked.
    const lines = await eventually(async () => {
      const text = (await terminalText(first)) ?? ''
      return text.includes('tick-30') ? text.split('\n').map((l) => l.trim()) : null
    }, 'the loop’s last line')
    assert.ok(lines.includes('42'), 'output from before the lock')
    const missing = Array.from({ length: 30 }, (_, i) => `tick-${i + 1}`).filter((t) => !lines.includes(t))
    assert.deepEqual(missing, [])
    await typeInTerminal('echo again-$((2+3))\n')
    await eventually(async () => ((await terminalText(first)) ?? '').includes('again-5'), 'output after unlock')
    await shot('11-unlocked')
  })

  it('switches tabs with Ctrl+Tab from inside a terminal', async () => {
    const first = await activeSessionId()
    await typeInTerminal(Key.chord(Key.CONTROL, Key.TAB))
    await eventually(async () => (await activeSessionId()) !== first, 'the next tab')
    await typeInTerminal(Key.chord(Key.CONTROL, Key.SHIFT, Key.TAB))
    await eventually(async () => (await activeSessionId()) === first, 'the first tab again')
  })

  it('pastes the system clipboard on a right click into the terminal', async () => {
    // Another program owns the clipboard, as when the user copied elsewhere.
    execFileSync('sh', ['-c', 'printf %s "$1" | xclip -selection clipboard', 'sh', 'from-the-clipboard-77'], {
      env: { ...process.env, DISPLAY: display.display },
      stdio: 'ignore', // xclip stays behind to serve the text; nothing may wait on its output
    })
    const id = await typeInTerminal('echo pasted:')
    const screen = await driver.findElement(By.css(`.terminal-container[data-session-id="${id}"] .xterm-screen`))
    await driver.actions().contextClick(screen).perform()
    // WebKitWebDriver keeps the right button's state after a context click,
    // and later clicks fail until the input state is released.
    await driver.actions().clear()
    await eventually(async () => ((await terminalText(id)) ?? '').includes('echo pasted:from-the-clipboard-77'), 'the pasted text')
    await typeInTerminal(Key.ENTER)
    await eventually(
      async () => ((await terminalText(id)) ?? '').split('\n').some((l) => l.trim() === 'pasted:from-the-clipboard-77'),
      'the command’s output',
    )
  })

  it('asks before the window’s close button ends connected sessions, every time', async () => {
    // What a window manager's close button sends.
    const closeWindow = () =>
      execFileSync('python3', [path.join(here, 'x_display.py'), display.display, 'close', 'Tarnel']).toString().trim()
    const live = (await tabNames()).length
    for (const [i, answer] of ['app-dialog-cancel', 'app-dialog-cancel', 'app-dialog-ok'].entries()) {
      // The window gives up on a page that has not answered in 5 s; one that did
      // answer is asked again, however long after.
      if (i === 1) await new Promise((r) => setTimeout(r, 5500))
      assert.equal(closeWindow(), '1')
      await eventually(async () => (await findAll('app-dialog-message')).length === 1, 'the question')
      assert.equal(await dialogText(), `Quit Tarnel? ${live} sessions are still connected and will end.`)
      if (answer === 'app-dialog-cancel') await shot('12-close-question')
      const click = (await find(answer)).click()
      // Quit ends the program while the driver waits for the click's answer.
      await (answer === 'app-dialog-ok' ? click.catch(() => {}) : click)
      if (answer === 'app-dialog-cancel') {
        await eventually(async () => (await findAll('app-dialog-message')).length === 0, 'the question to go')
        assert.equal((await tabNames()).length, live)
      }
    }
    await eventually(async () => closeWindow() === '0', 'the window to close')
  })
})
