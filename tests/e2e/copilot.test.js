// The copilot in the real window: signed in with Claude Code's stored sign-in,
// it is asked for something, calls terminal_write on the open SSH session,
// waits for the user's Enter on its card, the command runs in the real shell
// on a real sshd, and the model's last answer shows. The AI provider is a
// stand-in speaking the Messages API's event stream over loopback HTTP.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { By, dataDir, eventually, Key, launchApp, screenshot as saveScreenshot, startDisplay, tempHome, testIdFinders, windowReaders } from './harness.js'
import { startProvider, textReply, toolReply } from './ai_provider.js'
import { sshdAvailable, startSshd } from './sshd.js'
import { inPage, openSSHConnection } from './terminal_page.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const MASTER = 'copilot e2e master 1'
const ACCESS_TOKEN = 'e2e-access-token'

describe('the copilot at work in an SSH session', { skip: !sshdAvailable() && 'needs root and /usr/sbin/sshd' }, () => {
  let sshd, provider, display, home, app, sessionId, connection
  const driver = () => app.driver
  const shot = async (name) => artifacts && saveScreenshot(app.driver, path.join(artifacts, `copilot-${name}.png`))
  const { find, findAll, textOf } = testIdFinders(driver)
  const { terminalText, activeSessionId, tabNames } = windowReaders(driver)
  const toolUseId = 'toolu_e2e_1'

  // The model: asked, it types into the session (or opens one); shown the result, it answers.
  function answer(request) {
    const last = request.messages.at(-1)
    const result = Array.isArray(last.content) && last.content.find((b) => b.type === 'tool_result')
    if (result) return textReply(result.tool_use_id === toolUseId ? 'The command ran: the terminal printed **hi**.' : 'The session is open.')
    const asked = last.content.find?.((b) => b.type === 'text')?.text ?? String(last.content)
    if (asked.includes('Open'))
      return toolReply([{ id: 'toolu_e2e_open', name: 'connect_ssh', input: { connectionId: connection.id } }])
    return toolReply([{ id: toolUseId, name: 'terminal_write', input: { sessionId, text: 'echo hi\n' } }], 'I will type it.')
  }

  before(async () => {
    sshd = await startSshd()
    provider = await startProvider(answer)
    display = await startDisplay()
    home = tempHome()
    // The sign-in Claude Code keeps, taken over by the program.
    fs.mkdirSync(path.join(home.dir, '.claude'))
    fs.writeFileSync(path.join(home.dir, '.claude', '.credentials.json'), JSON.stringify({
      claudeAiOauth: { accessToken: ACCESS_TOKEN, refreshToken: 'e2e-refresh-token', expiresAt: Date.now() + 3600_000 },
    }))
    app = await launchApp({ bin: process.env.TARNEL_BIN, display: display.display, home: home.dir })
    await app.driver.manage().setTimeouts({ script: 120000 })
    connection = await openSSHConnection(app, sshd, MASTER)
    // The page cannot set where the provider is; the database can.
    execFileSync('sqlite3', [path.join(dataDir(home.dir), 'tarnel.db'),
      `INSERT OR REPLACE INTO settings (key, value) VALUES ('ai_api_url', '${provider.baseURL}')`])
    sessionId = await inPage(app.driver, 'return window.__bench.open(arguments[0], true)', connection.id)
    // The offer to import made while there were no connections yet.
    for (const skip of await app.driver.findElements(By.css('[data-testid="first-run-skip"]'))) await skip.click()
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    await provider?.stop()
    home?.remove()
    await sshd?.stop()
  })

  it('opens from inside the terminal with Ctrl+Shift+A and signs in with Claude Code\'s sign-in', async () => {
    assert.equal(await activeSessionId(), sessionId)
    const terminal = await app.driver.findElement(By.css(`.terminal-container[data-session-id="${sessionId}"] textarea.xterm-helper-textarea`))
    await terminal.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'a'))
    await find('copilot-signed-out')
    await shot('01-signed-out')
    await (await find('copilot-import-claude-code')).click()
    await find('copilot-new')
    assert.deepEqual(await findAll('copilot-login-error'), [])
    await shot('02-signed-in')
  })

  it('types a command only after the user approves its card with Enter, and shows the answer', async () => {
    await (await find('copilot-new')).click()
    const input = await find('copilot-input')
    await input.sendKeys('Say hi in the terminal', Key.ENTER)

    const card = await find('copilot-tool-card')
    await eventually(async () => (await card.getAttribute('data-state')) === 'waiting', 'the approval card')
    assert.equal(await textOf('copilot-tool-keys'), 'echo hi\\n')
    // Nothing is typed before the answer.
    assert.doesNotMatch(await terminalText(sessionId), /^hi$/m)
    // The card holds the keyboard: Enter approves it.
    assert.equal(await app.driver.executeScript('return document.activeElement?.dataset.testid ?? null'), 'copilot-tool-card')
    await shot('03-approval')
    await app.driver.switchTo().activeElement().sendKeys(Key.ENTER)

    await eventually(async () => /^hi$/m.test(await terminalText(sessionId)), 'hi in the terminal', 20000)
    await eventually(async () => (await card.getAttribute('data-state')) === 'done', 'the card to be done')
    const lastAnswer = async () => (await findAll('copilot-answer')).at(-1)?.getAttribute('textContent')
    await eventually(async () => (await lastAnswer())?.includes('The command ran'), 'the answer', 20000)
    const last = (await findAll('copilot-answer')).at(-1)
    assert.equal(await last.findElement(By.css('strong')).getText(), 'hi')
    await eventually(async () => (await findAll('copilot-send')).length === 1, 'the exchange to end')
    await shot('04-answered')

    // Both requests went to the stand-in with the imported sign-in, the second carrying the call's result.
    assert.equal(provider.requests.length, 2)
    for (const r of provider.requests) assert.equal(r.headers.authorization, `Bearer ${ACCESS_TOKEN}`)
    const second = provider.requests[1].body.messages
    const result = second.at(-1).content.find((b) => b.type === 'tool_result')
    assert.equal(result.tool_use_id, toolUseId)
    assert.notEqual(result.is_error, true)
  })

  it('keeps the choice made in Settings › Copilot where the engine reads it', async () => {
    await (await find('settings-button')).click()
    await (await find('settings-nav-copilot')).click()
    const select = await find('setting-copilot_policy_terminal')
    await select.findElement(By.css('option[value="always"]')).click()
    await shot('05-settings')
    await eventually(async () => (await app.call('internal/settings.SettingsService.Get', 'copilot_policy_terminal')).value === 'always',
      'the stored policy')
    await (await find('settings-done')).click()
  })

  it('gives a session the copilot opened its own tab with a live terminal', async () => {
    const tabsBefore = (await tabNames()).length
    await (await find('copilot-back')).click()
    await (await find('copilot-new')).click()
    await (await find('copilot-input')).sendKeys('Open the test server', Key.ENTER)
    await eventually(async () => (await findAll('copilot-approve')).length === 1, 'the card asking to open a session')
    assert.equal(await textOf('copilot-tool-state'), 'Waiting for you')
    await (await find('copilot-approve')).click()

    await eventually(async () => (await tabNames()).length === tabsBefore + 1, 'a tab for the new session', 20000)
    const opened = await activeSessionId()
    assert.notEqual(opened, sessionId)
    assert.deepEqual((await tabNames()).slice(-1), ['test (2)'])
    // The terminal is attached: the remote shell's prompt shows in it.
    await eventually(async () => /tarneltest@.*\$/.test(await terminalText(opened)), 'the prompt of the new session', 20000)
    await eventually(async () => ((await findAll('copilot-answer')).length > 0 &&
      (await (await findAll('copilot-answer')).at(-1).getAttribute('textContent')).includes('The session is open')), 'the answer')
    await shot('06-session-opened')
  })
})
