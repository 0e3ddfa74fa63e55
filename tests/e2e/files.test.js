// Remote files in the real window against a real sshd on loopback: the
// sidebar's SFTP side follows the terminal, makes and deletes a folder,
// uploads and downloads a 50 MB file and a folder tree (byte for byte, with
// mode and modification time), answers a conflict, and edits a text file.
// The system's file chooser is answered through shell:SetNextChosenFiles,
// which the program takes only under automation. Screenshots of every step
// go to TARNEL_E2E_ARTIFACTS when set.
//
// The sshd runs on this machine, so "the server's" files are read and
// written here directly to check what the window did.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { By, eventually, Key, launchApp, screenshot as saveScreenshot, startDisplay, tempHome, testIdFinders, until } from './harness.js'
import { SSHD_USER, serverFile, serverFolder, sshdAvailable, startSshd } from './sshd.js'
import { fileBrowser } from './file_browser.js'
import { inPage, openSSHConnection } from './terminal_page.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const MASTER = 'correct horse battery'
const BIG = 50 * 1024 * 1024
// A time in the past that a copy could not get by accident.
const OLD_TIME = new Date('2021-06-01T12:34:56Z')

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex')
const modeOf = (file) => fs.statSync(file).mode & 0o7777
const mtimeSeconds = (file) => Math.floor(fs.statSync(file).mtimeMs / 1000)

