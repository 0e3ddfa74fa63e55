import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

interface Request {
  id: string
  name: string
  args: unknown[]
}

type Bridge = typeof import('./index')

let bridge: Bridge
let requests: Request[]
let answer: (request: Request) => Promise<unknown>

// Stands in for the shell: records each request and answers through `answer`.
beforeEach(async () => {
  setActivePinia(createPinia())
  requests = []
  answer = async () => '{}'
  window.webkit = {
    messageHandlers: {
      tarnel: {
        postMessage(text: string) {
          const request = JSON.parse(text) as Request
          requests.push(request)
          return answer(request)
        },
      },
    },
  }
  vi.resetModules()
  bridge = await import('./index')
})

afterEach(() => {
  delete window.webkit
  delete window.__tarnelDispatch
  vi.restoreAllMocks()
})

function deliver(batch: [string, unknown][]): void {
  window.__tarnelDispatch!(batch)
}

describe('calls', () => {
  it('tells the shell once, on load, that the page can take events', () => {
    expect(requests).toEqual([{ id: expect.any(String), name: 'shell:Ready', args: [] }])
    expect(window.__tarnelDispatch).toBeTypeOf('function')
  })

  it('sends the prefixed method name and the arguments in order, undefined as null', async () => {
    await bridge.call('internal/app.TarnelApp.ConnectSSH', 'c1', undefined, 40, { a: 1 })
    expect(requests.at(-1)).toMatchObject({
      name: 'tarnel/internal/app.TarnelApp.ConnectSSH',
      args: ['c1', null, 40, { a: 1 }],
    })
  })

  it.each([
    ['a boolean', 'true', true],
    ['a record', '{"id":"c1","tags":["prod"]}', { id: 'c1', tags: ['prod'] }],
    ['a text, unquoted', '"0.8.2"', '0.8.2'],
    ['a text of digits, still a text', '"42"', '42'],
    ['no result', '{}', {}],
    ['a null list', 'null', null],
  ])('resolves with the parsed reply for %s', async (_, reply, expected) => {
    answer = async () => reply
    await expect(bridge.call('internal/x.S.M')).resolves.toEqual(expected)
  })

  const serviceError =
    '{"message":"incorrect master password","cause":null,"kind":"RuntimeError"}'
  it.each([
    ['a service error in an Error', new Error(serviceError), serviceError],
    ['a plain text bridge failure', 'unknown method tarnel/internal/x.S.M', 'unknown method tarnel/internal/x.S.M'],
    ['an object with a message', { message: 'NO_CREDENTIALS: c1' }, 'NO_CREDENTIALS: c1'],
    ['an empty text', '', ''],
  ])('rejects with the delivered text unchanged for %s', async (_, rejection, message) => {
    answer = () => Promise.reject(rejection)
    const failure = await bridge.call('internal/x.S.M').catch((err: unknown) => err)
    expect(failure).toBeInstanceOf(Error)
    expect((failure as Error).message).toBe(message)
  })

  it('gives every pending call a distinct 21-letter URL-safe id', async () => {
    const replies: (() => void)[] = []
    answer = () => new Promise((resolve) => replies.push(() => resolve('{}')))
    const calls = Array.from({ length: 200 }, () => bridge.call('internal/x.S.M'))
    const ids = requests.slice(1).map((r) => r.id)

    expect(ids).toHaveLength(200)
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/)
    expect(new Set(ids).size).toBe(200)

    replies.forEach((reply) => reply())
    await Promise.all(calls)
  })

  it('draws again when the random id belongs to a call still pending', async () => {
    const draws = [0, 0, 1]
    vi.spyOn(crypto, 'getRandomValues').mockImplementation((array) => {
      ;(array as Uint8Array).fill(draws.shift()!)
      return array
    })
    let release = () => {}
    answer = () => new Promise((resolve) => (release = () => resolve('{}')))
    const first = bridge.call('internal/x.S.M')
    answer = async () => '{}'
    await bridge.call('internal/x.S.M')
    release()
    await first

    expect(requests.slice(1).map((r) => r.id)).toEqual(['A'.repeat(21), 'B'.repeat(21)])
  })

  it.each([
    ['quit', (b: Bridge) => b.quit(), 'shell:Quit', []],
    ['openURL', (b: Bridge) => b.openURL('https://example.org/'), 'shell:OpenURL', ['https://example.org/']],
  ])('%s goes to the shell itself, without the module prefix', async (_, act, name, args) => {
    await act(bridge)
    expect(requests.at(-1)).toMatchObject({ name, args })
  })
})

describe('events', () => {
  it('hands each event of a batch, in order, to every handler of its name', () => {
    const seen: string[] = []
    bridge.on('ssh:data:s1', (e) => seen.push(`first ${e.name} ${e.data}`))
    bridge.on('ssh:data:s1', (e) => seen.push(`second ${e.name} ${e.data}`))
    bridge.on('ssh:cwd:s1', (e) => seen.push(`cwd ${e.name} ${e.data}`))

    deliver([
      ['ssh:data:s1', 'aGk='],
      ['ssh:cwd:s1', '/root'],
      ['ssh:data:s2', 'ignored'],
      ['ssh:data:s1', 'eW8='],
    ])

    expect(seen).toEqual([
      'first ssh:data:s1 aGk=',
      'second ssh:data:s1 aGk=',
      'cwd ssh:cwd:s1 /root',
      'first ssh:data:s1 eW8=',
      'second ssh:data:s1 eW8=',
    ])
  })

  it('keeps delivering after a handler throws, and logs the failure', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const seen: unknown[] = []
    bridge.on('e', () => {
      throw new Error('boom')
    })
    bridge.on('e', (e) => seen.push(e.data))

    deliver([
      ['e', 1],
      ['e', 2],
    ])

    expect(seen).toEqual([1, 2])
    expect(logged).toHaveBeenCalledTimes(2)
  })

  it('ends only the subscription whose unsubscribe was called', () => {
    const seen: string[] = []
    const handler = (e: { data: unknown }) => seen.push(String(e.data))
    const off = bridge.on('e', handler)
    bridge.on('e', handler)

    off()
    off()
    deliver([['e', 'x']])

    expect(seen).toEqual(['x'])
  })
})

describe('events without a subscriber', () => {
  it('are dropped, not handed to a later one (the back end holds a session\'s events until its view attaches)', async () => {
    deliver([['ssh:data:s1', 'early']])
    const off = bridge.on('ssh:data:s1', () => {})
    off()
    deliver([['ssh:data:s1', 'between']])
    const seen: unknown[] = []
    bridge.on('ssh:data:s1', (e) => seen.push(e.data))
    await Promise.resolve()
    deliver([['ssh:data:s1', 'live']])
    expect(seen).toEqual(['live'])
  })
})

describe('eventText', () => {
  it.each([
    { from: 'a text', value: 'aGk=', text: 'aGk=' },
    { from: 'an empty text', value: '', text: '' },
    { from: 'a data text', value: { data: '/home/user' }, text: '/home/user' },
    { from: 'a data list', value: { data: ['abc', 'def'] }, text: 'abc' },
    { from: 'a data list of numbers', value: { data: [7] }, text: '7' },
    { from: 'an empty data list', value: { data: [] }, text: '' },
    { from: 'a data number', value: { data: 5 }, text: null },
    { from: 'a data object', value: { data: { text: 'x' } }, text: null },
    { from: 'a value without data', value: { text: 'x' }, text: null },
    { from: 'null', value: null, text: null },
    { from: 'a number', value: 5, text: null },
  ])('takes $text from $from', ({ value, text }) => {
    expect(bridge.eventText(value)).toBe(text)
  })
})
