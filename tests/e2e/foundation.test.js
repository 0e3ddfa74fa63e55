// The real program on a fresh data directory: the page loads over the custom
// scheme, the bridge answers, the database is made, and the window keeps to
// its own origin.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { By, dataDir, launchApp, screenshot, startDisplay, tempHome, until } from './harness.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS

// A stand-in for the system browser: it writes each address it is given to a file.
function installFakeBrowser(homeDir) {
  const opened = path.join(homeDir, 'opened-urls.txt')
  const script = path.join(homeDir, 'fake-browser.sh')
  fs.writeFileSync(script, `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 })
  const apps = path.join(homeDir, '.local', 'share', 'applications')
  fs.mkdirSync(apps, { recursive: true })
  fs.writeFileSync(path.join(apps, 'tarnel-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test Browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`)
  fs.mkdirSync(path.join(homeDir, '.config'), { recursive: true })
  fs.writeFileSync(path.join(homeDir, '.config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=tarnel-test-browser.desktop\nx-scheme-handler/https=tarnel-test-browser.desktop\n')
  return () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').trim().split('\n') : [])
}

// The limit only stops a broken run from hanging.
async function eventually(check, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await check()
    if (v) return v
    if (Date.now() > end) return v
    await new Promise((r) => setTimeout(r, 50))
  }
}

