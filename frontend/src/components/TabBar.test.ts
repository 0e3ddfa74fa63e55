import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import { answerDialogs, dialogAnswers } from '../stores/dialogAnswers'
import { usePreferencesStore } from '../stores/preferences'
import { useSessionStore } from '../stores/session'
import type { SessionTab } from '../types'
import TabBar from './TabBar.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

beforeEach(() => {
  vi.mocked(call).mockReset()
  vi.mocked(call).mockResolvedValue({})
})

function setup() {
  const pinia = createPinia()
  setActivePinia(pinia)
  useConnectionStore().connections = [
    { id: 1, name: 'web', hostname: 'w', port: 22, protocol: 'ssh', tags: ['prod', 'linux'] },
    { id: 2, name: 'desk', hostname: 'd', port: 3389, protocol: 'rdp', tags: ['root'] },
  ]
  const sessions = useSessionStore()
  const t = (id: string, connectionId: number, extra: Partial<SessionTab> = {}): SessionTab => ({
    id, key: id, connectionId, name: id, protocol: connectionId === 2 ? 'rdp' : 'ssh', active: true, ...extra,
  })
  sessions.sessions = [t('a', 1), t('b', 2), t('c', 1, { username: 'root' })]
  sessions.activeSessionId = 'a'
  answerDialogs()
  const wrapper = mount(TabBar, { global: { plugins: [pinia] }, attachTo: document.body })
  return { wrapper, sessions, tabs: () => wrapper.findAll('[data-testid="tab"]') }
}

// The questions asked, answered with `answer`.
function askedWith(answer: boolean): string[] {
  const asked: string[] = []
  dialogAnswers.confirm = (message) => (asked.push(message), answer)
  return asked
}

it('marks the active tab and the root tabs, and shows the connection tags', () => {
  const { wrapper, tabs } = setup()
  expect(tabs().map((t) => [t.attributes('data-session-id'), t.attributes('data-active'), t.attributes('data-root') ?? ''])).toEqual([
    ['a', 'true', ''],
    ['b', 'false', 'true'],
    ['c', 'false', 'true'],
  ])
  expect(tabs()[0].text()).toContain('prod')
  expect(tabs()[0].text()).toContain('linux')
  wrapper.unmount()
})

it('activates on a click and closes from the mark without activating first', async () => {
  const { wrapper, sessions, tabs } = setup()
  await tabs()[1].trigger('click')
  expect(sessions.activeSessionId).toBe('b')
  const asked = askedWith(true)
  await tabs()[2].find('[data-testid="tab-close"]').trigger('click')
  await flushPromises()
  expect(asked).toEqual(['Close "c"? Its session is still connected and will end.'])
  expect(call).toHaveBeenCalledWith('internal/app.TarnelApp.DisconnectSession', 'c')
  expect(sessions.sessions.map((t) => t.id)).toEqual(['a', 'b'])
  expect(sessions.activeSessionId).toBe('b')
  wrapper.unmount()
})

it('marks an ended tab and a connecting one, whose Cancel closes it without a question', async () => {
  const { wrapper, sessions, tabs } = setup()
  sessions.sessions.push({ id: 'connecting-1', key: 'connecting-1', connectionId: 1, name: 'web (3)', protocol: 'ssh', active: true, connecting: true })
  sessions.markEnded('b', 'the remote desktop closed')
  await flushPromises()
  expect(tabs().map((t) => t.attributes('data-state'))).toEqual(['live', 'ended', 'live', 'connecting'])
  expect(tabs()[1].find('[data-testid="tab-ended"]').text()).toBe('ended')
  expect(tabs()[3].text()).toContain('Connecting...')
  expect(sessions.sessionCount).toBe(2)

  const asked = askedWith(false)
  await tabs()[3].find('[data-testid="tab-cancel"]').trigger('click')
  await flushPromises()
  expect(asked).toEqual([])
  expect(sessions.sessions.map((t) => t.id)).toEqual(['a', 'b', 'c'])
  wrapper.unmount()
})

const menuItems = () => [...document.querySelectorAll('[role="menuitem"]')] as HTMLElement[]
async function choose(wrapper: ReturnType<typeof setup>['wrapper'], tabIndex: number, label: string) {
  await wrapper.findAll('[data-testid="tab"]')[tabIndex].trigger('contextmenu')
  await flushPromises()
  const item = menuItems().find((e) => e.textContent?.includes(label) && !e.textContent.includes(`${label} `))
  if (!item) throw new Error(`no menu item ${label}: ${menuItems().map((e) => e.textContent).join(', ')}`)
  item.click()
  await flushPromises()
}

it('offers Rename, Duplicate, Close, Close Others and Close All on a tab', async () => {
  const { wrapper } = setup()
  await wrapper.findAll('[data-testid="tab"]')[0].trigger('contextmenu')
  await flushPromises()
  expect(menuItems().map((e) => e.textContent?.replace(/Ctrl\+W/, '').trim())).toEqual([
    'Rename', 'Duplicate', 'Close', 'Close Others', 'Close All',
  ])
  wrapper.unmount()
})

it('renames a tab through the program\'s own question; a blank answer keeps the name', async () => {
  const { wrapper, sessions } = setup()
  dialogAnswers.prompt = () => '  build box  '
  await choose(wrapper, 1, 'Rename')
  expect(sessions.sessions[1].name).toBe('build box')
  dialogAnswers.prompt = () => '   '
  await choose(wrapper, 1, 'Rename')
  expect(sessions.sessions[1].name).toBe('build box')
  wrapper.unmount()
})

it('duplicates a tab as a new session of the same connection', async () => {
  vi.mocked(call).mockImplementation(((method: string) =>
    Promise.resolve(method.endsWith('ConnectRDP') ? 'd2' : {})) as never)
  const { wrapper, sessions } = setup()
  await choose(wrapper, 1, 'Duplicate')
  expect(call).toHaveBeenCalledWith('internal/app.TarnelApp.ConnectRDP', 2, 1920, 1080)
  expect(sessions.sessions.map((t) => [t.id, t.connectionId, t.name])).toEqual([
    ['a', 1, 'a'], ['b', 2, 'b'], ['c', 1, 'c'], ['d2', 2, 'desk (2)'],
  ])
  wrapper.unmount()
})

it.each([
  ['Close Others on b, kept', 'Close Others', false, true, ['a', 'b', 'c'],
    'Close 2 tabs? 1 of them is still connected and will end.'],
  ['Close Others on b, accepted', 'Close Others', true, true, ['b'], 'Close 2 tabs? 1 of them is still connected and will end.'],
  ['Close All, accepted', 'Close All', true, true, [], 'Close 3 tabs? 2 of them are still connected and will end.'],
  ['Close All with the question turned off', 'Close All', false, false, [], null],
])('%s', async (_, label, answer, confirmOn, left, question) => {
  const { wrapper, sessions } = setup()
  sessions.markEnded('c', 'exit')
  usePreferencesStore().confirmCloseLive = confirmOn
  const asked = askedWith(answer)
  await choose(wrapper, 1, label)
  expect(asked).toEqual(question ? [question] : [])
  expect(sessions.sessions.map((t) => t.id)).toEqual(left)
  wrapper.unmount()
})
