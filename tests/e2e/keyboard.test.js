// The window by keyboard alone, against a real sshd on loopback: the first-run
// offer closes with Escape, the top bar's menus lock the vault, the tree takes
// the focus with Tab, the arrows reach a saved connection and Enter opens its
// terminal; a row's menu (Shift+F10) makes a subgroup and moves a connection
// into it. Then drag and drop with the real pointer: WebDriver's own actions
// start a drag but never drop in WebKitGTK, so xdotool moves the X pointer.
// Screenshots go to TARNEL_E2E_ARTIFACTS when set.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { By, eventually, Key, launchApp, screenshot as saveScreenshot, startDisplay, tempHome, testIdFinders, until, windowReaders } from './harness.js'
import { SSHD_PASSWORD, SSHD_USER, sshdAvailable, startSshd } from './sshd.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const MASTER = 'correct horse battery'
const CS = 'internal/connections.ConnectionService'

describe('the window by keyboard', { skip: !sshdAvailable() && 'needs root for sshd' }, () => {
  let display, home, app, sshd, driver
  let web1, db1, servers
  const shot = async (name) => artifacts && saveScreenshot(driver, path.join(artifacts, `keyboard-${name}.png`))
  const { terminalText, activeSessionId, tabNames } = windowReaders(() => driver)
  const { byTestId, find, findAll, textOf } = testIdFinders(() => driver)

  // Keys go where the focus is, as a person's would.
  const press = (...keys) => driver.switchTo().activeElement().then((el) => el.sendKeys(...keys))
  const focused = () =>
    driver.executeScript(`const el = document.activeElement
      return el ? { testid: el.dataset.testid ?? null, text: el.textContent.trim(), active: el.getAttribute('aria-activedescendant') } : null`)

  // Presses the X pointer's button on one row, moves it in steps onto another
  // and lets go; `during` runs while it hovers there.
  async function dragWithPointer(fromId, toId, during) {
    const { x, y } = await driver.manage().window().getRect()
    const middle = (id) =>
      driver.executeScript(`const r = document.getElementById(arguments[0]).getBoundingClientRect()
        return { x: Math.round(r.left + r.width / 3), y: Math.round(r.top + r.height / 2) }`, id)
    const [a, b] = [await middle(fromId), await middle(toId)]
    const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: display.display } })
    xdo('mousemove', x + a.x, y + a.y)
    xdo('mousedown', 1)
    for (let i = 1; i <= 10; i++) {
      xdo('mousemove', x + a.x + Math.round(((b.x - a.x) * i) / 10), y + a.y + Math.round(((b.y - a.y) * i) / 10))
      await new Promise((r) => setTimeout(r, 30))
    }
    try {
      await during()
    } finally {
      xdo('mouseup', 1)
    }
  }
  const dropTargets = () =>
    driver.executeScript('return [...document.querySelectorAll(\'[data-drop-target]\')].map((e) => e.id || e.dataset.testid)')

  // Tab until the tree has the focus; it is one stop among the page's controls.
  async function tabToTree() {
    for (let i = 0; i < 30; i++) {
      if ((await focused())?.testid === 'connection-tree') return
      await press(Key.TAB)
    }
    assert.fail(`Tab never reached the tree; the focus is on ${JSON.stringify(await focused())}`)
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

  it('creates the vault, and Escape closes the first-run offer', async () => {
    await (await find('unlock-password')).sendKeys(MASTER)
    await (await find('unlock-confirm')).sendKeys(MASTER, Key.ENTER)
    await find('first-run-offer')
    // The offer took the focus: its first button.
    await eventually(async () => (await focused())?.testid === 'first-run-skip', 'the offer to take the focus')
    await press(Key.ESCAPE)
    await driver.wait(async () => (await findAll('first-run-offer')).length === 0, 5000)
  })

  it('locks the vault from the View menu by keyboard', async () => {
    // Saved behind the page's back; unlocking again loads them.
    const login = await app.call('internal/app.TarnelApp.CreatePassword', 'test login', SSHD_USER, SSHD_PASSWORD, '')
    assert.ok(login.ok, JSON.stringify(login))
    servers = (await app.call(`${CS}.CreateGroup`, 'Servers', null)).value
    const saved = async (name, groupId) =>
      (await app.call(`${CS}.CreateConnection`, {
        name, hostname: '127.0.0.1', port: sshd.port, protocol: 'ssh', groupId, credentialId: login.value.id,
        color: '', tags: [], notes: '', options: '{}',
      })).value
    web1 = await saved('web1', servers.id)
    db1 = await saved('db1', servers.id)

    await (await find('file-menu')).sendKeys(Key.ARROW_RIGHT)
    assert.equal((await focused()).testid, 'view-menu')
    await press(Key.ARROW_DOWN)
    await find('view-menu-items')
    assert.match((await focused()).text, /^Command Palette/)
    await press(Key.END)
    assert.equal((await focused()).text, 'Lock Vault')
    await shot('01-view-menu')
    await press(Key.ENTER)
    const password = await find('unlock-password')
    await password.sendKeys(MASTER, Key.ENTER)
    await find('main-layout')
    await eventually(async () => (await findAll('tree-connection')).length === 2, 'the saved connections in the tree')
  })

  it('reaches a saved connection with the arrows and opens its terminal with Enter', async () => {
    await tabToTree()
    // Servers, then its connections by name: db1, web1.
    assert.equal((await focused()).active, `tree-g${servers.id}`)
    await press(Key.ARROW_DOWN)
    await press(Key.ARROW_DOWN)
    assert.equal((await focused()).active, `tree-c${web1.id}`)
    await press(Key.ARROW_UP)
    assert.equal((await focused()).active, `tree-c${db1.id}`)
    await press(Key.ARROW_DOWN)
    assert.equal(await (await find('connection-tree')).findElement(By.css('[data-active]')).getAttribute('id'), `tree-c${web1.id}`)
    await shot('02-focused-tree')
    await press(Key.ENTER)

    // The first connection asks to trust the server; its accept button has the focus.
    await driver.wait(until.elementLocated(byTestId('app-dialog-title')), 15000)
    assert.equal(await textOf('app-dialog-title'), 'Unknown host key')
    await eventually(async () => (await focused())?.testid === 'app-dialog-ok', 'the question to take the focus')
    await press(Key.ENTER)

    // The tab shows at once while connecting; its session id is there once it is live.
    await eventually(
      () => driver.executeScript('return document.querySelectorAll(\'[data-testid="tab"][data-state="live"]\').length === 1'),
      'the live terminal tab',
    )
    assert.deepEqual(await tabNames(), ['web1'])
    const id = await activeSessionId()
    await eventually(async () => /\$ ?$/m.test((await terminalText(id)) ?? ''), 'the shell prompt')
    await shot('03-terminal')
  })

  it('makes a subgroup from a group\'s menu and moves a connection into it', async () => {
    const group = await find('tree-group')
    await group.click() // closes it; the tree has the focus on that row
    await press(Key.ENTER) // open again
    await press(Key.SHIFT, Key.F10)
    await find('context-menu')
    assert.equal((await focused()).text, 'New Connection')
    await press(Key.ARROW_DOWN)
    assert.equal((await focused()).text, 'New Subgroup')
    await shot('04-group-menu')
    await press(Key.ENTER)
    const input = await find('app-dialog-input')
    assert.equal(await textOf('app-dialog-message'), 'New subgroup of "Servers":')
    await input.sendKeys('Edge', Key.ENTER)
    const edge = await eventually(async () => {
      const groups = (await app.call(`${CS}.ListGroups`)).value
      return groups[0]?.children?.find((g) => g.name === 'Edge')
    }, 'the subgroup')
    await find(`tree-group`)
    await driver.wait(until.elementLocated(By.id(`tree-g${edge.id}`)), 5000)
    // The focus came back to the tree when the question closed.
    assert.equal((await focused()).testid, 'connection-tree')

    // Down to db1, then Move to… → Servers / Edge.
    await press(Key.HOME, Key.ARROW_DOWN)
    assert.equal((await focused()).active, `tree-c${db1.id}`)
    await press(Key.SHIFT, Key.F10)
    await find('context-menu')
    for (let i = 0; i < 10 && (await focused()).text !== 'Move to…'; i++) await press(Key.ARROW_DOWN)
    await press(Key.ENTER)
    for (let i = 0; i < 10 && (await focused()).text !== 'Servers / Edge'; i++) await press(Key.ARROW_DOWN)
    await shot('05-move-to')
    await press(Key.ENTER)
    await eventually(async () => {
      const moved = (await app.call(`${CS}.GetConnection`, db1.id)).value
      return moved.groupId === edge.id && moved.credentialId === db1.credentialId
    }, 'db1 in Edge, keeping its login')
    await driver.wait(until.elementLocated(By.css(`#tree-g${edge.id}[aria-expanded="true"]`)), 5000)
    await shot('06-moved')
  })

  it('moves a connection by dragging it onto a group, and shows no drop into a group\'s own subgroup', async () => {
    const edge = (await app.call(`${CS}.ListGroups`)).value[0].children[0]
    await dragWithPointer(`tree-c${web1.id}`, `tree-g${edge.id}`, async () => {
      await eventually(async () => (await dropTargets()).includes(`tree-g${edge.id}`), 'Edge marked as the drop target')
      assert.equal((await findAll('tree-drop-top')).length, 1)
      await shot('07-dragging')
    })
    await eventually(async () => (await app.call(`${CS}.GetConnection`, web1.id)).value.groupId === edge.id, 'web1 in Edge')
    await driver.wait(async () => (await findAll('tree-drop-top')).length === 0, 5000)

    await dragWithPointer(`tree-g${servers.id}`, `tree-g${edge.id}`, async () => {
      await eventually(async () => (await findAll('tree-drop-top')).length === 1, 'the drag to start')
      assert.deepEqual(await dropTargets(), [])
    })
    const groups = (await app.call(`${CS}.ListGroups`)).value
    assert.deepEqual(groups.map((g) => [g.name, g.children?.map((c) => c.name)]), [['Servers', ['Edge']]])
  })
})
