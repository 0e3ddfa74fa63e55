// A stand-in for the AI provider: the Messages API over real HTTP on
// loopback, answering each request with server-sent events exactly as the
// provider streams them, and the sign-in's token endpoint. What it answers is
// the test's own function of the request; every request is kept for the test
// to look at.

import http from 'node:http'

const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`

// Text cut into three pieces, as the provider streams it.
function pieces(text) {
  const step = Math.max(1, Math.ceil(text.length / 3))
  const out = []
  for (let i = 0; i < text.length; i += step) out.push(text.slice(i, i + step))
  return out
}

function messageStart(inputTokens) {
  return event('message_start', {
    type: 'message_start',
    message: {
      id: `msg_${Math.random().toString(36).slice(2, 12)}`, type: 'message', role: 'assistant',
      model: 'claude-sonnet-4-20250514', content: [], stop_reason: null, stop_sequence: null,
      usage: { input_tokens: inputTokens, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, output_tokens: 1 },
    },
  }) + event('ping', { type: 'ping' })
}

function textBlock(index, text) {
  return event('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } })
    + pieces(text).map((p) => event('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: p } })).join('')
    + event('content_block_stop', { type: 'content_block_stop', index })
}

function toolBlock(index, { id, name, input }) {
  // The input arrives as JSON text in pieces that are not JSON on their own, after an empty one.
  const parts = ['', ...pieces(JSON.stringify(input))]
  return event('content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id, name, input: {} } })
    + parts.map((p) => event('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: p } })).join('')
    + event('content_block_stop', { type: 'content_block_stop', index })
}

function messageEnd(stopReason, outputTokens) {
  return event('message_delta', { type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: outputTokens } })
    + event('message_stop', { type: 'message_stop' })
}

/** A reply of text only, ending the turn. */
export function textReply(text, { inputTokens = 120, outputTokens = 30 } = {}) {
  return messageStart(inputTokens) + textBlock(0, text) + messageEnd('end_turn', outputTokens)
}

/** A reply that calls tools, after an optional sentence. */
export function toolReply(calls, text = '', { inputTokens = 100, outputTokens = 40 } = {}) {
  let index = 0
  let out = messageStart(inputTokens)
  if (text) out += textBlock(index++, text)
  for (const c of calls) out += toolBlock(index++, c)
  return out + messageEnd('tool_use', outputTokens)
}

/**
 * Starts the provider; `answer(request)` gets the parsed request body and
 * returns the whole event stream to send; `token` is what POST
 * /v1/oauth/token answers. Resolves with its base address, the requests
 * seen (messages and token requests apart) and stop().
 */
export async function startProvider(answer, { token = null } = {}) {
  const requests = []
  const tokenRequests = []
  const server = http.createServer((req, res) => {
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (d) => { body += d })
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/v1/oauth/token' && token) {
        tokenRequests.push({ headers: req.headers, body })
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify(token))
        return
      }
      if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
        res.writeHead(404, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: `no ${req.method} ${req.url}` } }))
        return
      }
      let parsed
      try {
        parsed = JSON.parse(body)
      } catch {
        res.writeHead(400, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ type: 'error', error: { type: 'invalid_request_error', message: 'body is not JSON' } }))
        return
      }
      requests.push({ url: req.url, headers: req.headers, body: parsed })
      const stream = answer(parsed)
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' })
      // One write per event, as a stream arrives.
      for (const chunk of stream.split(/(?<=\n\n)/)) res.write(chunk)
      res.end()
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return {
    baseURL: `http://127.0.0.1:${port}`,
    requests,
    tokenRequests,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections?.()
      server.close(() => resolve())
    }),
  }
}
