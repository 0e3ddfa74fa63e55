// The copilot in the real window: signed in with an API key, with Claude
// Code's stored sign-in and through the browser's loopback callback, it is
// asked for something, calls terminal_write on the open SSH session, waits
// for the user's Enter on its card, the command runs in the real shell on a
// real sshd, and the model's last answer shows; a denied or stopped card
// never reaches the shell, and a hostile answer renders inert. The AI
// provider is a stand-in speaking the Messages API's event stream and the
// token endpoint over loopback HTTP.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { By, dataDir, eventually, Key, launchApp, screenshot as saveScreenshot, startDisplay, tempHome, testIdFinders, windowReaders } from './harness.js'
import { startProvider, textReply, toolReply } from './ai_provider.js'
import { sshdAvailable, startSshd } from './sshd.js'
import { inPage, openSSHConnection } from './terminal_page.js'

const artifacts = process.env.TARNEL_E2E_ARTIFACTS
const MASTER = 'copilot e2e master 1'
const ACCESS_TOKEN = 'e2e-access-token'
const OAUTH_TOKEN = 'e2e-oauth-access-token'
const AI = 'internal/ai.AIService'
const HOSTILE = 'Here:\n\n<img src=x onerror="window.__pwned=1">\n\n<script>window.__pwned=2</script>\n\n' +
  '[click me](javascript:window.__pwned=3) and <a href="javascript:window.__pwned=4">this</a>.'

// What a browser does with the sign-in's redirect: one GET, its status and page.
function browserGet(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { autoSelectFamily: true }, (res) => {
      let body = ''
      res.setEncoding('utf8')
      res.on('data', (d) => { body += d })
      res.on('end', () => resolve({ status: res.statusCode, body }))
    }).on('error', reject)
  })
}

// The user's words in a request's message, without the engine's note about the session.
const userText = (message) => (typeof message.content === 'string' ? message.content
  : message.content.filter((b) => b.type === 'text' && !b.text.startsWith('[context] ')).map((b) => b.text).join('\n'))
const contextNote = (message) => (Array.isArray(message.content)
  ? message.content.find((b) => b.type === 'text' && b.text.startsWith('[context] '))?.text ?? '' : '')

