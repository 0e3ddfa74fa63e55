// Preferences, the master password and a MobaXterm move in the real window,
// against a real sshd on loopback: a theme chosen in the picker recolours
// every open terminal and comes back after a restart; font size and
// scrollback reach open terminals; a changed master password still opens the
// stored login; a realistic export (Windows code page, CRLF, nested folders,
// host keys in PuTTY's form) imports once, connects as its user with no
// host-key question, and a second import adds nothing. Screenshots go to
// TARNEL_E2E_ARTIFACTS when set.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { Key, launchApp, screenshot as saveScreenshot, startDisplay, tempHome, testIdFinders } from './harness.js'
import { sshdAvailable, startSshd } from './sshd.js'
import { inPage, installTerminalHelpers, openSSHConnection } from './terminal_page.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const FIRST_MASTER = 'e2e master password 1'
const SECOND_MASTER = 'e2e master password 2'

// ---- host keys in the form PuTTY (and so MobaXterm) caches them ----

const hex = (n) => '0x' + n.toString(16)
const bigFrom = (bytes) => (bytes.length ? BigInt('0x' + Buffer.from(bytes).toString('hex')) : 0n)

// The SSH wire fields of a public key blob: string, string, ...
function wireFields(blob) {
  const out = []
  for (let at = 0; at < blob.length;) {
    const len = blob.readUInt32BE(at)
    out.push(blob.subarray(at + 4, at + 4 + len))
    at += 4 + len
  }
  return out
}

function modPow(base, exp, mod) {
  let result = 1n
  base %= mod
  for (; exp > 0n; exp >>= 1n, base = (base * base) % mod) if (exp & 1n) result = (result * base) % mod
  return result
}

// The affine x of an Ed25519 point from its 32-byte encoding (RFC 8032, 5.1.3).
function ed25519Point(encoded) {
  const p = 2n ** 255n - 19n
  const le = Buffer.from(encoded).reverse()
  const sign = (le[0] & 0x80) !== 0
  le[0] &= 0x7f
  const y = bigFrom(le)
  const d = (-121665n * modPow(121666n, p - 2n, p)) % p
  const u = (y * y - 1n + p) % p
  const v = (d * y * y + 1n + p * p) % p
  let x = (u * modPow(v, 3n, p) * modPow(u * modPow(v, 7n, p), (p - 5n) / 8n, p)) % p
  if ((v * x * x - u) % p !== 0n) x = (x * modPow(2n, (p - 1n) / 4n, p)) % p
  if ((x & 1n) !== (sign ? 1n : 0n)) x = p - x
  return { x, y }
}

// "<type>@<port>:<host>" and its value, from an OpenSSH .pub file.
function puttyCacheLine(pubFile, port, host) {
  const [type, b64] = fs.readFileSync(pubFile, 'utf8').trim().split(/\s+/)
  const fields = wireFields(Buffer.from(b64, 'base64'))
  if (type === 'ssh-rsa') return `rsa2@${port}:${host}=${hex(bigFrom(fields[1]))},${hex(bigFrom(fields[2]))}`
  if (type === 'ssh-ed25519') {
    const { x, y } = ed25519Point(fields[1])
    return `ssh-ed25519@${port}:${host}=${hex(x)},${hex(y)}`
  }
  throw new Error(`no cache form for ${type}`)
}

const sha256Of = (pubFile) => execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', pubFile]).toString().split(' ')[1]

// Windows-1252 bytes: the names carry letters that are not ASCII.
const cp1252 = (text) => Buffer.from([...text].map((ch) => ({ é: 0xe9, ü: 0xfc, '€': 0x80 })[ch] ?? ch.charCodeAt(0)))

