import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { answerDialogs, dialogAnswers } from '../stores/dialogAnswers'
import { useEditorStore } from '../stores/editor'
import EditorWindow from './EditorWindow.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

// The view itself is CodeMirror's; here it only reports edits and Ctrl+S.
const view = vi.hoisted(() => ({
  handlers: null as null | { onChange: (text: string) => void; onSave: () => void },
  load: vi.fn(async () => {}),
  destroy: vi.fn(),
}))
vi.mock('../lib/codemirror', () => ({
  createTextEditor: (_parent: HTMLElement, handlers: typeof view.handlers) => {
    view.handlers = handlers
    return { text: () => '', load: view.load, focus: () => {}, destroy: view.destroy }
  },
}))

const callMock = vi.mocked(call)

beforeEach(() => {
  callMock.mockReset()
  callMock.mockImplementation(((method: string) => {
    if (method.endsWith('.ReadTextFile')) return Promise.resolve({ text: '# notes\n', size: 8, modTime: 't1' })
    if (method.endsWith('.WriteTextFile')) return Promise.resolve({ size: 9, modTime: 't2' })
    return Promise.resolve({})
  }) as never)
  view.load.mockClear()
  view.destroy.mockClear()
})

it('loads the file with its language, marks unsaved changes, saves on Ctrl+S and asks before closing', async () => {
  const pinia = createPinia()
  setActivePinia(pinia)
  answerDialogs()
  const wrapper = mount(EditorWindow, { global: { plugins: [pinia] } })
  const $ = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  expect($('editor-window').exists()).toBe(false)

  await useEditorStore().open('s1', '/srv/report.MD')
  await flushPromises()
  expect($('editor-name').text()).toBe('report.MD')
  expect(view.load).toHaveBeenCalledWith('# notes\n', 'markdown')
  expect($('editor-modified').exists()).toBe(false)

  view.handlers!.onChange('# notes!\n')
  await flushPromises()
  expect($('editor-modified').attributes('title')).toBe('Unsaved changes')
  view.handlers!.onSave()
  await flushPromises()
  expect(callMock).toHaveBeenCalledWith('internal/sftp.SFTPService.WriteTextFile', 's1', '/srv/report.MD', '# notes!\n', 't1', 8)
  expect($('editor-modified').exists()).toBe(false)

  view.handlers!.onChange('# more\n')
  const asked: string[] = []
  dialogAnswers.choose = (r) => (asked.push(r.message), { choice: 'discard', checked: false })
  await $('editor-close').trigger('click')
  await flushPromises()
  expect(asked).toEqual(['report.MD has unsaved changes. Save them before closing it?'])
  expect($('editor-window').exists()).toBe(false)
  expect(view.destroy).toHaveBeenCalled()
  wrapper.unmount()
})
