// The import dialog over a stand-in bridge: its steps, the code page of a
// file that is not UTF-8, and a last step that reports what the back end stored.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import type { ImportReport } from '../types'
import ImportDialog from './ImportDialog.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const APP = 'internal/app.TarnelApp'
let importReply: () => Promise<unknown>

const REPORT: ImportReport = {
  groupsCreated: 2, groupsReused: 1, connectionsCreated: 1, hostKeysStored: 1, themeStored: true,
  skipped: [{ kind: 'connection', name: 'odd', reason: 'unknown protocol code 77' }],
}

beforeEach(() => {
  setActivePinia(createPinia())
  importReply = async () => ({ groups: [], connections: [], hostKeys: [], report: REPORT })
  callMock.mockReset()
  callMock.mockImplementation((async (method: string) => {
    if (method === `${APP}.ImportMobaConf`) return importReply()
    if (method.endsWith('.List') || method.endsWith('ListConnections') || method.endsWith('ListGroups')) return []
    throw new Error(`unexpected call ${method}`)
  }) as never)
})

// Windows-1251 bytes of "[Bookmarks]\nSubRep=Прод\nweb=#109#0%h%22%%\n".
const CP1251 = new Uint8Array([
  ...new TextEncoder().encode('[Bookmarks]\nSubRep='), 0xcf, 0xf0, 0xee, 0xe4,
  ...new TextEncoder().encode('\nweb=#109#0%h%22%%\n'),
])

async function withFile(bytes: Uint8Array, name = 'export.mobaconf') {
  const wrapper = mount(ImportDialog, { attachTo: document.body })
  wrapper.vm.open()
  await flushPromises()
  const $ = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const input = $('import-file').element as HTMLInputElement
  const file = new File([bytes as unknown as BlobPart], name)
  Object.defineProperty(input, 'files', { value: [file], configurable: true })
  await $('import-file').trigger('change')
  await flushPromises()
  return { wrapper, $ }
}

describe('ImportDialog', () => {
  it('previews a file in the code page chosen for it and hands over the decoded text', async () => {
    const { wrapper, $ } = await withFile(CP1251)
    expect($('import-file-name').text()).toBe('export.mobaconf')
    expect([$('preview-connections').text(), $('preview-groups').text(), $('preview-host-keys').text()]).toEqual(['1', '1', '0'])
    // Not UTF-8: read as Windows-1252 until the user says otherwise.
    await $('import-code-page').setValue('windows-1251')
    await $('import-run').trigger('click')
    await flushPromises()
    const sent = callMock.mock.calls.find((c) => c[0] === `${APP}.ImportMobaConf`)?.[1]
    expect(sent).toContain('SubRep=Прод')
    wrapper.unmount()
  })

  it('does not ask for a code page when the file is UTF-8', async () => {
    const { wrapper, $ } = await withFile(new TextEncoder().encode('[Bookmarks]\nSubRep=Прод\n'))
    expect($('import-code-page').exists()).toBe(false)
    wrapper.unmount()
  })

  it('reports what the back end stored and skipped, not what the page counted', async () => {
    const { wrapper, $ } = await withFile(new TextEncoder().encode('[Bookmarks]\nSubRep=A\na=#109#0%h%%\nb=#109#0%i%%\n'))
    expect($('preview-connections').text()).toBe('2')
    await $('import-run').trigger('click')
    await flushPromises()
    expect($('import-complete').exists()).toBe(true)
    expect($('import-summary').text().replace(/\s+/g, ' ')).toBe(
      'Stored 1 connection, 2 new groups (1 existing reused) and 1 host key, and the terminal theme "MobaXTerm Import".',
    )
    expect($('import-skipped').text()).toBe('Session odd: unknown protocol code 77')
    await $('import-done').trigger('click')
    expect($('import-dialog').exists()).toBe(false)
    wrapper.unmount()
  })

  it('shows a failure as a sentence and stays on the preview', async () => {
    importReply = () => Promise.reject(new Error(JSON.stringify({ message: 'parse mobaconf: bad file', cause: null })))
    const { wrapper, $ } = await withFile(new TextEncoder().encode('[Bookmarks]\n'))
    await $('import-run').trigger('click')
    await flushPromises()
    expect($('import-error').text()).toBe('parse mobaconf: bad file')
    expect($('import-run').exists()).toBe(true)
    wrapper.unmount()
  })
})