describe('preferences, master password and import in the window', { skip: !sshdAvailable() && 'needs root and /usr/sbin/sshd' }, () => {
  let sshd, display, home, app, driver, connection
  const sessionIds = []
  const shot = async (name) => artifacts && saveScreenshot(driver, path.join(artifacts, `preferences-${name}.png`))
  const { find, findAll, gone, textOf } = testIdFinders(() => driver)
  const page = (body, ...args) => inPage(driver, body, ...args)
  const mustCall = async (name, ...args) => {
    const r = await app.call(name, ...args)
    assert.ok(r.ok, `${name}: ${r.error}`)
    return r.value
  }
  const setting = (key) => mustCall('internal/settings.SettingsService.Get', key)
  const terminalOptions = () => page(`return [...window.__tarnelTerminals.values()].map((t) => ({
    background: t.options.theme.background, fontSize: t.options.fontSize, scrollback: t.options.scrollback }))`)

  async function start() {
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    driver = app.driver
    await driver.manage().setTimeouts({ script: 120000 })
  }

  async function skipFirstRunOffer() {
    await find('main-layout')
    if ((await findAll('first-run-offer')).length) {
      await (await find('first-run-skip')).click()
      await gone('first-run-offer')
    }
  }

  async function openSettings(section) {
    if ((await findAll('settings-dialog')).length === 0) await (await find('settings-button')).click()
    await (await find(`settings-nav-${section}`)).click()
    await find(`settings-section-${section}`)
  }

  async function typeInto(id, text) {
    const field = await find(id)
    await field.clear()
    await field.sendKeys(text)
  }

  async function answerForm(values) {
    await find('app-dialog')
    for (const [i, v] of values.entries()) await typeInto(`app-dialog-field-${i}`, v)
    await (await find('app-dialog-ok')).click()
  }

  async function expectAlert(message) {
    const shown = await find('app-dialog-message')
    await driver.wait(async () => (await shown.getText()).trim() === message, 10000).catch(() => {})
    assert.equal((await shown.getText()).trim(), message)
    await (await find('app-dialog-ok')).click()
    await gone('app-dialog')
  }

  async function chooseImportFile(file) {
    await (await find('file-menu')).click()
    await (await find('file-menu-import')).click()
    await find('import-dialog')
    await (await find('import-file')).sendKeys(file)
    await find('preview-connections')
  }

  before(async () => {
    sshd = await startSshd({ hostKeys: ['ed25519', 'rsa'] })
    display = await startDisplay()
    home = tempHome()
    await start()
    connection = await openSSHConnection(app, sshd, FIRST_MASTER)
    await skipFirstRunOffer()
    for (let i = 0; i < 2; i++) sessionIds.push(await page('return window.__bench.open(arguments[0], true)', connection.id))
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
    await sshd?.stop()
  })

  it('recolours every open terminal from the theme picker and remembers the choice', async () => {
    assert.deepEqual((await terminalOptions()).map((t) => t.background), ['#282a36', '#282a36'])
    assert.equal(await textOf('theme-button'), 'Theme: Dracula')
    await (await find('theme-button')).click()
    await (await find('theme-Nord')).click()
    await driver.wait(async () => (await terminalOptions()).every((t) => t.background === '#2e3440'), 10000)
    assert.equal(await (await find('theme-Nord')).getAttribute('aria-selected'), 'true')
    await shot('01-theme-picker')
    await (await find('theme-picker-close')).click()
    await gone('theme-picker')
    assert.equal(await textOf('theme-button'), 'Theme: Nord')
    assert.equal(await setting('active_theme'), 'Nord')
  })

  it('takes the window\'s shortcuts from inside a terminal and leaves the shell its Ctrl+letters', async () => {
    const active = () => page('return window.__tarnelPinia._s.get("session").activeSessionId')
    const chord = (...keys) => driver.actions().keyDown(Key.CONTROL).sendKeys(...keys).keyUp(Key.CONTROL).perform()
    const first = await active()
    await page('window.__tarnelTerminals.get(arguments[0]).focus()', first)
    await chord(Key.TAB)
    await driver.wait(async () => (await active()) !== first, 5000)
    await chord('1')
    await driver.wait(async () => (await active()) === sessionIds[0], 5000)
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('k').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform()
    await find('palette')
    await driver.actions().sendKeys(Key.ESCAPE).perform()
    await gone('palette')

    // Ctrl+A, Ctrl+K: readline kills the typed line, so only the second command runs.
    await page('window.__tarnelTerminals.get(arguments[0]).focus()', sessionIds[0])
    await driver.actions().sendKeys('echo KEPT-LINE').perform()
    await chord('a')
    await chord('k')
    await driver.actions().sendKeys('echo AFTER-KILL', Key.ENTER).perform()
    const lines = () => page(`const b = window.__tarnelTerminals.get(arguments[0]).buffer.active, out = []
      for (let y = 0; y < b.length; y++) out.push(b.getLine(y).translateToString(true))
      return out`, sessionIds[0])
    await driver.wait(async () => (await lines()).includes('AFTER-KILL'), 10000)
    assert.ok(!(await lines()).includes('KEPT-LINE'))
    assert.equal((await findAll('palette')).length, 0)
  })

  it('gives every open terminal the font size and scrollback set in Settings', async () => {
    await openSettings('terminal')
    await typeInto('setting-font-size', '18' + Key.ENTER)
    await typeInto('setting-scrollback', '20000' + Key.ENTER)
    await driver.wait(async () => (await terminalOptions()).every((t) => t.fontSize === 18 && t.scrollback === 20000), 10000)
    assert.equal(await setting('font_size'), '18')
    assert.equal(await setting('scrollback_buffer'), '20000')
    await shot('02-terminal-settings')
  })

  it('changes the master password only with the current one, and the stored login still opens', async () => {
    await openSettings('about')
    await driver.wait(async () => /^\d+\.\d+\.\d+/.test(await textOf('about-version')), 10000)
    await shot('03-about')
    await openSettings('vault')
    assert.match(await textOf('database-path'), new RegExp(`^${home.dir}/.+/tarnel\\.db$`))
    await (await find('change-master-password')).click()
    await find('app-dialog-field-2')
    await shot('04-change-password')
    await answerForm(['not the password', SECOND_MASTER, SECOND_MASTER])
    await expectAlert('The current master password is not correct. Nothing was changed.')

    await (await find('change-master-password')).click()
    await answerForm([FIRST_MASTER, SECOND_MASTER, SECOND_MASTER])
    await expectAlert('Master password changed successfully.')
    await (await find('settings-done')).click()

    // A restart: the old password is refused in a sentence, the new one opens
    // the vault, the theme comes back, and the stored password still logs in.
    await app.stop()
    await start()
    await typeInto('unlock-password', FIRST_MASTER + Key.ENTER)
    await driver.wait(async () => (await textOf('unlock-error')) !== '', 10000)
    assert.equal(await textOf('unlock-error'), 'Incorrect master password.')
    await shot('05-wrong-password')
    await typeInto('unlock-password', SECOND_MASTER + Key.ENTER)
    await skipFirstRunOffer()
    await driver.wait(async () => (await textOf('theme-button')) === 'Theme: Nord', 10000)
    await installTerminalHelpers(driver)
    await page('return window.__bench.open(arguments[0], true)', connection.id)
    assert.deepEqual(await terminalOptions(), [{ background: '#2e3440', fontSize: 18, scrollback: 20000 }])
  })

  it('imports a realistic export once, connects as its user without a host-key question, and adds nothing the second time', async () => {
    // The host's keys are learnt from the file, not from a first connect.
    await mustCall('internal/settings.SettingsService.Set', 'ssh_host_key_policy', 'ask')
    await mustCall('internal/app.TarnelApp.ForgetHostKey', '127.0.0.1', sshd.port, 'ssh-ed25519')
    const lines = [
      '[Bookmarks]', 'SubRep=', 'ImgNum=42',
      '[Bookmarks_1]', 'SubRep=Production\\Web Zürich', 'ImgNum=41',
      `Café web=#109#0%127.0.0.1%${sshd.port}%${sshd.user}%%-1%-1%%%%%0%0%0%%%-1%0%0%0%%1080%%0%0%1#MobaFont%10%0%0%-1%15%236,236,236%30,30,30%180,180,192%0%-1%0%%xterm%-1%0%_Std_Colors_0_%80%24%0%1%-1%<none>%%0%0%-1#0# #-1`,
      'desk=#91#4%10.0.0.7%%ana%%-1%%0%0%0%0%%1080%%0%0%1#MobaFont%10%0%0%-1%15%236,236,236%30,30,30#0# #-1',
      'telnet box=#98#1%10.0.0.8%23%%%2%%%%%0%0%%1080%#MobaFont%10#0# #-1',
      'bad port=#109#0%10.0.0.9%70000%root%%-1#0# #-1',
      '[Bookmarks_2]', 'SubRep=Production', 'ImgNum=41',
      '*Prod DB €=#109#0%10.0.0.10%0%postgres%%-1#0# #-1',
      '[SSH_Hostkeys]',
      puttyCacheLine(path.join(sshd.dir, 'host_ed25519.pub'), sshd.port, '127.0.0.1'),
      puttyCacheLine(path.join(sshd.dir, 'host_rsa.pub'), sshd.port, '127.0.0.1'),
      'ssh-dss@22:old.example=0x1,0x2,0x3,0x4',
      '[Colors]', 'ForegroundColour=236,236,236', 'BackgroundColour=36,36,36', 'CursorColour=180,180,192',
      'Black=0,0,0', 'Red=170,66,68', 'Green=126,141,83', 'Yellow=228,180,109', 'Blue=110,154,186',
      'Magenta=158,80,133', 'Cyan=128,213,207', 'White=204,204,204', '',
    ]
    const file = path.join(home.dir, 'MobaXterm export.mobaconf')
    fs.writeFileSync(file, cp1252(lines.join('\r\n')))

    await chooseImportFile(file)
    assert.deepEqual([await textOf('preview-connections'), await textOf('preview-groups'), await textOf('preview-host-keys')],
      ['4', '2', '3'])
    // Not UTF-8: read in the preselected Windows-1252.
    assert.equal(await (await find('import-code-page')).getAttribute('value'), 'windows-1252')
    await shot('06-import-preview')
    await (await find('import-run')).click()
    await find('import-complete')
    assert.match(await textOf('import-summary'),
      /^Stored 3 connections, 2 new groups( \(\d existing reused\))? and 2 host keys, and the terminal theme "MobaXTerm Import"\.$/)
    const skipped = await textOf('import-skipped')
    for (const name of ['telnet box', 'bad port', 'old.example']) assert.ok(skipped.includes(name), skipped)
    await shot('07-import-complete')
    await (await find('import-done')).click()

    // Folders nest, names arrive intact, the user name is kept.
    const flat = (list) => list.flatMap((g) => [g, ...flat(g.children ?? [])])
    const groups = flat(await mustCall('internal/connections.ConnectionService.ListGroups'))
    const production = groups.find((g) => g.name === 'Production' && !g.parentId)
    const web = groups.find((g) => g.name === 'Web Zürich')
    assert.ok(production && web && web.parentId === production.id, JSON.stringify(groups))
    const imported = await mustCall('internal/connections.ConnectionService.ListConnections')
    const cafe = imported.find((c) => c.name === 'Café web')
    assert.ok(cafe, JSON.stringify(imported.map((c) => c.name)))
    assert.equal(cafe.groupId, web.id)
    assert.equal(JSON.parse(cafe.options).username, sshd.user)
    assert.ok(imported.some((c) => c.name === 'Prod DB €' && c.port === 22 && c.groupId === production.id))
    assert.ok(imported.some((c) => c.name === 'desk' && c.protocol === 'rdp' && c.port === 3389))

    // The keys are the server's own, as ssh-keygen reads them.
    const keys = (await mustCall('internal/app.TarnelApp.ListHostKeys')).filter((k) => k.port === sshd.port)
      .map((k) => `${k.keyType} ${k.fingerprint}`).sort()
    assert.deepEqual(keys, [
      `ssh-ed25519 ${sha256Of(path.join(sshd.dir, 'host_ed25519.pub'))}`,
      `ssh-rsa ${sha256Of(path.join(sshd.dir, 'host_rsa.pub'))}`,
    ])
    const themes = await mustCall('internal/theme.ThemeService.List')
    assert.ok(themes.some((t) => t.name === 'MobaXTerm Import' && t.background === '#242424'))

    // Connect: the login is asked for with the imported user filled in, and
    // no host-key question comes.
    await page(`window.__imported = null
      window.__bench.open(arguments[0], true).then((id) => (window.__imported = id), (e) => (window.__imported = 'failed: ' + e))`,
    cafe.id)
    const user = await find('app-dialog-field-0')
    assert.equal(await user.getAttribute('value'), sshd.user)
    await shot('08-login-as-imported-user')
    await typeInto('app-dialog-field-1', sshd.password)
    await (await find('app-dialog-ok')).click()
    const opened = await driver.wait(async () => page('return window.__imported'), 30000)
    assert.ok(!String(opened).startsWith('failed'), opened)
    await page(`const t = window.__tarnelTerminals.get(arguments[0]); t.input('echo "I am $(whoami)"\\r')`, opened)
    await driver.wait(async () => page(`const b = window.__tarnelTerminals.get(arguments[0]).buffer.active
      for (let y = 0; y < b.length; y++) if (b.getLine(y).translateToString(true) === 'I am ' + arguments[1]) return true
      return false`, opened, sshd.user), 20000)
    await shot('09-imported-session')

    // The same file again adds nothing.
    await chooseImportFile(file)
    await (await find('import-run')).click()
    await find('import-complete')
    assert.match(await textOf('import-summary'), /^Stored 0 connections, 0 new groups \(\d existing reused\) and 0 host keys/)
    assert.match(await textOf('import-skipped'), /Café web: already present/)
    await (await find('import-done')).click()
    assert.equal((await mustCall('internal/connections.ConnectionService.ListConnections')).length, imported.length)
  })
})
