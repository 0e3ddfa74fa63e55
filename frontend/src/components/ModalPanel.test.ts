import { beforeEach, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { h } from 'vue'
import { useDialogStore } from '../stores/dialog'
import ModalPanel from './ModalPanel.vue'

beforeEach(() => {
  setActivePinia(createPinia())
  document.body.innerHTML = ''
})

function openPanel() {
  const opener = document.createElement('button')
  document.body.appendChild(opener)
  opener.focus()
  const wrapper = mount(ModalPanel, {
    props: { title: 'Settings', testid: 'panel' },
    slots: { default: () => h('input', { 'data-testid': 'first-field' }) },
    attachTo: document.body,
  })
  const escape = () => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
  return { wrapper, opener, escape }
}

it('starts on the first control of its content, not the close cross, and gives the focus back when it goes', async () => {
  const { wrapper, opener } = openPanel()
  await flushPromises()
  expect(document.activeElement?.getAttribute('data-testid')).toBe('first-field')
  wrapper.unmount()
  expect(document.activeElement).toBe(opener)
})

it.each([
  [false, 1],
  [true, 0],
])('Escape closes it unless a question is shown above it (question: %s)', async (question, closes) => {
  const { wrapper, escape } = openPanel()
  await flushPromises()
  if (question) void useDialogStore().confirm('Discard the changes?')
  escape()
  expect(wrapper.emitted('close') ?? []).toHaveLength(closes)
  wrapper.unmount()
})
