import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import type { ToolCard } from '../lib/copilot'
import CopilotToolCard from './CopilotToolCard.vue'

const waitingWrite = (): ToolCard => ({
  kind: 'tool', toolUseId: 'tu1', tool: 'terminal_write', state: 'waiting', approvalId: 'a1', toolClass: 'terminal',
  input: { sessionId: 's1', text: 'systemctl restart nginx\n' },
  target: { sessionId: 's1', name: 'web', host: 'web.example', protocol: 'ssh' },
})

function setup(card: ToolCard = waitingWrite()) {
  const wrapper = mount(CopilotToolCard, { props: { card }, attachTo: document.body })
  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  return { wrapper, find }
}

describe('a card waiting for the user', () => {
  it('shows what will be typed, line ends included, and where', () => {
    const { find, wrapper } = setup()
    expect(find('copilot-tool-keys').text()).toBe('systemctl restart nginx\\n')
    expect(find('copilot-tool-target').text()).toContain('web · web.example')
    expect(find('copilot-tool-state').text()).toBe('Waiting for you')
    wrapper.unmount()
  })

  it('takes the focus, so Enter approves once', async () => {
    const { wrapper } = setup()
    await new Promise((r) => setTimeout(r))
    expect(document.activeElement).toBe(wrapper.element)
    await wrapper.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('answer')).toEqual([[{ decision: 'once' }]])
    wrapper.unmount()
  })

  it.each([
    ['Escape without a reason', '', 'Escape', { decision: 'deny' }],
    ['Escape with a reason', 'not on production', 'Escape', { decision: 'deny', reason: 'not on production' }],
    ['Enter in the reason field', ' not now ', 'Enter', { decision: 'deny', reason: 'not now' }],
  ])('%s denies', async (_, reason, key, answer) => {
    const { wrapper, find } = setup()
    await find('copilot-deny-reason').setValue(reason)
    await find('copilot-deny-reason').trigger('keydown', { key })
    expect(wrapper.emitted('answer')).toEqual([[answer]])
    wrapper.unmount()
  })

  it.each([
    ['copilot-approve', { decision: 'once' }],
    ['copilot-approve-session', { decision: 'session' }],
    ['copilot-deny', { decision: 'deny' }],
  ])('%s answers %j', async (button, answer) => {
    const { wrapper, find } = setup()
    await find(button).trigger('click')
    expect(wrapper.emitted('answer')).toEqual([[answer]])
    wrapper.unmount()
  })

  it('sends an edited command with the rest of the call unchanged; Enter there is a new line', async () => {
    const { wrapper, find } = setup()
    await find('copilot-edit').trigger('click')
    const field = find('copilot-edit-text')
    expect((field.element as HTMLTextAreaElement).value).toBe('systemctl restart nginx\n')
    await field.setValue('systemctl reload nginx\n')
    await field.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('answer')).toBeUndefined()
    await find('copilot-approve-edited').trigger('click')
    expect(wrapper.emitted('answer')).toEqual([[{ decision: 'edit', input: { sessionId: 's1', text: 'systemctl reload nginx\n' } }]])
    wrapper.unmount()
  })
})

describe('what a card shows', () => {
  it('a file write as its diff, lines coloured by change', () => {
    const { find, wrapper } = setup({
      kind: 'tool', toolUseId: 'tu2', tool: 'sftp_write', state: 'waiting', approvalId: 'a2',
      input: { sessionId: 's1', path: '/etc/motd', content: 'hello\n' }, diff: '--- a\n+++ b\n-old\n+hello',
    })
    expect(find('copilot-tool-diff').text()).toContain('+hello')
    expect(find('copilot-tool-diff').find('.text-\\(--tarnel-accent-green\\)').text()).toBe('+hello')
    expect(find('copilot-edit').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a click as the picture of where it lands', () => {
    const { find, wrapper } = setup({
      kind: 'tool', toolUseId: 'tu3', tool: 'rdp_click', state: 'waiting', approvalId: 'a3',
      input: { sessionId: 'r1', x: 10, y: 20 }, screenshot: 'data:image/jpeg;base64,AAAA',
    })
    expect(find('copilot-tool-screenshot').attributes('src')).toBe('data:image/jpeg;base64,AAAA')
    wrapper.unmount()
  })

  it('a finished card without buttons, and keys do nothing', async () => {
    const { find, wrapper } = setup({ kind: 'tool', toolUseId: 'tu4', tool: 'terminal_read', state: 'denied', summary: 'The user denied this.' })
    expect(find('copilot-approve').exists()).toBe(false)
    expect(find('copilot-tool-state').text()).toBe('Denied')
    expect(find('copilot-tool-summary').text()).toContain('The user denied this.')
    await wrapper.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('answer')).toBeUndefined()
    wrapper.unmount()
  })
})
