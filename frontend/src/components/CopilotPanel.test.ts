import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call, openURL, writeClipboard } from '../bridge'
import { useCopilotStore } from '../stores/copilot'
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
    replies.SendMessage = () => new Promise(() => {})
    const { find, wrapper } = await open()
    await find('copilot-input').setValue('why is the disk full?')
    await find('copilot-input').trigger('keydown', { key: 'Enter' })
    expect(call).toHaveBeenCalledWith(`${AI}.SendMessage`, 'c1', 'why is the disk full?')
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

  it('shows a failure as a sentence with a Retry that asks again', async () => {
    replies.SendMessage = () => Promise.reject(new Error('stream error: Overloaded'))
    const { find, wrapper } = await open()
    await find('copilot-input').setValue('hello')
    await find('copilot-send').trigger('click')
    await flushPromises()
    expect(find('copilot-error').text()).toContain('The AI provider is overloaded right now. Try again in a moment.')
    expect(find('copilot-stop').exists()).toBe(false)

    replies.SendMessage = () => ({ text: 'Hello!' })
    await find('copilot-retry').trigger('click')
    await flushPromises()
    expect(find('copilot-error').exists()).toBe(false)
    expect(find('copilot-answer').text()).toBe('Hello!')
    wrapper.unmount()
  })

  it('answers an approval card through the engine', async () => {
    replies.SendMessage = () => new Promise(() => {})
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