describe('a fresh start of tarnel', () => {
  let display, home, app, openedUrls
  before(async () => {
    display = await startDisplay()
    home = tempHome()
    openedUrls = installFakeBrowser(home.dir)
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
  })

  it('shows the app at its own origin with the vault form after loading', async () => {
    await app.driver.wait(until.elementLocated(By.css('[data-testid="unlock-password"]')), 15000)
    assert.match(await app.driver.findElement(By.css('body')).getText(), /TARNEL\s*Create a master password/)
    assert.equal(await app.driver.getTitle(), 'Tarnel')
    assert.equal(await app.driver.getCurrentUrl(), 'tarnel://app/')
    // The stylesheet applies: the palette is on the root and the body uses it.
    const [bg, color] = await app.driver.executeScript(
      'const s = getComputedStyle(document.body); return [s.backgroundColor, s.color]')
    assert.equal(bg, 'rgb(13, 17, 23)')
    assert.equal(color, 'rgb(224, 224, 224)')
    if (artifacts) await screenshot(app.driver, path.join(artifacts, 'fresh-start.png'))
  })

  it('answers IsFirstRun through the real bridge and has made every table', async () => {
    assert.deepEqual(await app.call('internal/app.TarnelApp.IsFirstRun'), { ok: true, value: true })
    assert.deepEqual(await app.call('internal/app.TarnelApp.GetVersion'), { ok: true, value: '0.8.2' })
    const db = path.join(dataDir(home.dir), 'tarnel.db')
    const tables = execFileSync('sqlite3', [db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"])
      .toString().trim().split('\n')
    assert.deepEqual(tables, ['connection_history', 'connections', 'conversation_cache_tokens', 'conversations',
      'copilot_audit', 'credentials', 'groups',
      'host_keys', 'settings', 'ssh_keys', 'themes'])
    assert.match(fs.readFileSync(path.join(dataDir(home.dir), 'tarnel.log'), 'utf8'), /msg="starting Tarnel" version=0.8.2/)
  })

  it('delivers results, service errors, type errors and bridge failures as the page expects', async () => {
    const set = await app.call('internal/settings.SettingsService.Set', 'font_size', '16')
    assert.deepEqual(set, { ok: true, value: {} })
    assert.deepEqual(await app.call('internal/settings.SettingsService.Get', 'font_size'), { ok: true, value: '16' })
    assert.deepEqual(await app.call('internal/settings.SettingsService.Get', 'never_set'), { ok: true, value: '' })

    const wrongCount = await app.call('internal/settings.SettingsService.Get')
    assert.equal(wrongCount.ok, false)
    assert.equal(JSON.parse(wrongCount.error).kind, 'TypeError')
    const wrongType = await app.call('internal/settings.SettingsService.Set', 'font_size', 16)
    assert.equal(JSON.parse(wrongType.error).kind, 'TypeError')

    assert.deepEqual(await app.call('internal/app.TarnelApp.Nope'),
      { ok: false, error: 'unknown method: tarnel/internal/app.TarnelApp.Nope' })
    const malformed = await app.driver.executeAsyncScript(`const done = arguments[0];
      Promise.allSettled([
        window.webkit.messageHandlers.tarnel.postMessage('not json'),
        window.webkit.messageHandlers.tarnel.postMessage(42),
        window.webkit.messageHandlers.tarnel.postMessage(JSON.stringify({ id: 'x', args: [] })),
      ]).then((rs) => done(rs.map((r) => r.status + ':' + (r.reason && r.reason.message))))`)
    assert.deepEqual(malformed, Array(3).fill('rejected:malformed request'))
  })

  it('keeps the window on its own origin and runs no inline script', async () => {
    // An inline script runs as it is inserted, or is refused with a
    // violation event.
    const result = await app.driver.executeAsyncScript(`const done = arguments[0];
      document.addEventListener('securitypolicyviolation', (e) => done({ inline: window.__inline === 1, refused: e.blockedURI }));
      const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.appendChild(s);
      if (window.__inline === 1) done({ inline: true })`)
    assert.deepEqual(result, { inline: false, refused: 'inline' })
    // A navigation away is refused, and the refusal logged.
    const log = path.join(dataDir(home.dir), 'tarnel.log')
    await app.driver.executeScript(`location.href = 'https://example.invalid/away'`)
    assert.ok(await eventually(() => /msg="navigation kept out of the window" to=https:\/\/example\.invalid browser=false/
      .test(fs.readFileSync(log, 'utf8'))), 'no refused navigation in the log')
    assert.equal(await app.driver.getCurrentUrl(), 'tarnel://app/')
    const open = await app.call('shell:OpenURL', 'file:///etc/passwd')
    assert.equal(open.ok, false)
    assert.match(JSON.parse(open.error).message, /only http and https/)
  })

  it('opens web addresses and clicked links in the system browser, not in the window', async () => {
    assert.deepEqual(await app.call('shell:OpenURL', 'https://example.invalid/docs'), { ok: true, value: {} })
    await app.driver.executeScript(`const a = document.createElement('a'); a.id = 'ext';
      a.href = 'https://example.invalid/clicked'; a.textContent = 'link'; document.body.prepend(a)`)
    await app.driver.findElement(By.id('ext')).click()
    const urls = await eventually(() => openedUrls().length >= 2 && openedUrls())
    assert.deepEqual(urls, ['https://example.invalid/docs', 'https://example.invalid/clicked'])
    assert.equal(await app.driver.getCurrentUrl(), 'tarnel://app/')
  })

  it('quits when the page asks', async () => {
    await app.call('shell:Quit').catch(() => {})
    const gone = await eventually(async () => {
      try {
        await app.driver.getTitle()
        return false
      } catch {
        return true
      }
    }, 10000)
    assert.ok(gone, 'the window is still there')
  })
})

describe('the loading screen', () => {
  let display, home, app
  before(async () => {
    display = await startDisplay()
    home = tempHome()
    app = await launchApp({ bin: process.env.TARNEL_DEV_BIN, display: display.display, home: home.dir })
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
  })

  it('shows TARNEL and Loading... while the first-run question is open', async () => {
    // The question stays open until the test lets it answer.
    await app.call('internal/devtools.DevService.HoldFirstRun', true)
    await app.driver.navigate().refresh()
    const loading = await app.driver.wait(until.elementLocated(By.css('[data-testid="loading"]')), 15000)
    assert.match(await loading.getText(), /TARNEL\s*Loading\.\.\./)
    if (artifacts) await screenshot(app.driver, path.join(artifacts, 'loading.png'))
    await app.call('internal/devtools.DevService.HoldFirstRun', false)
    await app.driver.wait(until.elementLocated(By.css('[data-testid="unlock-password"]')), 15000)
  })

  it('delivers events in order, only after the page is ready, and answers overlapping calls concurrently', async () => {
    // Each Meet call answers only once the other has arrived too: both say
    // true only when the bridge ran them side by side.
    const got = await app.driver.executeAsyncScript(`const done = arguments[0];
      const seen = []; const orig = window.__tarnelDispatch;
      window.__tarnelDispatch = (batch) => { for (const [name, value] of batch) if (name === 'ssh:data:order') seen.push(atob(value).split(':')[0]); orig(batch) };
      const post = (name, args) => window.webkit.messageHandlers.tarnel.postMessage(JSON.stringify({ id: String(Math.random()), name, args }));
      const meet = () => post('tarnel/internal/devtools.DevService.Meet', ['overlap', 2]).then(JSON.parse);
      Promise.all([meet(), meet()])
        .then((met) => {
          post('tarnel/internal/devtools.DevService.EmitBlocks', ['order', 500, 1000]);
          const wait = () => seen.length >= 500 ? done({ seen, met }) : setTimeout(wait, 20); wait() })`)
    assert.equal(got.seen.length, 500)
    assert.deepEqual(got.seen.map(Number), [...Array(500).keys()])
    assert.deepEqual(got.met, [true, true], 'the two calls did not run side by side')
  })

  it('runs the input of one session in the order sent', async () => {
    const values = Array.from({ length: 200 }, (_, i) => String(i))
    await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      Promise.all(arguments[0].map((v) => window.webkit.messageHandlers.tarnel.postMessage(
        JSON.stringify({ id: v, name: 'tarnel/internal/devtools.DevService.Append', args: ['s1', v] })))).then(() => done())`, values)
    assert.deepEqual(await app.call('internal/devtools.DevService.Appended', 's1'), { ok: true, value: values })
  })
})
