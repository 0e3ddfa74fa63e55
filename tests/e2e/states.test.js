// What the window says about its sessions, in the real window against a real
// sshd on loopback: a session that ended is marked and no longer counted,
// closing a live tab asks first, a saved password the server turns down is
// named and corrected in place, and an SSH connection edited into an RDP one
// stays so. Screenshots of each state go to TARNEL_E2E_ARTIFACTS when set.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { By, eventually, Key, launchApp, screenshot as saveScreenshot, startDisplay, tempHome, testIdFinders, until, windowReaders } from './harness.js'
import { sshdAvailable, startSshd } from './sshd.js'
import { openSSHConnection } from './terminal_page.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const MASTER = 'e2e master password 1'

describe('honest session states in the window', { skip: !sshdAvailable() && 'needs root and /usr/sbin/sshd' }, () => {
  let sshd, display, home, app, driver, connection
  const shot = async (name) => artifacts && saveScreenshot(driver, path.join(artifacts, `states-${name}.png`))
  const { terminalText } = windowReaders(() => driver)
  const { byTestId, find, findAll, gone, textOf } = testIdFinders(() => driver)
  const mustCall = async (name, ...args) => {
    const r = await app.call(name, ...args)
    assert.ok(r.ok, `${name}: ${r.error}`)
    return r.value
  }
  // Read in one script: the strip can redraw between two driver commands.
  const tabs = () =>
    driver.executeScript(`return [...document.querySelectorAll('[data-testid="tab"]')].map((t) => ({
      id: t.dataset.sessionId, state: t.dataset.state, active: t.dataset.active === 'true',
      name: t.querySelector('[data-testid="tab-name"]').textContent.trim(),
      ended: !!t.querySelector('[data-testid="tab-ended"]') }))`)
  const tabElement = (id) => driver.findElement(By.css(`[data-testid="tab"][data-session-id="${id}"]`))
  const dialogMessage = async () => (await (await find('app-dialog-message')).getText()).trim()

  // Double-clicks the connection in the tree and waits for its live tab.
  async function openFromTree() {
    const before = (await tabs()).length
    await driver.actions().doubleClick(await find('tree-connection')).perform()
    const opened = await eventually(async () => {
      const all = await tabs()
      return all.length === before + 1 && all.at(-1).state === 'live' && all.at(-1)
    }, 'a live tab')
    await eventually(async () => /\$ ?$/m.test(await terminalText(opened.id)), 'the shell prompt')
    return opened
  }

  async function typeInTerminal(id, text) {
    const input = await driver.findElement(By.css(`.terminal-container[data-session-id="${id}"] textarea.xterm-helper-textarea`))
    await input.sendKeys(text, Key.ENTER)
  }

  async function clickClose(id) {
    // The strip may redraw between finding a tab and clicking it: try again.
    await eventually(async () => {
      try {
        const tab = await tabElement(id)
        await driver.actions().move({ origin: tab }).perform()
        await tab.findElement(byTestId('tab-close')).click()
        return true
      } catch (err) {
        if (err.name === 'StaleElementReferenceError') return false
        throw err
      }
    }, 'the close mark')
  }

  // The dialog scrolls inside itself; the driver does not bring its lower part into view.
  async function reach(id) {
    const el = await find(id)
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', el)
    return el
  }

  // A right click through the driver leaves WebKitWebDriver typing capitals
  // in lower case from then on; the menu is opened by the event a right
  // click sends instead.
  const rightClick = (el) =>
    driver.executeScript(`const r = arguments[0].getBoundingClientRect()
      arguments[0].dispatchEvent(new MouseEvent('contextmenu', {
        bubbles: true, cancelable: true, button: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }))`, el)

  async function menuItem(label) {
    return driver.wait(until.elementLocated(By.xpath(`//*[@role="menuitem"][.//span[normalize-space()="${label}"]]`)), 10000)
  }

  async function openEditDialog() {
    await rightClick(await find('tree-connection'))
    await (await menuItem('Edit')).click()
    return find('connection-dialog')
  }

  // The page forgot its stores; the back end kept the vault open or asks again.
  async function reloadPage() {
    await driver.navigate().refresh()
    await driver.wait(async () => (await findAll('main-layout')).length + (await findAll('unlock-password')).length > 0, 20000)
    if ((await findAll('unlock-password')).length) await (await find('unlock-password')).sendKeys(MASTER, Key.ENTER)
    await find('main-layout')
    if ((await findAll('first-run-offer')).length) {
      await (await find('first-run-skip')).click()
      await gone('first-run-offer')
    }
    await find('tree-connection')
  }

  before(async () => {
    sshd = await startSshd()
    display = await startDisplay()
    home = tempHome()
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    driver = app.driver
    await driver.manage().setTimeouts({ script: 120000 })
    connection = await openSSHConnection(app, sshd, MASTER)
    // The layout listed the connections before the test stored one.
    await reloadPage()
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
    await sshd?.stop()
  })

  it('marks a tab whose shell ended, and counts only live sessions', async () => {
    const tab = await openFromTree()
    assert.equal(await textOf('session-count'), '1 session')
    assert.equal(await textOf('status-name'), 'test')
    await shot('01-live')

    await typeInTerminal(tab.id, 'exit')
    await eventually(async () => (await tabs())[0].state === 'ended', 'the ended mark')
    assert.deepEqual((await tabs()).map((t) => [t.name, t.state, t.ended]), [['test', 'ended', true]])
    assert.equal(await textOf('session-count'), '0 sessions')
    assert.equal(await textOf('status-count'), '0 connected')
    assert.equal(await textOf('status-state'), 'Session ended')
    await shot('02-ended')
  })

  it('asks before closing a live tab, but not an ended one', async () => {
    const live = await openFromTree()
    assert.equal(await textOf('session-count'), '1 session')

    // Renamed from its menu, the name shows in the tab and the status bar.
    await rightClick(await tabElement(live.id))
    await find('context-menu')
    await shot('03-tab-menu')
    await (await menuItem('Rename')).click()
    assert.equal(await dialogMessage(), 'New name for the tab:')
    const input = await find('app-dialog-input')
    await input.clear()
    await input.sendKeys('db shell', Key.ENTER)
    await eventually(async () => (await tabs()).some((t) => t.name === 'db shell'), 'the new name')
    assert.equal(await textOf('status-name'), 'db shell')

    await clickClose(live.id)
    assert.equal(await dialogMessage(), 'Close "db shell"? Its session is still connected and will end.')
    await shot('04-close-question')
    await (await find('app-dialog-cancel')).click()
    await gone('app-dialog')
    assert.deepEqual((await tabs()).map((t) => t.name), ['test', 'db shell'])

    await clickClose(live.id)
    assert.equal(await dialogMessage(), 'Close "db shell"? Its session is still connected and will end.')
    await (await find('app-dialog-ok')).click()
    await eventually(async () => (await tabs()).length === 1, 'the tab to close')

    // The ended one closes at once.
    await clickClose((await tabs())[0].id)
    await eventually(async () => (await tabs()).length === 0, 'the ended tab to close')
    assert.equal((await findAll('app-dialog')).length, 0)
  })

  it('names a saved password the server rejects and corrects it in place', async () => {
    // A wrong password saved through the dialog's credential editor.
    await openEditDialog()
    await (await reach('credential-edit')).click()
    const password = await reach('credential-password')
    assert.equal(await password.getAttribute('placeholder'), 'Leave blank to keep the saved password')
    await password.sendKeys('not-the-password')
    await shot('05-edit-credential')
    await (await reach('credential-save')).click()
    await gone('credential-password')
    await (await find('dialog-save')).click()
    await gone('connection-dialog')
    const [credential] = await mustCall('internal/app.TarnelApp.ListCredentials')

    // Cancelling the question is not a failure: nothing more is said.
    await driver.actions().doubleClick(await find('tree-connection')).perform()
    await find('app-dialog-field-1')
    assert.equal(await dialogMessage(), `The saved password for ${sshd.user} was rejected. Enter a user name and password to connect.`)
    assert.equal(await (await find('app-dialog-field-0')).getAttribute('value'), sshd.user)
    assert.deepEqual((await tabs()).map((t) => t.state), ['connecting'])
    await shot('06-rejected-password')
    await (await find('app-dialog-cancel')).click()
    await eventually(async () => (await tabs()).length === 0, 'the connecting tab to go')
    assert.equal((await findAll('app-dialog')).length, 0)

    await driver.actions().doubleClick(await find('tree-connection')).perform()
    // Typing starts once the dialog has put the focus in the password field.
    const field = await find('app-dialog-field-1')
    await eventually(async () => driver.executeScript('return document.activeElement === arguments[0]', field), 'the focus in the password')
    await field.sendKeys(sshd.password)
    const save = await find('app-dialog-checkbox')
    assert.match(await textOf('app-dialog'), /Update the saved credential/)
    await save.click()
    await (await find('app-dialog-ok')).click()
    await eventually(async () => (await tabs()).some((t) => t.state === 'live'), 'the corrected login')

    // The same credential, now with the password that works: the next connect asks nothing.
    const after = await mustCall('internal/app.TarnelApp.ListCredentials')
    assert.deepEqual(after.map((c) => [c.id, c.username]), [[credential.id, sshd.user]])
    await openFromTree()
    assert.equal((await findAll('app-dialog')).length, 0)
    assert.equal(await textOf('session-count'), '2 sessions')
    await shot('07-corrected')
  })

  it('keeps an SSH connection edited into an RDP one', async () => {
    let dialog = await openEditDialog()
    await (await find('protocol-rdp')).click()
    // The test server's port is not SSH's default, so it stays until changed.
    const port = await dialog.findElement(By.id('conn-port'))
    await port.clear()
    await port.sendKeys('3389')
    await (await reach('conn-domain')).sendKeys('CORP')
    await (await reach('rdp-size-fixed')).click()
    const width = await reach('rdp-width')
    await width.clear()
    await width.sendKeys('100')
    assert.equal(await textOf('rdp-size-error'), 'The desktop width and height must be whole numbers from 200 to 8192.')
    assert.equal(await (await find('dialog-save')).getAttribute('disabled'), 'true')
    await width.clear()
    await width.sendKeys('1280')
    const height = await reach('rdp-height')
    await height.clear()
    await height.sendKeys('720')
    await shot('08-rdp-dialog')
    await (await find('dialog-save')).click()
    await gone('connection-dialog')

    const check = async () => {
      dialog = await openEditDialog()
      assert.match(await (await find('protocol-rdp')).getAttribute('class'), /1f6feb/)
      assert.equal(await (await dialog.findElement(By.id('conn-port'))).getAttribute('value'), '3389')
      assert.equal(await (await reach('conn-domain')).getAttribute('value'), 'CORP')
      assert.equal(await (await reach('rdp-size-fixed')).isSelected(), true)
      assert.equal(await (await reach('rdp-width')).getAttribute('value'), '1280')
      await (await find('dialog-cancel')).click()
      await gone('connection-dialog')
    }
    await check()
    const stored = (await mustCall('internal/connections.ConnectionService.ListConnections')).find((c) => c.id === connection.id)
    assert.equal(stored.protocol, 'rdp')
    assert.equal(stored.port, 3389)
    assert.deepEqual(JSON.parse(stored.options), { domain: 'CORP', desktopSize: { width: 1280, height: 720 } })

    // Reloaded, the page reads it back from the database.
    await reloadPage()
    await check()
  })
})
