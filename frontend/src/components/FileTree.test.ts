import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call, chooseFiles } from '../bridge'
import { answerDialogs, dialogAnswers } from '../stores/dialogAnswers'
import { useEditorStore } from '../stores/editor'
import type { FileEntry, Transfer } from '../types'
import FileTree from './FileTree.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
  chooseFiles: vi.fn(),
}))

const callMock = vi.mocked(call)
const SFTP = 'internal/sftp.SFTPService'

const file = (dir: string, name: string, size: number, isDir = false): FileEntry => ({
  name, path: `${dir}/${name}`, rawName: '', rawPath: `${dir}/${name}`, size, isDir,
  permissions: isDir ? 'drwxr-xr-x' : '-rw-r--r--', modTime: '2024-03-05T14:07:09Z',
})

let folders: Record<string, FileEntry[]>

beforeEach(() => {
  folders = {
    '/home/me': [file('/home/me', 'src', 0, true), file('/home/me', 'a.txt', 1536), file('/home/me', 'b.bin', 1023), file('/home/me', 'c.iso', 3 * 1024 ** 3)],
    '/home/me/src': [],
    '/home': [file('/home', 'me', 0, true)],
  }
  callMock.mockReset()
  vi.mocked(chooseFiles).mockReset()
  callMock.mockImplementation(((method: string, ...args: unknown[]) => {
    if (method === `${SFTP}.List`) {
      const listing = folders[args[1] as string]
      return listing ? Promise.resolve(listing) : Promise.reject(new Error('no such file'))
    }
    if (method.endsWith('.GetDefault')) return Promise.resolve(args[1])
    if (method.endsWith('.GetSessionCWD')) return Promise.resolve('')
    if (method.endsWith('TransferService.List')) return Promise.resolve([])
    if (method.endsWith('.ReadTextFile')) return Promise.resolve({ text: 'hi', size: 2, modTime: 'x' })
    if (method.endsWith('.StartUpload')) return Promise.resolve('transfer-1')
    return Promise.resolve({})
  }) as never)
})

async function browser() {
  const pinia = createPinia()
  setActivePinia(pinia)
  answerDialogs()
  const wrapper = mount(FileTree, { props: { sessionId: 's1', username: 'me' }, global: { plugins: [pinia] }, attachTo: document.body })
  await flushPromises()
  const $ = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const names = () => wrapper.findAll('[data-testid="sftp-entry-name"]').map((e) => e.text())
  const selectedNames = () => wrapper.findAll('[data-testid="sftp-entry"][aria-selected="true"]').map((e) => e.attributes('data-name'))
  const key = (k: string, extra: KeyboardEventInit = {}) => $('sftp-listing').trigger('keydown', { key: k, ...extra })
  const row = (name: string) => wrapper.find(`[data-testid="sftp-entry"][data-name="${name}"]`)
  const calls = (method: string) => callMock.mock.calls.filter(([m]) => m === `${SFTP}.${method}`).map(([, ...a]) => a)
  return { wrapper, $, names, selectedNames, key, row, calls }
}

describe('the listing', () => {
  it('starts at the home folder and shows names, folder first, and sizes of files', async () => {
    const { wrapper, $, names } = await browser()
    expect(($('sftp-path').element as HTMLInputElement).value).toBe('/home/me')
    expect(names()).toEqual(['src', 'a.txt', 'b.bin', 'c.iso'])
    expect(wrapper.findAll('[data-testid="sftp-entry-size"]').map((e) => e.text())).toEqual(['1.5 KB', '1023 B', '3.0 GB'])
    wrapper.unmount()
  })

  it('opens a folder on double click, says when it is empty, and goes up with Backspace', async () => {
    const { wrapper, $, names, row, key } = await browser()
    await row('src').trigger('dblclick')
    await flushPromises()
    expect($('sftp-empty').text()).toBe('Empty directory')
    await key('Backspace')
    await flushPromises()
    expect(names()).toEqual(['src', 'a.txt', 'b.bin', 'c.iso'])
    await $('sftp-up').trigger('click')
    await flushPromises()
    expect(($('sftp-path').element as HTMLInputElement).value).toBe('/home')
    wrapper.unmount()
  })

  it('goes to a typed folder, and back to the shown one when it cannot be listed', async () => {
    const { wrapper, $, names } = await browser()
    const input = $('sftp-path')
    await input.setValue('/home/')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(names()).toEqual(['me'])
    await input.setValue('/nowhere')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect((input.element as HTMLInputElement).value).toBe('/home')
    expect($('sftp-error').text()).toBe('/nowhere could not be listed: no such file')
    wrapper.unmount()
  })
})

