// The transfer queue in the real window when the network is slow or breaks:
// the SSH connection goes through a relay (tcp_relay.js) that caps its speed,
// so a transfer can be caught half-way, and that can cut every connection
// like a pulled cable. A cancelled transfer leaves nothing behind on either
// side; one cut off fails with a sentence, keeps its part file, and after a
// reconnect its Resume brings the rest to the same bytes. Screenshots go to
// TARNEL_E2E_ARTIFACTS when set.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { By, eventually, Key, launchApp, screenshot as saveScreenshot, startDisplay, tempHome, testIdFinders, windowReaders } from './harness.js'
import { SSHD_USER, serverFile, serverFolder, sshdAvailable, startSshd } from './sshd.js'
import { startRelay } from './tcp_relay.js'
import { fileBrowser } from './file_browser.js'
import { inPage, openSSHConnection } from './terminal_page.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const MASTER = 'correct horse battery'
const MB = 1024 * 1024
// Slow enough to press a button half-way, fast enough to keep the file short.
const RATE = 4 * MB
const SIZE = 16 * MB

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex')

// A file of the test user's, as if made on the server.
describe('transfers over a slow link that breaks', { skip: !sshdAvailable() && 'needs root for sshd' }, () => {
  let display, home, app, sshd, relay, driver
  let work, local
  const shot = async (name) => artifacts && saveScreenshot(driver, path.join(artifacts, `transfers-${name}.png`))
  const { find, findAll } = testIdFinders(() => driver)
  const { entry, goTo, names, refreshUntil } = fileBrowser(() => driver)
  const { activeSessionId, terminalText } = windowReaders(() => driver)
  const mustCall = async (name, ...args) => {
    const r = await app.call(name, ...args)
    if (!r.ok) throw new Error(`${name}: ${r.error}`)
    return r.value
  }
  const chooseNext = (paths) => mustCall('shell:SetNextChosenFiles', paths)

  // Every row of the panel as the user reads it, in one script.
  const transfers = () =>
    driver.executeScript(`return [...document.querySelectorAll('[data-testid="transfer"]')].map((e) => {
      const text = (id) => (e.querySelector('[data-testid="' + id + '"]') || { textContent: '' }).textContent.trim()
      const bar = e.querySelector('[role="progressbar"]')
      return { id: e.dataset.transferId, state: e.dataset.state, name: text('transfer-name'),
        shown: text('transfer-state'), bytes: text('transfer-bytes'), error: text('transfer-error'),
        percent: bar && bar.hasAttribute('aria-valuenow') ? Number(bar.getAttribute('aria-valuenow')) : null,
        cancel: !!e.querySelector('[data-testid="transfer-cancel"]'), resume: !!e.querySelector('[data-testid="transfer-resume"]') } })`)
  const rowOf = async (id) => (await transfers()).find((t) => t.id === id)
  const button = (id, testId) => driver.findElement(By.css(`[data-testid="transfer"][data-transfer-id="${id}"] [data-testid="${testId}"]`))

  // The id of the transfer that appears after `before`.
  async function newTransfer(before, what) {
    const seen = new Set(before.map((t) => t.id))
    return (await eventually(async () => (await transfers()).find((t) => !seen.has(t.id)), what)).id
  }

  // Waits until the transfer has moved some bytes but is far from done.
  async function midWay(id, what, fromPercent = 10) {
    const t = await eventually(async () => {
      const now = await rowOf(id)
      if (now && now.state !== 'running' && now.state !== 'queued') throw new Error(`${what} ended ${now.state} before it was caught half-way: ${now.error}`)
      return now?.state === 'running' && now.percent >= fromPercent ? now : null
    }, `${what} to be under way`, 30000)
    assert.ok(t.percent < 100, `${what} is still going: ${t.percent}%`)
    return t
  }

  const finished = (id, what, timeoutMs = 60000) =>
    eventually(async () => {
      const t = await rowOf(id)
      return t && ['done', 'failed', 'cancelled'].includes(t.state) ? t : null
    }, `${what} to end`, timeoutMs)

  // What is in the folder besides what was there before.
  const added = (folder, before) => fs.readdirSync(folder).filter((n) => !before.includes(n))

  before(async () => {
    sshd = await startSshd()
    relay = await startRelay({ targetPort: sshd.port, bytesPerSecond: RATE })
    display = await startDisplay()
    home = tempHome()
    work = serverFolder('tarnel-transfers-')
    local = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-local-'))
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    driver = app.driver
    // Saved with the relay's port, as a user would save a host behind a tunnel.
    const connection = await openSSHConnection(app, { ...sshd, port: relay.port }, MASTER)
    await find('main-layout')
    await inPage(driver, 'return await window.__bench.open(arguments[0])', connection.id)
    for (const skip of await findAll('first-run-skip')) await skip.click()
    await (await find('sidebar-sftp')).click()
    // The home folder first: a listing still on its way would undo goTo.
    await eventually(async () => (await (await find('sftp-path')).getAttribute('value')) === `/home/${SSHD_USER}`, 'the home folder')
    await goTo(work)
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    await relay?.stop()
    await sshd?.stop()
    home?.remove()
    if (work) fs.rmSync(work, { recursive: true, force: true })
    if (local) fs.rmSync(local, { recursive: true, force: true })
  })

  describe('Cancel while bytes move', () => {
    it('leaves neither the downloaded file nor its part on this computer', async () => {
      serverFile(path.join(work, 'cancel-down.bin'), crypto.randomBytes(SIZE))
      await refreshUntil('cancel-down.bin')
      const target = path.join(local, 'cancel-down.bin')
      const localBefore = fs.readdirSync(local)

      await chooseNext([target])
      const before = await transfers()
      await (await entry('cancel-down.bin')).click()
      await (await find('sftp-download')).click()
      const id = await newTransfer(before, 'the download')
      const moving = await midWay(id, 'the download')
      assert.equal(moving.shown, 'Downloading')
      assert.ok(fs.existsSync(`${target}.tarnel-part`), 'the bytes so far go to the part file')
      assert.equal(fs.existsSync(target), false, 'nothing under the real name before it is complete')
      await shot('01-download-mid-way')

      await (await button(id, 'transfer-cancel')).click()
      const t = await finished(id, 'the cancelled download')
      assert.equal(t.state, 'cancelled', t.error)
      assert.equal(t.shown, 'Cancelled')
      assert.equal(t.error, '')
      assert.equal(t.resume, false, 'a cancelled transfer offers no Resume')
      assert.deepEqual(added(local, localBefore), [], 'nothing left on this computer')
      await shot('02-download-cancelled')
    })

    it('leaves neither the uploaded file nor its part on the server', async () => {
      const source = path.join(local, 'cancel-up.bin')
      fs.writeFileSync(source, crypto.randomBytes(SIZE))
      const serverBefore = fs.readdirSync(work)

      await chooseNext([source])
      const before = await transfers()
      await (await find('sftp-upload')).click()
      const id = await newTransfer(before, 'the upload')
      const moving = await midWay(id, 'the upload')
      assert.equal(moving.shown, 'Uploading')
      assert.deepEqual(added(work, serverBefore), ['cancel-up.bin.tarnel-part'], 'the bytes so far go to the part file only')
      await refreshUntil('cancel-up.bin.tarnel-part')

      await (await button(id, 'transfer-cancel')).click()
      const t = await finished(id, 'the cancelled upload')
      assert.equal(t.state, 'cancelled', t.error)
      assert.equal(t.shown, 'Cancelled')
      assert.deepEqual(added(work, serverBefore), [], 'nothing left on the server')
      // The listing follows without being asked.
      await eventually(async () => !(await names()).some((n) => n.startsWith('cancel-up')), 'the part file to go from the listing')
      assert.equal(fs.readFileSync(source).length, SIZE, 'the local file is untouched')
    })
  })

  it('fails with a sentence when the connection is cut, and after a reconnect resumes to the same bytes', async () => {
    const CUT_SIZE = 24 * MB
    const source = path.join(work, 'cut.bin')
    serverFile(source, crypto.randomBytes(CUT_SIZE))
    await refreshUntil('cut.bin')
    const target = path.join(local, 'cut.bin')
    const part = `${target}.tarnel-part`
    const sessionBefore = await activeSessionId()

    await chooseNext([target])
    const before = await transfers()
    await (await entry('cut.bin')).click()
    await (await find('sftp-download')).click()
    const id = await newTransfer(before, 'the download')
    await midWay(id, 'the download', 20)
    await shot('03-cut-mid-way')

    relay.cut()
    const failed = await finished(id, 'the download on a cut connection')
    assert.equal(failed.state, 'failed', `ended ${failed.state}`)
    assert.equal(failed.shown, 'Failed')
    // Said to a person: a sentence, no library's codes or numbers.
    assert.match(failed.error, /^[A-Z][^\n]*\.$/, `the failure reads as a sentence: "${failed.error}"`)
    assert.match(failed.error, /cut\.bin/, 'and names the file')
    assert.doesNotMatch(failed.error, /SSH_|SSH2_|errno|status -?\d|\(-?\d+\)|0x[0-9a-f]/i, failed.error)
    assert.match(failed.error, /the connection was lost\.$/, 'in plain words, not the library\'s')
    assert.equal(failed.resume, true, 'a failed transfer offers Resume')
    assert.equal(fs.existsSync(target), false, 'nothing under the real name')
    const kept = fs.statSync(part).size
    assert.ok(kept > 0 && kept < CUT_SIZE, `the part file keeps what came: ${kept} bytes`)
    await shot('04-cut-failed')

    // The terminal tells the session ended; Enter there connects again, as
    // for any ended session, and the Resume goes over the new one.
    await eventually(async () => (await terminalText(sessionBefore)).includes('Press Enter to reconnect'), 'the terminal to say the session ended')
    // Resume before the reconnect says what to do, and the row stays failed.
    await (await button(id, 'transfer-resume')).click()
    assert.equal(await (await find('app-dialog-message')).getText(),
      'cut.bin could not be resumed: The SSH session has ended; reconnect it first.')
    await shot('04b-resume-before-reconnect')
    await (await find('app-dialog-ok')).click()
    assert.equal((await rowOf(id)).state, 'failed')
    relay.restore()
    const input = await driver.findElement(By.css(`.terminal-container[data-session-id="${sessionBefore}"] textarea.xterm-helper-textarea`))
    await input.sendKeys(Key.ENTER)
    await eventually(async () => {
      const now = await activeSessionId()
      return now && now !== sessionBefore ? now : null
    }, 'the tab to reconnect', 30000)
    await find('file-browser')
    assert.ok(fs.existsSync(part), 'the reconnect leaves the part file for the resume')

    const carriedBefore = relay.toClient()
    await (await button(id, 'transfer-resume')).click()
    const done = await finished(id, 'the resumed download')
    assert.equal(done.state, 'done', done.error)
    assert.equal(done.bytes, '24.0 MB of 24.0 MB')
    assert.equal(sha256(target), sha256(source), 'the resumed file has the same bytes')
    assert.deepEqual(fs.readdirSync(local).filter((n) => n.endsWith('.tarnel-part')), [])
    // It went on from the part file: less than the whole file came again.
    const carried = relay.toClient() - carriedBefore
    assert.ok(carried < CUT_SIZE, `the resume brought ${carried} bytes of ${CUT_SIZE}, ${kept} of them there already`)
    await shot('05-resumed')
  })
})
