import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call, openURL, writeClipboard } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import { useCopilotStore } from '../stores/copilot'
import { useSessionStore } from '../stores/session'
import CopilotPanel from './CopilotPanel.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
  openURL: vi.fn(async () => {}),
  writeClipboard: vi.fn(async () => {}),
}))

const AI = 'internal/ai.AIService'
let replies: Record<string, (...args: unknown[]) => unknown>

beforeEach(() => {
  replies = { GetDefault: (_k, fallback) => fallback, ListConversations: () => [], GetModel: () => 'claude-sonnet' }
  vi.mocked(call).mockReset()
  vi.mocked(call).mockImplementation(async (method: string, ...args: unknown[]) => {
    const reply = replies[method.slice(method.lastIndexOf('.') + 1)]
    return (reply ? await reply(...args) : {}) as never
  })
  vi.mocked(openURL).mockClear()
})

async function setup(signedIn: boolean) {
  replies.IsAuthenticated = () => signedIn
  const pinia = createPinia()
  setActivePinia(pinia)
  const store = useCopilotStore()
  store.listen()
  store.toggle()
  const wrapper = mount(CopilotPanel, { global: { plugins: [pinia] }, attachTo: document.body })
  await flushPromises()
  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  return { wrapper, store, find }
}

function emit(name: string, value: object): void {
  window.__tarnelDispatch?.([[name, JSON.stringify(value)]])
}

describe('signed out', () => {
  it('signs in through the browser and waits for it', async () => {
    const { find, wrapper } = await setup(false)
    await find('copilot-sign-in').trigger('click')
    expect(call).toHaveBeenCalledWith(`${AI}.StartLogin`)
    expect(find('copilot-login-waiting').text()).toBe('Waiting for the browser…')
    replies.IsAuthenticated = () => true
    emit('copilot:login', { ok: true })
    await flushPromises()
    expect(find('copilot-conversations').exists()).toBe(true)
    expect((find('copilot-model').element as HTMLInputElement).value).toBe('claude-sonnet')
    wrapper.unmount()
  })

  it('says why Claude Code\'s sign-in could not be used', async () => {
    replies.ImportClaudeCodeToken = () => Promise.reject(new Error('~/.claude/.credentials.json not found'))
    const { find, wrapper } = await setup(false)
    await find('copilot-import-claude-code').trigger('click')
    await flushPromises()
    expect(find('copilot-login-error').text()).toBe("Claude Code's sign-in could not be used: ~/.claude/.credentials.json not found")
    wrapper.unmount()
  })

  it('keeps an API key, says why it could not, and shows when it is the way in', async () => {
    replies.SetAPIKey = () => Promise.reject(new Error('The vault is locked.'))
    const { find, wrapper } = await setup(false)
    expect(find('copilot-api-key').attributes('type')).toBe('password')
    expect(find('copilot-api-key-save').attributes('disabled')).toBeDefined()
    await find('copilot-api-key').setValue('sk-ant-1')
    await find('copilot-api-key-form').trigger('submit')
    await flushPromises()
    expect(find('copilot-login-error').text()).toBe('The API key could not be saved: The vault is locked.')
    expect((find('copilot-api-key').element as HTMLInputElement).value).toBe('sk-ant-1')

    replies.SetAPIKey = () => {}
    replies.IsAuthenticated = () => true
    replies.HasAPIKey = () => true
    await find('copilot-api-key-form').trigger('submit')
    await flushPromises()
    expect(call).toHaveBeenLastCalledWith(`${AI}.HasAPIKey`)
    expect(find('copilot-api-key-in-use').text()).toBe('Signed in with an API key')
    wrapper.unmount()
  })
})