describe('selection and keys', () => {
  it.each([
    [['ArrowDown'], ['src']],
    [['ArrowDown', 'ArrowDown', 'ArrowDown'], ['b.bin']],
    [['End', 'ArrowUp'], ['b.bin']],
    [['ArrowDown', 'ArrowDown', 'ArrowDown:shift'], ['a.txt', 'b.bin']],
    [['a:ctrl'], ['src', 'a.txt', 'b.bin', 'c.iso']],
  ])('keys %j select %j', async (keys, selected) => {
    const { wrapper, key, selectedNames } = await browser()
    for (const k of keys) {
      const [name, mod] = k.split(':')
      await key(name, { shiftKey: mod === 'shift', ctrlKey: mod === 'ctrl' })
    }
    expect(selectedNames()).toEqual(selected)
    wrapper.unmount()
  })

  it('adds rows with Ctrl+click and ranges with Shift+click', async () => {
    const { wrapper, row, selectedNames } = await browser()
    await row('src').trigger('click')
    await row('b.bin').trigger('click', { ctrlKey: true })
    expect(selectedNames()).toEqual(['src', 'b.bin'])
    await row('c.iso').trigger('click', { shiftKey: true })
    expect(selectedNames()).toEqual(['b.bin', 'c.iso'])
    wrapper.unmount()
  })

  it('keeps the selection through a refresh, and starts another folder unselected', async () => {
    const { wrapper, $, row, selectedNames, key } = await browser()
    await row('a.txt').trigger('click')
    await $('sftp-refresh').trigger('click')
    await flushPromises()
    expect(selectedNames()).toEqual(['a.txt'])
    await key('Backspace')
    await flushPromises()
    expect(selectedNames()).toEqual([])
    wrapper.unmount()
  })

  it('opens a file in the editor with Enter', async () => {
    const { wrapper, key } = await browser()
    await key('ArrowDown')
    await key('ArrowDown')
    await key('Enter')
    await flushPromises()
    expect(useEditorStore().file).toMatchObject({ sessionId: 's1', path: '/home/me/a.txt', name: 'a.txt' })
    wrapper.unmount()
  })

  it.each([
    [false, []],
    [true, [['s1', '/home/me/a.txt']]],
  ])('deletes with the Delete key after a question naming the entry (agreed: %s)', async (agree, deleted) => {
    const asked: string[] = []
    dialogAnswers.confirm = (m) => (asked.push(m), agree)
    const { wrapper, row, key, calls } = await browser()
    await row('a.txt').trigger('click')
    await key('Delete')
    await flushPromises()
    expect(asked).toEqual(['Delete "a.txt"?'])
    expect(calls('Delete')).toEqual(deleted)
    wrapper.unmount()
  })

  it('renames with F2 and creates a folder by the names typed in the program\'s dialog', async () => {
    const prompts: string[] = []
    dialogAnswers.prompt = (m, value) => (prompts.push(m), value === 'a.txt' ? 'b.txt' : 'new dir')
    const { wrapper, $, row, key, calls } = await browser()
    await row('a.txt').trigger('click')
    await key('F2')
    await flushPromises()
    expect(calls('Rename')).toEqual([['s1', '/home/me/a.txt', '/home/me/b.txt']])
    await $('sftp-new-folder').trigger('click')
    await flushPromises()
    expect(calls('Mkdir')).toEqual([['s1', '/home/me/new dir']])
    expect(prompts).toEqual(['New name for a.txt:', 'Name of the new folder in /home/me:'])
    wrapper.unmount()
  })
})

describe('open with a local program', () => {
  const opened = () => callMock.mock.calls.filter(([m]) => m === 'internal/sftp.TransferService.OpenWith').map(([, ...a]) => a)

  it('is offered for one selected file, from the toolbar and the row menu, and never for a folder', async () => {
    const { wrapper, $, row } = await browser()
    expect($('sftp-open-with').attributes('disabled')).toBeDefined()
    await row('src').trigger('click')
    expect($('sftp-open-with').attributes('disabled')).toBeDefined()
    await row('src').trigger('contextmenu')
    await flushPromises()
    expect(wrapper.findAll('[role="menuitem"]').map((b) => b.text())).not.toContain('Open with...')

    await row('a.txt').trigger('click')
    await $('sftp-open-with').trigger('click')
    await flushPromises()
    await row('b.bin').trigger('contextmenu')
    await flushPromises()
    await wrapper.findAll('[role="menuitem"]').find((b) => b.text().startsWith('Open with...'))!.trigger('click')
    await flushPromises()
    expect(opened()).toEqual([['s1', '/home/me/a.txt'], ['s1', '/home/me/b.bin']])
    wrapper.unmount()
  })
})

describe('uploads', () => {
  function drop(target: ReturnType<Awaited<ReturnType<typeof browser>>['$']>, uriList: string) {
    const data = { types: ['text/uri-list'], getData: (t: string) => (t === 'text/uri-list' ? uriList : ''), dropEffect: 'none' }
    const event = new Event('drop', { bubbles: true, cancelable: true })
    Object.defineProperty(event, 'dataTransfer', { value: data })
    target.element.dispatchEvent(event)
  }

  it('uploads files dropped from the desktop into the shown folder', async () => {
    const { wrapper, $ } = await browser()
    drop($('sftp-listing'), 'file:///home/me/Pictures/cat%201.png\r\nfile:///home/me/docs\r\n')
    await flushPromises()
    const uploads = callMock.mock.calls.filter(([m]) => m === 'internal/sftp.TransferService.StartUpload').map(([, ...a]) => a)
    expect(uploads).toEqual([
      ['s1', '/home/me/Pictures/cat 1.png', '/home/me/cat 1.png'],
      ['s1', '/home/me/docs', '/home/me/docs'],
    ])
    wrapper.unmount()
  })

  it('lists the shown folder again when an upload into it finishes', async () => {
    const { wrapper, names } = await browser()
    folders['/home/me'] = [...folders['/home/me'], file('/home/me', 'new.bin', 5)]
    const done = (remotePath: string): Partial<Transfer> => ({
      id: remotePath, direction: 'upload', sessionId: 's1', name: 'x', remotePath, state: 'done', bytesTotal: 5, conflict: null,
    })
    window.__tarnelDispatch?.([['sftp:transfer', JSON.stringify(done('/srv/elsewhere.bin'))]])
    await flushPromises()
    expect(names()).not.toContain('new.bin')
    window.__tarnelDispatch?.([['sftp:transfer', JSON.stringify(done('/home/me/new.bin'))]])
    await flushPromises()
    expect(names()).toContain('new.bin')
    wrapper.unmount()
  })
})
