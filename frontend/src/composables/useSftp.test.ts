import { beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { call } from '../bridge'
import type { FileEntry } from '../types'
import { guessHome, useSftp } from './useSftp'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const LIST = 'internal/sftp.SFTPService.List'

const entry = (path: string): FileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1), path, rawName: '', rawPath: path, size: 1, isDir: false,
  permissions: '-rw-r--r--', modTime: '2024-03-05T14:07:09Z',
})

/** Listings answered by hand, in any order. */
function deferredListings() {
  const pending = new Map<string, { resolve: (v: FileEntry[]) => void; reject: (e: Error) => void }>()
  const listed: string[] = []
  return {
    listed,
    handler: (path: string) =>
      new Promise<FileEntry[]>((resolve, reject) => {
        listed.push(path)
        pending.set(path, { resolve, reject })
      }),
    answer: (path: string, names: string[] = ['f']) => pending.get(path)!.resolve(names.map((n) => entry(`${path}/${n}`))),
    fail: (path: string, message: string) => pending.get(path)!.reject(new Error(message)),
  }
}

let settings: Record<string, string>
let cwd: string
let listings: ReturnType<typeof deferredListings>

beforeEach(() => {
  settings = {}
  cwd = ''
  listings = deferredListings()
  callMock.mockReset()
  callMock.mockImplementation(((method: string, ...args: unknown[]) => {
    if (method === LIST) return listings.handler(args[1] as string)
    if (method.endsWith('.GetSessionCWD')) return Promise.resolve(cwd)
    if (method.endsWith('.GetDefault')) return Promise.resolve(settings[args[0] as string] ?? args[1])
    if (method.endsWith('.Set')) {
      settings[args[0] as string] = args[1] as string
      return Promise.resolve({})
    }
    return Promise.resolve({})
  }) as never)
})

function browse(username?: string) {
  const scope = effectScope()
  const sftp = scope.run(() => useSftp('s1', { username }))!
  return { sftp, stop: () => scope.stop() }
}

const tick = () => new Promise((r) => setTimeout(r, 0))
const cwdEvent = (path: string, session = 's1') => window.__tarnelDispatch?.([[`ssh:cwd:${session}`, path]])

describe('listing', () => {
  it('shows only the listing started last, whatever order the replies come in', async () => {
    const { sftp, stop } = browse()
    const first = sftp.navigateTo('/slow')
    const second = sftp.navigateTo('/fast')
    listings.answer('/fast', ['new'])
    await second
    listings.answer('/slow', ['old'])
    await first
    expect(sftp.currentPath.value).toBe('/fast')
    expect(sftp.entries.value.map((e) => e.name)).toEqual(['new'])
    expect(sftp.isLoading.value).toBe(false)

    // A failure of an older listing says nothing over the newer one either.
    const older = sftp.navigateTo('/gone')
    const newer = sftp.navigateTo('/tmp')
    listings.answer('/tmp')
    await newer
    listings.fail('/gone', 'no such file')
    await older
    expect(sftp.currentPath.value).toBe('/tmp')
    expect(sftp.error.value).toBe('')
    stop()
  })

  it('keeps the shown folder and says why when a listing fails', async () => {
    const { sftp, stop } = browse()
    const ok = sftp.navigateTo('/srv/')
    listings.answer('/srv')
    expect(await ok).toBe(true)
    const refused = sftp.navigateTo('/root')
    listings.fail('/root', 'permission denied')
    expect(await refused).toBe(false)
    expect(sftp.currentPath.value).toBe('/srv')
    expect(sftp.error.value).toBe('/root could not be listed: permission denied')
    stop()
  })

  it.each([
    ['/home/user', '/home'],
    ['/home/user/', '/home'],
    ['/home', '/'],
    ['/', '/'],
  ])('goes up from %j to %j', async (from, to) => {
    const { sftp, stop } = browse()
    const there = sftp.navigateTo(from)
    listings.answer(listings.listed.at(-1)!)
    await there
    const up = sftp.goUp()
    expect(listings.listed.at(-1)).toBe(to)
    listings.answer(to)
    await up
    expect(sftp.currentPath.value).toBe(to)
    stop()
  })
})

describe('the terminal folder', () => {
  it('follows each reported folder while following is on, and not while it is off', async () => {
    const { sftp, stop } = browse()
    sftp.followTerminal.value = true
    cwdEvent('/tmp')
    expect(listings.listed).toEqual(['/tmp'])
    listings.answer('/tmp')
    await tick()
    expect(sftp.currentPath.value).toBe('/tmp')

    await sftp.setFollowTerminal(false)
    expect(settings.sftp_follow_terminal).toBe('false')
    cwdEvent('/var/log')
    cwdEvent('/etc', 'another-session')
    expect(listings.listed).toEqual(['/tmp'])
    expect(sftp.terminalPath.value).toBe('/var/log')

    // Turning it back on catches up with where the terminal is now.
    await sftp.setFollowTerminal(true)
    expect(settings.sftp_follow_terminal).toBe('true')
    expect(listings.listed).toEqual(['/tmp', '/var/log'])
    stop()
    cwdEvent('/opt')
    expect(listings.listed).toEqual(['/tmp', '/var/log'])
  })

  it.each([
    ['the terminal has reported a folder', '/srv/app', 'deploy', 'true', '/srv/app', true],
    ['the terminal has not said', '', 'deploy', 'true', '/home/deploy', true],
    ['root has not said', '', 'root', 'true', '/root', true],
    ['the user name is unknown', '', undefined, 'false', '/home', false],
  ])('starts where it should when %s', async (_, reported, user, follow, start, following) => {
    cwd = reported
    settings.sftp_follow_terminal = follow
    const { sftp, stop } = browse(user)
    const started = sftp.start()
    await tick()
    expect(listings.listed).toEqual([start])
    listings.answer(start)
    await started
    expect(sftp.currentPath.value).toBe(start)
    expect(sftp.followTerminal.value).toBe(following)
    stop()
  })

  it('starts at / when the home folder cannot be listed', async () => {
    const { sftp, stop } = browse('nobody')
    const started = sftp.start()
    await tick()
    listings.fail('/home/nobody', 'no such file')
    await tick()
    listings.answer('/')
    await started
    expect(listings.listed).toEqual(['/home/nobody', '/'])
    expect(sftp.currentPath.value).toBe('/')
    stop()
  })

  it('lets a folder chosen while starting win over the start folder', async () => {
    const { sftp, stop } = browse('deploy')
    const started = sftp.start()
    const chosen = sftp.navigateTo('/opt')
    listings.answer('/opt')
    await Promise.all([started, chosen])
    expect(listings.listed).toEqual(['/opt'])
    expect(sftp.currentPath.value).toBe('/opt')
    stop()
  })

  it.each([
    ['alice', '/home/alice'],
    ['root', '/root'],
    [undefined, '/home'],
    ['../etc', '/home'],
  ])('guesses the home of %j as %j', (user, home) => {
    expect(guessHome(user)).toBe(home)
  })
})