describe('remote files in the window', { skip: !sshdAvailable() && 'needs root for sshd' }, () => {
  let display, home, app, sshd, driver, sessionId
  let work, local
  const shot = async (name) => artifacts && saveScreenshot(driver, path.join(artifacts, `files-${name}.png`))
  const { byTestId, find, findAll, textOf } = testIdFinders(() => driver)
  const { entry: row, goTo, names, refreshUntil, shownPath } = fileBrowser(() => driver)
  const transfers = () =>
    driver.executeScript(`return [...document.querySelectorAll('[data-testid="transfer"]')].map((e) => ({
      id: e.dataset.transferId, state: e.dataset.state,
      name: e.querySelector('[data-testid="transfer-name"]').textContent.trim(),
      error: (e.querySelector('[data-testid="transfer-error"]') || { textContent: '' }).textContent.trim() }))`)
  const mustCall = async (name, ...args) => {
    const r = await app.call(name, ...args)
    if (!r.ok) throw new Error(`${name}: ${r.error}`)
    return r.value
  }
  const chooseNext = (paths) => mustCall('shell:SetNextChosenFiles', paths)

  // Waits for the next transfer (one not in `before`) to end, and says why when it did not end done.
  async function nextTransferDone(before, what, timeoutMs = 180000) {
    const seen = new Set(before.map((t) => t.id))
    const t = await eventually(async () => {
      const now = (await transfers()).find((x) => !seen.has(x.id))
      return now && ['done', 'failed', 'cancelled'].includes(now.state) ? now : null
    }, what, timeoutMs)
    assert.equal(t.state, 'done', `${what}: ${t.error}`)
    return t
  }

  const dialogText = async () => (await (await find('app-dialog-message')).getText()).trim()

  before(async () => {
    sshd = await startSshd()
    display = await startDisplay()
    home = tempHome()
    work = serverFolder('tarnel-files-')
    local = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-local-'))
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    driver = app.driver
    const connection = await openSSHConnection(app, sshd, MASTER)
    await find('main-layout')
    sessionId = await inPage(driver, 'return await window.__bench.open(arguments[0])', connection.id)
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    await sshd?.stop()
    home?.remove()
    if (work) fs.rmSync(work, { recursive: true, force: true })
    if (local) fs.rmSync(local, { recursive: true, force: true })
  })

  it('switches the sidebar to the SSH session\'s files, starting in the home folder', async () => {
    // Skip the first-run offer if it is there.
    for (const skip of await findAll('first-run-skip')) await skip.click()
    await (await find('sidebar-sftp')).click()
    await find('file-browser')
    await eventually(async () => (await shownPath()) === `/home/${SSHD_USER}`, 'the home folder')
    await shot('01-home')
  })

  it('follows the terminal into /tmp', async () => {
    assert.equal(await (await find('sftp-follow')).isSelected(), true)
    await inPage(driver, 'await window.__bench.run(arguments[0], "cd /tmp && echo CD-$((40+2))", "CD-42", 20000)', sessionId)
    await eventually(async () => (await shownPath()) === '/tmp', 'the browser to follow the terminal to /tmp')
    await row(path.basename(work))
    await shot('02-follows-cd')
  })

  it('creates a folder by the name asked in the program\'s dialog, and deletes it after a question naming it', async () => {
    await goTo(work)
    await find('sftp-empty')
    await (await find('sftp-new-folder')).click()
    assert.equal(await dialogText(), `Name of the new folder in ${work}:`)
    await (await find('app-dialog-input')).sendKeys('made here', Key.ENTER)
    await row('made here')
    assert.ok(fs.statSync(path.join(work, 'made here')).isDirectory())
    await shot('03-new-folder')

    await (await row('made here')).click()
    await (await find('sftp-listing')).sendKeys(Key.DELETE)
    await eventually(async () => (await dialogText()) === 'Delete the folder "made here"? Only an empty folder can be deleted.', 'the delete question')
    await shot('04-delete-question')
    await (await find('app-dialog-ok')).click()
    await eventually(async () => !(await names()).includes('made here'), 'the folder to go')
    assert.equal(fs.existsSync(path.join(work, 'made here')), false)
  })

  it('uploads a 50 MB file with its bytes, mode and time, and downloads it back the same', async () => {
    const big = path.join(local, 'big.bin')
    fs.writeFileSync(big, crypto.randomBytes(BIG), { mode: 0o640 })
    fs.chmodSync(big, 0o640)
    fs.utimesSync(big, OLD_TIME, OLD_TIME)
    const digest = sha256(big)

    await chooseNext([big])
    const before = await transfers()
    await (await find('sftp-upload')).click()
    await find('transfer-panel')
    await shot('05-uploading')
    await nextTransferDone(before, 'the upload of big.bin')
    // The panel's own refresh shows it, without asking.
    await row('big.bin')
    const uploaded = path.join(work, 'big.bin')
    assert.equal(sha256(uploaded), digest)
    assert.equal(modeOf(uploaded), 0o640)
    assert.equal(mtimeSeconds(uploaded), OLD_TIME.getTime() / 1000)
    await shot('06-uploaded')

    const back = path.join(local, 'back.bin')
    await chooseNext([back])
    const beforeDownload = await transfers()
    await (await row('big.bin')).click()
    await (await find('sftp-download')).click()
    await nextTransferDone(beforeDownload, 'the download of big.bin')
    assert.equal(sha256(back), digest)
    assert.equal(modeOf(back), 0o640)
    assert.equal(mtimeSeconds(back), OLD_TIME.getTime() / 1000)
    const bytes = await textOf('transfer-bytes')
    assert.match(bytes, /50\.0 MB of 50\.0 MB/)
    await shot('07-downloaded')
  })

  it('uploads and downloads a folder tree with a symbolic link in it', async () => {
    const tree = path.join(local, 'tree')
    fs.mkdirSync(path.join(tree, 'sub', 'deeper'), { recursive: true })
    fs.writeFileSync(path.join(tree, 'a.txt'), 'alpha\n')
    fs.writeFileSync(path.join(tree, 'sub', 'b.sh'), '#!/bin/sh\necho b\n', { mode: 0o755 })
    fs.chmodSync(path.join(tree, 'sub', 'b.sh'), 0o755)
    fs.writeFileSync(path.join(tree, 'sub', 'deeper', 'c.bin'), crypto.randomBytes(300 * 1024))
    fs.symlinkSync('a.txt', path.join(tree, 'link-to-a'))

    await chooseNext([tree])
    const before = await transfers()
    await (await find('sftp-upload')).click()
    await nextTransferDone(before, 'the upload of the tree')
    await row('tree')
    const up = path.join(work, 'tree')
    assert.equal(fs.readFileSync(path.join(up, 'a.txt'), 'utf8'), 'alpha\n')
    assert.equal(modeOf(path.join(up, 'sub', 'b.sh')), 0o755)
    assert.equal(sha256(path.join(up, 'sub', 'deeper', 'c.bin')), sha256(path.join(tree, 'sub', 'deeper', 'c.bin')))
    assert.ok(fs.lstatSync(path.join(up, 'link-to-a')).isSymbolicLink(), 'the link stays a link')
    assert.equal(fs.readlinkSync(path.join(up, 'link-to-a')), 'a.txt')

    const got = path.join(local, 'got')
    fs.mkdirSync(got)
    await chooseNext([got])
    const beforeDownload = await transfers()
    await (await row('tree')).click()
    await (await find('sftp-download')).click()
    await nextTransferDone(beforeDownload, 'the download of the tree')
    const down = path.join(got, 'tree')
    assert.equal(fs.readFileSync(path.join(down, 'a.txt'), 'utf8'), 'alpha\n')
    assert.equal(modeOf(path.join(down, 'sub', 'b.sh')), 0o755)
    assert.equal(sha256(path.join(down, 'sub', 'deeper', 'c.bin')), sha256(path.join(tree, 'sub', 'deeper', 'c.bin')))
    assert.ok(fs.lstatSync(path.join(down, 'link-to-a')).isSymbolicLink(), 'the link stays a link')
    assert.equal(fs.readlinkSync(path.join(down, 'link-to-a')), 'a.txt')
    await shot('08-tree')
  })

  it('asks what to do when the upload\'s target exists, and keeps both on Rename', async () => {
    const small = path.join(local, 'report.txt')
    fs.writeFileSync(small, 'the new report\n')
    serverFile(path.join(work, 'report.txt'), 'the old report, longer than the new one\n')
    await refreshUntil('report.txt')
    const namesBefore = new Set(fs.readdirSync(work))

    await chooseNext([small])
    const before = await transfers()
    await (await find('sftp-upload')).click()
    await find('app-dialog-choice-rename')
    assert.equal(await dialogText(), `${work}/report.txt exists already. What should happen to it?`)
    const details = await textOf('app-dialog-details')
    assert.match(details, /15 B/)
    assert.match(details, /40 B/)
    const offered = await driver.executeScript(
      'return [...document.querySelectorAll(\'[data-testid^="app-dialog-choice-"]\')].map((b) => b.textContent.trim())')
    assert.deepEqual(offered.filter((l) => l !== 'Resume'), ['Overwrite', 'Skip', 'Rename', 'Cancel'])
    assert.ok(await (await find('app-dialog-checkbox')).isDisplayed())
    await shot('09-conflict')
    await (await find('app-dialog-choice-rename')).click()
    await nextTransferDone(before, 'the renamed upload')

    assert.equal(fs.readFileSync(path.join(work, 'report.txt'), 'utf8'), 'the old report, longer than the new one\n')
    const added = fs.readdirSync(work).filter((n) => !namesBefore.has(n))
    assert.equal(added.length, 1, `one new name beside report.txt: ${added}`)
    assert.equal(fs.readFileSync(path.join(work, added[0]), 'utf8'), 'the new report\n')
    await row(added[0])
  })

  it('opens a text file in the editor, shows unsaved changes and saves with Ctrl+S', async () => {
    const notes = path.join(work, 'notes.md')
    serverFile(notes, '# Notes\nfirst line\n')
    await refreshUntil('notes.md')
    await driver.actions().doubleClick(await row('notes.md')).perform()
    await find('editor-window')
    assert.equal(await textOf('editor-name'), 'notes.md')
    const content = await driver.wait(until.elementLocated(By.css('[data-testid="editor-text"] .cm-content')), 15000)
    await eventually(async () => (await content.getText()).includes('first line'), 'the file\'s text in the editor')
    await content.click()
    await content.sendKeys(Key.chord(Key.CONTROL, Key.END))
    // Typed as key presses: text the driver sends to the element itself never
    // reaches CodeMirror's content in WebKitGTK.
    await driver.actions().sendKeys('added in Tarnel').perform()
    await find('editor-modified')
    await shot('10-editor-modified')
    await content.sendKeys(Key.chord(Key.CONTROL, 's'))
    await eventually(async () => fs.readFileSync(notes, 'utf8').includes('added in Tarnel'), 'the saved text on the server')
    assert.equal(fs.readFileSync(notes, 'utf8'), '# Notes\nfirst line\nadded in Tarnel')
    await driver.wait(async () => (await findAll('editor-modified')).length === 0, 10000)
    await shot('11-editor-saved')
    await (await find('editor-close')).click()
    await driver.wait(async () => (await findAll('editor-window')).length === 0, 10000)
  })

  it('refuses a file that is not UTF-8 with a sentence, offering a download instead', async () => {
    serverFile(path.join(work, 'latin1.txt'), Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]))
    await refreshUntil('latin1.txt')
    await driver.actions().doubleClick(await row('latin1.txt')).perform()
    await driver.wait(until.elementLocated(byTestId('app-dialog-message')), 15000)
    assert.match(await dialogText(), /latin1\.txt is not UTF-8 text; the editor would change its bytes\. Download it instead\.$/)
    assert.equal(await textOf('app-dialog-ok'), 'Download')
    await shot('12-not-utf8')
    await (await find('app-dialog-cancel')).click()
    assert.equal((await findAll('editor-window')).length, 0)
  })
})
