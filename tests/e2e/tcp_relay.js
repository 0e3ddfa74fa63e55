// A TCP relay on 127.0.0.1 in front of a test server, for the tests that
// need a slow or broken network: it caps the bytes per second each way of
// each connection, and can cut every live connection and refuse new ones
// until it is let through again.

import net from 'node:net'

// Resolves to { port, setRate(bytesPerSecond), cut(), restore(), toClient(), accepted(), stop() }.
// rate: bytes per second each way of a connection; Infinity for no cap.
export async function startRelay({ targetPort, targetHost = '127.0.0.1', bytesPerSecond = Infinity }) {
  let rate = bytesPerSecond
  let down = false
  let toClient = 0 // bytes from the server to the client, over all connections
  let accepted = 0
  const live = new Set()

  // Copies from one socket to the other at no more than `rate`: a chunk goes
  // on at once, then the source waits for as long as that chunk should have
  // taken. The sockets' own back pressure is kept as well.
  function pipe(from, to, count) {
    let due = Date.now()
    let waits = 0
    const hold = () => { if (waits++ === 0) from.pause() }
    const release = () => { if (--waits === 0 && !from.destroyed) from.resume() }
    from.on('data', (chunk) => {
      count(chunk.length)
      if (!to.write(chunk)) {
        hold()
        to.once('drain', release)
      }
      if (!Number.isFinite(rate)) return
      const now = Date.now()
      due = Math.max(due, now) + (chunk.length * 1000) / rate
      if (due > now) {
        hold()
        setTimeout(release, due - now)
      }
    })
    from.on('end', () => to.end())
  }

  const server = net.createServer((client) => {
    if (down) {
      client.destroy()
      return
    }
    accepted++
    const target = net.connect({ host: targetHost, port: targetPort })
    const pair = { client, target }
    live.add(pair)
    const close = () => {
      client.destroy()
      target.destroy()
      live.delete(pair)
    }
    client.on('error', close)
    target.on('error', close)
    client.on('close', close)
    target.on('close', close)
    pipe(client, target, () => {})
    pipe(target, client, (n) => { toClient += n })
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolve)
  })

  return {
    port: server.address().port,
    setRate: (bps) => { rate = bps },
    // Like a cable pulled: both sides of every connection go at once, and
    // nobody gets through until restore().
    cut: () => {
      down = true
      for (const { client, target } of [...live]) {
        client.destroy()
        target.destroy()
      }
      live.clear()
    },
    restore: () => { down = false },
    toClient: () => toClient,
    accepted: () => accepted,
    stop: () => new Promise((resolve) => {
      for (const { client, target } of live) {
        client.destroy()
        target.destroy()
      }
      live.clear()
      server.close(() => resolve())
    }),
  }
}
