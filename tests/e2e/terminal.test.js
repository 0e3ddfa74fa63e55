// The terminal in the real program against a real sshd on loopback: the
// shell integration leaves nothing on screen, output reaches xterm whole and
// in order through the flow control, a view that comes back after nobody
// listened gets its session going again, and the end of the shell is said in
// the terminal.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { eventually, launchApp, startDisplay, tempHome } from './harness.js'
import { sshdAvailable, startSshd } from './sshd.js'
import { inPage, openSSHConnection } from './terminal_page.js'

describe('the terminal against a real sshd', { skip: !sshdAvailable() && 'needs root and /usr/sbin/sshd' }, () => {
  let sshd, display, home, app, connection
  const page = (body, ...args) => inPage(app.driver, body, ...args)
  const open = (shown = true) => page('return window.__bench.open(arguments[0], arguments[1])', connection.id, shown)
  const run = (id, command, marker, timeoutMs = 60000) =>
    page('return window.__bench.run(arguments[0], arguments[1], arguments[2], arguments[3])', id, command, marker, timeoutMs)
  // The last n lines of the terminal's buffer, up to the cursor.
  const lastLines = (id, n) => page(`const t = window.__tarnelTerminals.get(arguments[0]); const b = t.buffer.active;
    const end = b.baseY + b.cursorY; const out = [];
    for (let y = Math.max(0, end - arguments[1] + 1); y <= end; y++) out.push(b.getLine(y).translateToString(true));
    return out`, id, n)

  before(async () => {
    sshd = await startSshd()
    display = await startDisplay()
    home = tempHome()
    // The program with its test calls: one tells when a session has stopped reading.
    app = await launchApp({ bin: process.env.TARNEL_DEV_BIN, display: display.display, home: home.dir })
    await app.driver.manage().setTimeouts({ script: 120000 })
    connection = await openSSHConnection(app, sshd, 'e2e master password 1')
  })
  after(async () => {
    await app?.stop()
    await display?.stop()
    home?.remove()
    await sshd?.stop()
  })

  it('shows no trace of the shell integration and one first prompt, and follows the folder', async () => {
    const id = await open()
    const lines = await page(`const b = window.__tarnelTerminals.get(arguments[0]).buffer.active; const out = [];
      for (let y = 0; y <= b.baseY + b.cursorY; y++) out.push(b.getLine(y).translateToString(true));
      return out`, id)
    // Above the prompt where open() typed its command: only the banner.
    const typed = lines.findIndex((l) => /\$ echo READY-/.test(l))
    assert.notEqual(typed, -1, lines.join('\n'))
    assert.deepEqual(lines.slice(0, typed).filter((l) => /\$ *$/.test(l)), [], lines.join('\n'))
    assert.deepEqual(lines.filter((l) => /_tarnel|tarnel:ready|eval '/.test(l)), [])

    await run(id, 'cd /tmp; echo "TRACES-$(history | grep -c "tarnel[_]osc7")-IN-"HISTORY', '-IN-HISTORY')
    const traces = await lastLines(id, 3)
    assert.ok(traces.includes('TRACES-0-IN-HISTORY'), traces.join('\n'))
    let cwd
    for (let i = 0; i < 200 && cwd !== '/tmp'; i++) {
      cwd = (await app.call('internal/app.TarnelApp.GetSessionCWD', id)).value
      if (cwd !== '/tmp') await new Promise((r) => setTimeout(r, 50))
    }
    assert.equal(cwd, '/tmp')
  })

  it('shows more than the flow-control window of output whole and in order', async () => {
    const id = await open()
    await run(id, 'seq 1 300000; echo SEQ-$((40+2))', 'SEQ-42')
    // The scrollback holds the last 5,000 lines (the default): consecutive numbers up to the end.
    const lines = await lastLines(id, 4800)
    const end = lines.findIndex((l) => l === '300000')
    assert.notEqual(end, -1)
    const numbers = lines.slice(0, end + 1).filter((l) => /^\d+$/.test(l)).map(Number)
    assert.ok(numbers.length > 4500, `only ${numbers.length} numbered lines`)
    numbers.forEach((n, i) => assert.equal(n, 300000 - numbers.length + 1 + i))
  })

  it('gets a session going again when its view comes back after nobody listened', async () => {
    // A session without a tab, shown only by a view of the test's own, so
    // that when that view goes nobody listens.
    const connected = await app.call('internal/app.TarnelApp.ConnectSSH', connection.id, 120, 40)
    assert.ok(connected.ok, connected.error)
    const id = connected.value
    await page('window.__tarnelMountTerminal(arguments[0], true)', id)
    await page(`for (let i = 0; i < 400; i++) {
        const t = window.__tarnelTerminals?.get(arguments[0])
        if (t && /\$ ?$/.test(t.buffer.active.getLine(t.buffer.active.baseY + t.buffer.active.cursorY).translateToString(true))) return
        await new Promise((r) => setTimeout(r, 25))
      }
      throw new Error('no prompt')`, id)
    await page('window.__tarnelUnmountTerminal(arguments[0])', id)
    // Several MiB while no view listens: the session stops reading past 2 MiB.
    const wrote = await app.call('internal/ssh.SSHService.Write', id, 'seq 1 1000000; echo AFTER-$((40+2))\n')
    assert.ok(wrote.ok, wrote.error)
    await eventually(async () => (await app.call('internal/devtools.DevService.Unacknowledged', id)).value > 2 * 1024 * 1024,
      'the session to stop reading', 30000)
    await page('window.__tarnelMountTerminal(arguments[0], true)', id)
    await page(`const t = window.__tarnelTerminals.get(arguments[0]);
      for (let i = 0; i < 600; i++) {
        const b = t.buffer.active, y = b.baseY + b.cursorY;
        for (let k = Math.max(0, y - 3); k <= y; k++) if (b.getLine(k).translateToString(true) === 'AFTER-42') return;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error('the session did not go on')`, id)
    const lines = await lastLines(id, 3)
    assert.deepEqual(lines.slice(0, 2), ['1000000', 'AFTER-42'])
  })

  it('says in the terminal when the shell has ended', async () => {
    const id = await open()
    await run(id, 'exit', 'Press Enter to reconnect')
    const lines = (await lastLines(id, 4)).join('\n')
    assert.match(lines, /\[Session closed: the remote shell exited\. Press Enter to reconnect\]/)
    // Typing into the ended session sends nothing and breaks nothing.
    await page('window.__tarnelTerminals.get(arguments[0]).input("ls")', id)
    assert.match((await lastLines(id, 4)).join('\n'), /Press Enter to reconnect\]/)
    // A view built again later (after a lock, say) hears it too.
    await page('window.__tarnelUnmountTerminal(arguments[0]); window.__tarnelMountTerminal(arguments[0], true)', id)
    await page(`const t = window.__tarnelTerminals.get(arguments[0]);
      for (let i = 0; i < 100; i++) {
        if (t.buffer.active.getLine(1)?.translateToString(true).includes('Press Enter to reconnect')) return;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error('no notice in the new view')`, id)
  })
})