describe('the copilot at work in an SSH session', { skip: !sshdAvailable() && 'needs root and /usr/sbin/sshd' }, () => {
  let sshd, provider, display, home, app, sessionId, connection
  const driver = () => app.driver
  const shot = async (name) => artifacts && saveScreenshot(app.driver, path.join(artifacts, `copilot-${name}.png`))
  const { find, findAll, textOf } = testIdFinders(driver)
  const { terminalText, activeSessionId, tabNames } = windowReaders(driver)
  const toolUseId = 'toolu_e2e_1'
  const panelHas = (css) => app.driver.executeScript(`return document.querySelector('[data-testid="copilot-panel"]').querySelectorAll(arguments[0]).length`, css)
  const lastAnswer = async () => (await (await findAll('copilot-answer')).at(-1)?.getAttribute('textContent')) ?? ''
  const exchangeEnded = () => eventually(async () => (await findAll('copilot-send')).length === 1, 'the exchange to end', 20000)

  // The model: asked, it types into the session (or opens one); shown the result, it answers.
  function answer(request) {
    const last = request.messages.at(-1)
    const asked = userText(last)
    const result = Array.isArray(last.content) && last.content.find((b) => b.type === 'tool_result')
    if (result && !asked) {
      if (result.tool_use_id === 'toolu_e2e_deny')
        return textReply(`Understood, I did not type it. ${userText({ content: result.content })}`)
      return textReply(result.tool_use_id === toolUseId ? 'The command ran: the terminal printed **hi**.' : 'The session is open.')
    }
    if (asked.includes('Open'))
      return toolReply([{ id: 'toolu_e2e_open', name: 'connect_ssh', input: { connectionId: connection.id } }])
    if (asked.includes('Clean up'))
      return toolReply([{ id: 'toolu_e2e_deny', name: 'terminal_write', input: { sessionId, text: 'echo never-typed-1\n' } }])
    if (asked.includes('Wait'))
      return toolReply([{ id: 'toolu_e2e_wait', name: 'terminal_write', input: { sessionId, text: 'echo never-typed-2\n' } }])
    if (asked.includes('Markdown')) return textReply(HOSTILE)
    if (asked.includes('Hello')) return textReply('Hello back.')
    return toolReply([{ id: toolUseId, name: 'terminal_write', input: { sessionId, text: 'echo hi\n' } }], 'I will type it.')
  }

  before(async () => {
    sshd = await startSshd()
    provider = await startProvider(answer, {
      token: { access_token: OAUTH_TOKEN, refresh_token: 'e2e-oauth-refresh-token', expires_in: 3600, token_type: 'Bearer' },
    })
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
      `INSERT OR REPLACE INTO settings (key, value) VALUES ('ai_api_url', '${provider.baseURL}'),
         ('ai_oauth_token_url', '${provider.baseURL}/v1/oauth/token')`])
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

  const signOut = async () => {
    await (await find('copilot-sign-out')).click()
    await find('copilot-signed-out')
  }
  const aiCall = async (name, ...args) => {
    const r = await app.call(`${AI}.${name}`, ...args)
    assert.ok(r.ok, `${name}: ${r.error}`)
    return r.value
  }

  it('opens from inside the terminal with Ctrl+Shift+A, keeps an API key in the vault, and signing out removes it', async () => {
    assert.equal(await activeSessionId(), sessionId)
    const terminal = await app.driver.findElement(By.css(`.terminal-container[data-session-id="${sessionId}"] textarea.xterm-helper-textarea`))
    await terminal.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'a'))
    await find('copilot-signed-out')
    await shot('01-signed-out')
    await (await find('copilot-api-key')).sendKeys('sk-ant-e2e-key', Key.ENTER)
    await find('copilot-new')
    assert.equal(await textOf('copilot-api-key-in-use'), 'Signed in with an API key')
    assert.equal(await aiCall('HasAPIKey'), true)
    await shot('02-signed-in-with-key')
    // The key is what the provider is asked with.
    await (await find('copilot-new')).click()
    await (await find('copilot-input')).sendKeys('Hello', Key.ENTER)
    await eventually(async () => (await lastAnswer()).includes('Hello back.'), 'the answer', 20000)
    await exchangeEnded()
    assert.equal(provider.requests.length, 1)
    assert.equal(provider.requests[0].headers['x-api-key'], 'sk-ant-e2e-key')
    assert.equal(provider.requests[0].headers.authorization, undefined)
    provider.requests.length = 0
    await (await find('copilot-back')).click()
    await signOut()
    assert.equal(await aiCall('HasAPIKey'), false)
    assert.equal(await aiCall('IsAuthenticated'), false)
  })

  it('signs in with Claude Code\'s sign-in', async () => {
    await (await find('copilot-import-claude-code')).click()
    await find('copilot-new')
    assert.deepEqual(await findAll('copilot-login-error'), [])
    assert.deepEqual(await findAll('copilot-api-key-in-use'), [])
    await signOut()
  })

  it('signs in through the browser: the loopback callback takes the code and the token endpoint\'s token is used', async () => {
    await (await find('copilot-sign-in')).click()
    await find('copilot-login-waiting')
    // The automation build opens no browser; it tells where it would have gone.
    const opened = await eventually(async () => {
      const r = await app.call('shell:LastOpenedURL')
      return r.ok && r.value ? r.value : null
    }, 'the sign-in page to be asked for')
    const authorize = new URL(opened)
    const redirect = authorize.searchParams.get('redirect_uri')
    const state = authorize.searchParams.get('state')
    assert.match(redirect, /^http:\/\/(127\.0\.0\.1|localhost):\d+\//)
    assert.ok(state)

    // A callback with another state is refused, asks no token, and ends that sign-in.
    const forged = await browserGet(`${redirect}?code=thecode&state=not-${state}`)
    assert.notEqual(forged.status, 200)
    await find('copilot-login-error')
    assert.equal(provider.tokenRequests.length, 0)

    await (await find('copilot-sign-in')).click()
    const again = new URL(await eventually(async () => {
      const r = await app.call('shell:LastOpenedURL')
      return r.ok && r.value && r.value !== opened ? r.value : null
    }, 'the sign-in page asked for again'))
    const [redirect2, state2] = [again.searchParams.get('redirect_uri'), again.searchParams.get('state')]
    assert.notEqual(state2, state)
    await shot('03-login-waiting')

    const page = await browserGet(`${redirect2}?code=thecode&state=${encodeURIComponent(state2)}`)
    assert.equal(page.status, 200)
    await find('copilot-new')
    assert.equal(provider.tokenRequests.length, 1)
    const exchange = JSON.parse(provider.tokenRequests[0].body)
    assert.equal(exchange.code, 'thecode')
    assert.equal(exchange.redirect_uri, redirect2)
    assert.ok(exchange.code_verifier)
    assert.equal(await aiCall('HasAPIKey'), false)
  })

  it('types a command only after the user approves its card with Enter, and shows the answer', async () => {
    await (await find('copilot-new')).click()
    // The active tab is what the copilot acts on.
    assert.equal(await textOf('copilot-target'), 'Acting on: test · 127.0.0.1 (SSH)')
    const input = await find('copilot-input')
    await input.sendKeys('Say hi in the terminal', Key.ENTER)

    const card = await find('copilot-tool-card')
    await eventually(async () => (await card.getAttribute('data-state')) === 'waiting', 'the approval card')
    assert.equal(await textOf('copilot-tool-keys'), 'echo hi\\n')
    // Nothing is typed before the answer.
    assert.doesNotMatch(await terminalText(sessionId), /^hi$/m)
    // The card holds the keyboard: Enter approves it.
    assert.equal(await app.driver.executeScript('return document.activeElement?.dataset.testid ?? null'), 'copilot-tool-card')
    await shot('04-approval')
    await app.driver.switchTo().activeElement().sendKeys(Key.ENTER)

    await eventually(async () => /^hi$/m.test(await terminalText(sessionId)), 'hi in the terminal', 20000)
    await eventually(async () => (await card.getAttribute('data-state')) === 'done', 'the card to be done')
    await eventually(async () => (await lastAnswer()).includes('The command ran'), 'the answer', 20000)
    const last = (await findAll('copilot-answer')).at(-1)
    assert.equal(await last.findElement(By.css('strong')).getText(), 'hi')
    await exchangeEnded()
    await shot('05-answered')

    // Both requests went to the stand-in with the browser's sign-in, the second carrying the call's result.
    assert.equal(provider.requests.length, 2)
    for (const r of provider.requests) assert.equal(r.headers.authorization, `Bearer ${OAUTH_TOKEN}`)
    const question = provider.requests[0].body.messages.at(-1)
    assert.equal(userText(question), 'Say hi in the terminal')
    assert.match(contextNote(question), new RegExp(sessionId))
    const second = provider.requests[1].body.messages
    const result = second.at(-1).content.find((b) => b.type === 'tool_result')
    assert.equal(result.tool_use_id, toolUseId)
    assert.notEqual(result.is_error, true)
  })

  it('denies a card with Escape and a reason: the shell never gets the command, the model hears why', async () => {
    await (await find('copilot-back')).click()
    await (await find('copilot-new')).click()
    await (await find('copilot-input')).sendKeys('Clean up the temp files', Key.ENTER)
    const card = await eventually(async () => {
      const c = (await findAll('copilot-tool-card')).at(-1)
      return c && (await c.getAttribute('data-state')) === 'waiting' ? c : null
    }, 'the approval card')
    const before = provider.requests.length
    await (await find('copilot-deny-reason')).sendKeys('not on a Friday', Key.ESCAPE)
    await eventually(async () => (await card.getAttribute('data-state')) === 'denied', 'the card to be denied')
    await eventually(async () => (await lastAnswer()).includes('did not type it'), 'the model\'s answer', 20000)
    assert.match(await lastAnswer(), /not on a Friday/)
    await exchangeEnded()
    await shot('06-denied')

    const result = provider.requests[before].body.messages.at(-1).content.find((b) => b.type === 'tool_result')
    assert.equal(result.tool_use_id, 'toolu_e2e_deny')
    assert.equal(result.is_error, true)
    assert.doesNotMatch(await terminalText(sessionId), /never-typed-1/)
  })

  it('stops while a card waits: the card is cancelled and the panel takes the next question', async () => {
    await (await find('copilot-input')).sendKeys('Wait for me', Key.ENTER)
    const card = await eventually(async () => {
      const c = (await findAll('copilot-tool-card')).at(-1)
      return c && (await c.getAttribute('data-state')) === 'waiting' ? c : null
    }, 'the approval card')
    await (await find('copilot-stop')).click()
    await eventually(async () => (await card.getAttribute('data-state')) === 'cancelled', 'the card to be cancelled')
    await exchangeEnded()
    assert.deepEqual(await findAll('copilot-error'), [])
    await shot('07-stopped')
    assert.doesNotMatch(await terminalText(sessionId), /never-typed-2/)
  })

  it('renders a hostile Markdown answer inert in the real view, asked with no session pointed at', async () => {
    const menu = await find('copilot-target-choice')
    await menu.findElement(By.css('option[value="-"]')).click()
    await eventually(async () => (await textOf('copilot-target')) === 'Acting on: no session', 'no session pointed at')
    await shot('08-no-session')
    const before = provider.requests.length
    await (await find('copilot-input')).sendKeys('Show me some Markdown', Key.ENTER)
    await eventually(async () => (await lastAnswer()).includes('click me'), 'the hostile answer', 20000)
    await exchangeEnded()
    await shot('09-hostile-answer')

    assert.equal(await app.driver.executeScript('return window.__pwned'), null)
    assert.equal(await panelHas('img, script, iframe, [onerror]'), 0)
    assert.equal(await panelHas('a[href^="javascript"]'), 0)
    // Clicking what is left of the links runs nothing either.
    for (const a of await (await findAll('copilot-answer')).at(-1).findElements(By.css('a'))) await a.click()
    assert.equal(await app.driver.executeScript('return window.__pwned'), null)

    assert.doesNotMatch(contextNote(provider.requests[before].body.messages.at(-1)), new RegExp(sessionId))
    // Back to following the active tab.
    await menu.findElement(By.css('option[value=""]')).click()
    await eventually(async () => (await textOf('copilot-target')) === 'Acting on: test · 127.0.0.1 (SSH)', 'the active tab pointed at')
  })

  it('keeps the choice made in Settings › Copilot where the engine reads it', async () => {
    await (await find('settings-button')).click()
    await (await find('settings-nav-copilot')).click()
    const select = await find('setting-copilot_policy_terminal')
    await select.findElement(By.css('option[value="always"]')).click()
    // What is taken out before anything reaches the model, as the engine says it.
    const redactions = await eventually(async () => {
      const items = await findAll('copilot-redaction')
      return items.length ? Promise.all(items.map((i) => i.getText())) : null
    }, 'the redaction list')
    assert.ok(redactions.every((r) => r.trim().length > 0))
    await app.driver.executeScript('document.querySelector(\'[data-testid="copilot-redactions"]\').scrollIntoView()')
    await shot('10-settings')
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
    await shot('11-session-opened')
  })
})