describe('a conversation', () => {
  async function open() {
    replies.NewConversation = () => 'c1'
    const ctx = await setup(true)
    await ctx.find('copilot-new').trigger('click')
    await flushPromises()
    return ctx
  }

  it('sends on Enter, streams the answer as Markdown, and Stop cancels', async () => {
    replies.SendMessageTo = () => new Promise(() => {})
    const { find, wrapper } = await open()
    await find('copilot-input').setValue('why is the disk full?')
    await find('copilot-input').trigger('keydown', { key: 'Enter' })
    expect(call).toHaveBeenCalledWith(`${AI}.SendMessageTo`, 'c1', 'why is the disk full?', '')
    expect(find('copilot-user-message').text()).toBe('why is the disk full?')

    emit('copilot:event', { conversationId: 'c1', kind: 'text', text: 'Run **du**:\n\n```\ndu -sh /var\n```\n\nSee [the manual](https://example.com/du) or [this](http://evil.example).' })
    await flushPromises()
    const answer = find('copilot-answer')
    expect(answer.find('strong').text()).toBe('du')

    await answer.find('[data-copy-code]').trigger('click')
    await flushPromises()
    expect(writeClipboard).toHaveBeenCalledWith('du -sh /var')

    const [https, http] = answer.findAll('a')
    await https.trigger('click')
    await http.trigger('click')
    expect(openURL).toHaveBeenCalledTimes(1)
    expect(openURL).toHaveBeenCalledWith('https://example.com/du')

    await find('copilot-stop').trigger('click')
    expect(call).toHaveBeenCalledWith(`${AI}.Cancel`, 'c1')
    wrapper.unmount()
  })

  it('says which session it acts on, and its menu points it at another or at none', async () => {
    replies.SendMessageTo = () => ({ text: 'ok' })
    const { find, wrapper, store } = await open()
    expect(find('copilot-target').text()).toContain('Acting on:')
    expect(find('copilot-target-name').text()).toBe('no session')
    useConnectionStore().connections = [{ id: 3, name: 'test', hostname: '127.0.0.1', port: 22, protocol: 'ssh' }]
    const sessions = useSessionStore()
    sessions.sessions = [
      { id: 's1', key: 's1', connectionId: 3, name: 'test', protocol: 'ssh', active: true },
      { id: 's2', key: 's2', connectionId: 3, name: 'test (2)', protocol: 'ssh', active: true },
    ]
    sessions.activeSessionId = 's1'
    await flushPromises()
    expect(find('copilot-target-name').text()).toBe('test · 127.0.0.1 (SSH)')

    const menu = find('copilot-target-choice')
    expect(menu.findAll('option').map((o) => o.text())).toEqual(['The active tab', 'test · 127.0.0.1 (SSH)', 'test (2) · 127.0.0.1 (SSH)', 'No session'])
    await menu.setValue('s2')
    expect(find('copilot-target-name').text()).toBe('test (2) · 127.0.0.1 (SSH)')
    await find('copilot-input').setValue('here')
    await find('copilot-send').trigger('click')
    await flushPromises()
    expect(call).toHaveBeenCalledWith(`${AI}.SendMessageTo`, 'c1', 'here', 's2')

    await menu.setValue('-')
    expect(find('copilot-target-name').text()).toBe('no session')
    expect(store.target).toBeNull()
    wrapper.unmount()
  })

  it('shows a failure as a sentence with a Retry that asks again', async () => {
    replies.SendMessageTo = () => Promise.reject(new Error('stream error: Overloaded'))
    const { find, wrapper } = await open()
    await find('copilot-input').setValue('hello')
    await find('copilot-send').trigger('click')
    await flushPromises()
    expect(find('copilot-error').text()).toContain('The AI provider is overloaded right now. Try again in a moment.')
    expect(find('copilot-stop').exists()).toBe(false)

    replies.SendMessageTo = () => ({ text: 'Hello!' })
    await find('copilot-retry').trigger('click')
    await flushPromises()
    expect(find('copilot-error').exists()).toBe(false)
    // The question was stored before the provider failed: it is not asked twice.
    expect(wrapper.findAll('[data-testid="copilot-user-message"]').map((m) => m.text())).toEqual(['hello', 'Please go on.'])
    expect(find('copilot-answer').text()).toBe('Hello!')
    wrapper.unmount()
  })

  it('answers an approval card through the engine', async () => {
    replies.SendMessageTo = () => new Promise(() => {})
    const { find, wrapper } = await open()
    await find('copilot-input').setValue('restart nginx')
    await find('copilot-send').trigger('click')
    emit('copilot:event', {
      conversationId: 'c1', kind: 'approval', approvalId: 'a1', toolUseId: 'tu1', tool: 'terminal_write',
      toolClass: 'terminal', input: { sessionId: 's1', text: 'sudo systemctl restart nginx\n' },
    })
    await flushPromises()
    await find('copilot-approve-session').trigger('click')
    expect(call).toHaveBeenCalledWith(`${AI}.AnswerApproval`, 'a1', { decision: 'session' })
    wrapper.unmount()
  })
})

it('takes its stored width, and a drag of its edge changes and stores it', async () => {
  replies.GetDefault = (key, fallback) => (key === 'copilot_panel_width' ? '500' : fallback)
  const { wrapper, find } = await setup(true)
  expect(wrapper.attributes('style')).toContain('width: 500px')
  const handle = find('copilot-resize').element
  handle.dispatchEvent(new PointerEvent('pointerdown', { clientX: 900, bubbles: true, cancelable: true }))
  handle.dispatchEvent(new PointerEvent('pointermove', { clientX: 800, bubbles: true }))
  await flushPromises()
  expect(wrapper.attributes('style')).toContain('width: 600px')
  handle.dispatchEvent(new PointerEvent('pointerup', { clientX: 800, bubbles: true }))
  await flushPromises()
  expect(call).toHaveBeenCalledWith('internal/settings.SettingsService.Set', 'copilot_panel_width', '600')
  expect(wrapper.attributes('style')).toContain('width: 600px')
  wrapper.unmount()
})
