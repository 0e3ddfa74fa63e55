// Opening an RDP tab in the real window, for end-to-end tests and benchmarks:
// the vault through the page's own store, the credential and connection
// through the bridge, the connect through the session store, as a user's
// double click would. Reads the view's counters (window.__tarnelRdpViews).

const FIXED_1080P = '{"desktopSize":{"width":1920,"height":1080}}'

const store = `const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
  const store = (name) => pinia._s.get(name);`

// Creates the vault (which unlocks the page), a password credential and an
// RDP connection to the fixture's server, whose certificate is remembered
// without the first-use question. The desktop is a fixed 1920 x 1080 unless
// other options are given ('{}' follows the tab). Resolves with the
// connection id.
export async function createRdpConnection(driver, rdp, master = 'e2e-master-password', options = FIXED_1080P) {
  return makeConnection(driver, rdp, master, options)
}

// Another connection, in a vault that is open already.
export async function addRdpConnection(driver, rdp, options = FIXED_1080P) {
  return makeConnection(driver, rdp, null, options)
}

async function makeConnection(driver, rdp, master, options) {
  const made = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [port, user, password, master, options] = [arguments[0], arguments[1], arguments[2], arguments[3], arguments[4]];
    const call = (name, ...args) => window.webkit.messageHandlers.tarnel
      .postMessage(JSON.stringify({ id: 'e2e' + Math.random().toString(36).slice(2, 18), name: 'tarnel/' + name, args }))
      .then((r) => JSON.parse(r));
    ${store}
    (async () => {
      if (master !== null) await store('app').createVault(master);
      // The desktop is under test here, not trust: its certificate is remembered without asking.
      await call('internal/settings.SettingsService.Set', 'ssh_host_key_policy', 'accept-new');
      const cred = await call('internal/app.TarnelApp.CreatePassword', 'e2e rdp', user, password, '');
      const conn = await call('internal/connections.ConnectionService.CreateConnection', {
        name: 'e2e rdp', hostname: '127.0.0.1', port, protocol: 'rdp', groupId: null, credentialId: cred.id,
        color: '', tags: [], notes: '', options });
      return conn.id;
    })().then((id) => done({ ok: true, id }), (e) => done({ ok: false, error: String(e && e.message || e) }))`,
  rdp.port, rdp.user, rdp.password, master, options)
  if (!made.ok) throw new Error(`creating the RDP connection failed: ${made.error}`)
  return made.id
}

// Connects through the session store and resolves with the new tab's session id.
export async function openRdpTab(driver, connectionId) {
  const opened = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const id = arguments[0];
    ${store}
    (async () => {
      for (let i = 0; i < 100 && !(store('session') && store('connection')); i++) await new Promise((r) => setTimeout(r, 50));
      const session = store('session'), conns = store('connection');
      if (!session || typeof session.connect !== 'function' || !conns)
        throw new Error('no session store with connect() in this build: the main layout is not merged yet');
      // The main layout offers an import when it found no connections; that
      // dialog would sit over the desktop. It comes, if at all, once the
      // layout's first load is done.
      for (let i = 0; i < 40; i++) {
        const skip = document.querySelector('[data-testid="first-run-skip"]');
        if (skip) { skip.click(); break }
        await new Promise((r) => setTimeout(r, 50));
      }
      await conns.loadAll();
      // A failed connect ends in an alert, which would stall the driver.
      const alert = window.alert;
      window.alert = (message) => console.error(message);
      try {
        session.lastError = null;
        await session.connect(id);
      } finally {
        window.alert = alert;
      }
      if (session.lastError) throw new Error(session.lastError);
      return session.activeSessionId;
    })().then((sid) => done({ ok: true, sid }), (e) => done({ ok: false, error: String(e && e.message || e) }))`,
  connectionId)
  if (!opened.ok) throw new Error(`opening the RDP tab failed: ${opened.error}`)
  return opened.sid
}

// Shows the tab with this session id, or hides every tab for null.
export async function setActiveSession(driver, sessionId) {
  await driver.executeScript(`${store} store('session').activeSessionId = arguments[0]`, sessionId)
}

// The counters of one view: { framesDrawn, probeFrames, requests, lastSeq, width, height, box }.
export async function viewStats(driver, sessionId) {
  return driver.executeScript(`const v = window.__tarnelRdpViews && window.__tarnelRdpViews.get(arguments[0]);
    return v ? { framesDrawn: v.framesDrawn, probeFrames: v.probeFrames ?? 0, requests: v.requests, lastSeq: v.lastSeq, width: v.canvas.width, height: v.canvas.height,
      box: v.canvas.getBoundingClientRect().toJSON() } : null`, sessionId)
}

export async function waitForFrames(driver, sessionId, min = 1, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await viewStats(driver, sessionId)
    if (v && v.framesDrawn >= min) return v
    if (Date.now() > end) throw new Error(`no frames drawn for ${sessionId}: ${JSON.stringify(v)}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

// Makes the view count whole remote frames by the colour of one pixel that
// changes with every frame (probeFrames).
export async function setFrameProbe(driver, sessionId, x, y) {
  await driver.executeScript('window.__tarnelRdpViews.get(arguments[0]).probe = { x: arguments[1], y: arguments[2] }', sessionId, x, y)
}

// The frame requests one view has sent so far.
export async function frameRequests(driver, sessionId) {
  return (await viewStats(driver, sessionId))?.requests ?? 0
}
