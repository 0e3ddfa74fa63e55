// Terminal helpers for end-to-end tests and benchmarks: functions installed
// in the page as window.__bench, and the set-up of a vault, a stored password
// and an SSH connection to a test sshd.
//
// Sessions are opened the way the page opens them: through the session
// store's connect when the main layout is there, else by ConnectSSH and a
// terminal view mounted by the automation hook.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const PAGE_HELPERS = String.raw`
window.__bench = (() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
  const post = async (name, ...args) => {
    const reply = await window.webkit.messageHandlers.tarnel.postMessage(
      JSON.stringify({ id: 'b' + Math.random().toString(36).slice(2, 20), name: 'tarnel/' + name, args }))
    return JSON.parse(reply)
  }
  const stores = () => window.__tarnelPinia._s
  const lineAt = (term, y) => term.buffer.active.getLine(y)?.translateToString(true) ?? ''
  const cursorLine = (term) => term.buffer.active.baseY + term.buffer.active.cursorY

  // Resolves when one of the last lines up to the cursor holds the marker.
  function waitForLine(term, marker, timeoutMs) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const y = cursorLine(term)
        for (let k = Math.max(0, y - 3); k <= y; k++) if (lineAt(term, k).includes(marker)) return true
        return false
      }
      if (check()) return resolve()
      const timer = setTimeout(() => { sub.dispose(); reject(new Error('timed out waiting for ' + marker)) }, timeoutMs)
      const sub = term.onWriteParsed(() => {
        if (check()) { clearTimeout(timer); sub.dispose(); resolve() }
      })
    })
  }

  async function unlock(password) {
    await stores().get('app').createVault(password)
  }

  // Opens a session of the connection and waits for its terminal.
  async function open(connectionId, shown) {
    const session = stores().get('session'), connections = stores().get('connection')
    let id
    if (connections && session && typeof session.connect === 'function') {
      if (typeof connections.loadAll === 'function') await connections.loadAll()
      const before = new Set(session.sessions.map((t) => t.id))
      await session.connect(connectionId)
      id = session.sessions.find((t) => !before.has(t.id))?.id
      if (!id) throw new Error('connect opened no tab: ' + session.lastError)
    } else {
      id = await post('internal/app.TarnelApp.ConnectSSH', connectionId, 120, 40)
      window.__tarnelMountTerminal(id, shown)
    }
    for (let i = 0; i < 400 && !window.__tarnelTerminals?.has(id); i++) await sleep(25)
    const term = window.__tarnelTerminals.get(id)
    term.input('echo READY-$((20+22))\r')
    await waitForLine(term, 'READY-42', 20000)
    return id
  }

  async function run(id, command, marker, timeoutMs) {
    const term = window.__tarnelTerminals.get(id)
    const done = waitForLine(term, marker, timeoutMs)
    const t0 = performance.now()
    term.input(command + '\r')
    await done
    return performance.now() - t0
  }

  // xterm.js alone: the same bytes straight into a fresh terminal of the
  // same size and options, in 32 KiB writes like the SSH blocks.
  async function parseRate(id, kind, count) {
    const term = window.__tarnelTerminals.get(id)
    let text
    if (kind === 'seq') {
      const parts = []
      for (let i = 1; i <= count; i++) parts.push(i + '\r\n')
      text = parts.join('')
    } else {
      // Lines of 76 Base64 letters, like the file the shell prints.
      const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
      const chunk = []
      let seed = 12345
      for (let n = 0; n < 1 << 20; n++) {
        if (n % 78 === 76) { chunk.push('\r\n'); n++; continue }
        seed = (seed * 1103515245 + 12345) >>> 0
        chunk.push(alphabet[seed >>> 26])
      }
      const block = chunk.join('')
      text = block.repeat(Math.ceil(count / block.length)).slice(0, count)
    }
    const el = document.createElement('div')
    const rect = term.element.getBoundingClientRect()
    el.style.cssText = 'position:fixed;left:0;top:0;z-index:2000;width:' + rect.width + 'px;height:' + rect.height + 'px'
    document.body.appendChild(el)
    const Terminal = term.constructor
    const fresh = new Terminal({ cols: term.cols, rows: term.rows, scrollback: 10000, convertEol: true,
      fontFamily: term.options.fontFamily, fontSize: term.options.fontSize, lineHeight: term.options.lineHeight, allowProposedApi: true })
    fresh.open(el)
    await sleep(100)
    const t0 = performance.now()
    // At most 2 MiB waiting, as the back end's flow control allows (xterm
    // drops writes beyond 50 MB waiting).
    await new Promise((resolve) => {
      const size = 32768
      let next = 0, waiting = 0
      const pump = () => {
        while (waiting < 64 && next < text.length) {
          const piece = text.slice(next, next + size)
          next += size
          waiting++
          fresh.write(piece, () => {
            waiting--
            if (next >= text.length && waiting === 0) resolve()
            else pump()
          })
        }
      }
      pump()
    })
    const ms = performance.now() - t0
    fresh.dispose()
    el.remove()
    return ms
  }

  // From a key to the frame that paints its echo.
  async function keystrokes(id, count) {
    const term = window.__tarnelTerminals.get(id)
    term.input('clear\r')
    await sleep(300)
    const samples = []
    for (let i = 0; i < count; i++) {
      if (i % 40 === 39) {
        term.input('\x15') // Ctrl+U keeps the line short
        await sleep(50)
      }
      const x = term.buffer.active.cursorX
      const t0 = performance.now()
      await new Promise((resolve) => {
        const parsed = term.onWriteParsed(() => {
          if (term.buffer.active.cursorX === x) return
          parsed.dispose()
          const rendered = term.onRender(() => { rendered.dispose(); resolve() })
        })
        term.input('a')
      })
      samples.push(performance.now() - t0)
      await sleep(15)
    }
    term.input('\x15')
    return samples
  }

  return { unlock, open, run, parseRate, keystrokes }
})()`

// Runs an async function body in the page; resolves with its value or
// rejects with the page's error.
export async function inPage(driver, body, ...args) {
  const r = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.stack || e) }))`, ...args)
  if (!r.ok) throw new Error(r.e)
  return r.v
}

// Waits for the automation hooks and installs window.__bench.
export async function installTerminalHelpers(driver) {
  for (let i = 0; ; i++) {
    if (await driver.executeScript('return !!window.__tarnelPinia')) break
    if (i === 200) throw new Error('no automation hooks in the page (navigator.webdriver unset?)')
    await sleep(50)
  }
  await driver.executeScript(PAGE_HELPERS)
}

// Creates the vault through the page, a stored password for the test user
// and a connection to the server (its key trusted without asking); returns
// the connection.
export async function openSSHConnection(app, sshd, master) {
  await installTerminalHelpers(app.driver)
  await inPage(app.driver, 'await window.__bench.unlock(arguments[0])', master)
  const mustCall = async (name, ...args) => {
    const r = await app.call(name, ...args)
    if (!r.ok) throw new Error(`${name}: ${r.error}`)
    return r.value
  }
  // The callers measure and test the terminal, not trust: the host's key is
  // remembered without the first-use question (ssh_ui.test.js answers it).
  await mustCall('internal/settings.SettingsService.Set', 'ssh_host_key_policy', 'accept-new')
  const credential = await mustCall('internal/app.TarnelApp.CreatePassword', 'test', sshd.user, sshd.password, '')
  return mustCall('internal/connections.ConnectionService.CreateConnection',
    { name: 'test', hostname: '127.0.0.1', port: sshd.port, protocol: 'ssh', credentialId: credential.id })
}
