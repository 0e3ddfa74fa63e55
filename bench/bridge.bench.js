// The bridge in the real window (tarnel-dev under WebKitWebDriver): call round
// trip and the rate at which 32 KiB output blocks reach the page as events.
// Prints RESULT lines for bench/run.sh.

import { launchApp, startDisplay, tempHome } from '../tests/e2e/harness.js'

const display = await startDisplay()
const home = tempHome()
const app = await launchApp({ bin: process.env.TARNEL_DEV_BIN, display: display.display, home: home.dir })
try {
  await app.driver.manage().setTimeouts({ script: 300000 })
  const rt = await app.driver.executeAsyncScript(`const done = arguments[0];
    const post = (args) => window.webkit.messageHandlers.tarnel.postMessage(
      JSON.stringify({ id: String(Math.random()), name: 'tarnel/internal/devtools.DevService.Echo', args }));
    (async () => {
      for (let i = 0; i < 200; i++) await post(['warm-up']);
      // The page's clock is coarse (about 1 ms), so each sample is the mean of
      // a group of 20 calls made one after another.
      const times = [];
      for (let g = 0; g < 200; g++) {
        const t = performance.now();
        for (let i = 0; i < 20; i++) await post(['x' + i]);
        times.push((performance.now() - t) / 20);
      }
      times.sort((a, b) => a - b);
      done({ p50: times[Math.floor(times.length * 0.5)], p99: times[Math.floor(times.length * 0.99)] })
    })()`)
  console.log(`RESULT\tbridge call round trip p50 (groups of 20)\t${rt.p50.toFixed(3)}\tms\t< 1 ms\t-`)
  console.log(`RESULT\tbridge call round trip p99 (groups of 20)\t${rt.p99.toFixed(3)}\tms\t-\t-`)

  const blocks = 4000
  const size = 32768
  const ev = await app.driver.executeAsyncScript(`const done = arguments[2];
    const [blocks, size] = [arguments[0], arguments[1]];
    let next = 0, inOrder = true, bytes = 0, t0 = 0;
    const orig = window.__tarnelDispatch;
    window.__tarnelDispatch = (batch) => {
      for (const [name, value] of batch) {
        if (name !== 'ssh:data:bench') continue;
        if (next === 0) t0 = performance.now();
        // The block's number is in its first bytes; the rest is counted, not
        // decoded: this measures delivery, not the terminal's own decoding.
        const head = atob(value.slice(0, 16));
        bytes += value.length / 4 * 3 - (value.endsWith('==') ? 2 : value.endsWith('=') ? 1 : 0);
        if (parseInt(head.slice(0, head.indexOf(':')), 10) !== next) inOrder = false;
        next++;
        if (next === blocks) done({ ms: performance.now() - t0, bytes, inOrder, delivered: next });
      }
      orig(batch);
    };
    window.webkit.messageHandlers.tarnel.postMessage(JSON.stringify({ id: 'emit',
      name: 'tarnel/internal/devtools.DevService.EmitBlocks', args: ['bench', blocks, size] }));`, blocks, size)
  const mbps = ev.bytes / 1e6 / (ev.ms / 1000)
  console.log(`RESULT\t32 KiB output blocks as events (${ev.delivered} blocks, ${ev.inOrder ? 'in order' : 'OUT OF ORDER'})\t${mbps.toFixed(1)}\tMB/s\t>= 60 MB/s in order\t-`)
} finally {
  await app.stop()
  await display.stop()
  home.remove()
}
