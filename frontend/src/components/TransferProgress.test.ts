import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useTransferStore } from '../stores/transfers'
import type { Transfer } from '../types'
import TransferProgress from './TransferProgress.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const MB = 1024 * 1024

const transfer = (id: string, extra: Partial<Transfer>): Transfer => ({
  id, direction: 'download', sessionId: 's1', name: `${id}.bin`, localPath: `/tmp/${id}.bin`, remotePath: `/srv/${id}.bin`,
  state: 'running', bytesDone: 0, bytesTotal: 50 * MB, filesDone: 0, filesTotal: 1, bytesPerSecond: 0, secondsLeft: -1,
  error: '', resumable: false, conflict: null, ...extra,
})

beforeEach(() => {
  callMock.mockReset()
  callMock.mockImplementation((() => Promise.resolve({})) as never)
})

function panel(transfers: Transfer[]) {
  const pinia = createPinia()
  setActivePinia(pinia)
  useTransferStore().transfers = transfers
  const wrapper = mount(TransferProgress, { props: { sessionId: 's2' }, global: { plugins: [pinia] } })
  const line = (id: string) => {
    const li = wrapper.find(`[data-transfer-id="${id}"]`)
    return { li, part: (testid: string) => li.find(`[data-testid="${testid}"]`) }
  }
  return { wrapper, line }
}

describe('TransferProgress', () => {
  it('shows a running transfer with its bytes, speed, time left and a bar that moves with it', () => {
    const { line } = panel([transfer('t1', { bytesDone: 12.3 * MB, bytesPerSecond: 4.2 * MB, secondsLeft: 12 })])
    const t = line('t1')
    expect(t.part('transfer-name').text()).toBe('t1.bin')
    expect(t.part('transfer-state').text()).toBe('Downloading')
    expect(t.part('transfer-bytes').text()).toBe('12.3 MB of 50.0 MB')
    expect(t.part('transfer-speed').text()).toBe('4.2 MB/s')
    expect(t.part('transfer-left').text()).toBe('about 12 s left')
    expect(t.part('transfer-bar').attributes('style')).toContain('width: 24%')
    expect(t.part('transfer-resume').exists()).toBe(false)
  })

  it('cancels a running one, resumes a failed one over the shown session, and clears finished ones', async () => {
    const { wrapper, line } = panel([
      transfer('t1', { state: 'running' }),
      transfer('t2', { state: 'failed', resumable: true, bytesDone: 20 * MB, error: 'The connection was lost.' }),
      transfer('t3', { state: 'done', bytesDone: 50 * MB }),
    ])
    expect(line('t2').part('transfer-error').text()).toBe('The connection was lost.')
    expect(line('t2').part('transfer-bar').attributes('style')).toContain('width: 40%')
    expect(line('t2').part('transfer-cancel').exists()).toBe(false)
    await line('t1').part('transfer-cancel').trigger('click')
    await line('t2').part('transfer-resume').trigger('click')
    await wrapper.find('[data-testid="transfer-clear"]').trigger('click')
    await flushPromises()
    const T = 'internal/sftp.TransferService'
    expect(callMock.mock.calls.map(([m, ...a]) => [m.slice(T.length + 1), ...a])).toEqual([
      ['Cancel', 't1'],
      ['Resume', 't2', 's2'],
      ['Forget', 't2'],
      ['Forget', 't3'],
    ])
    expect(wrapper.findAll('[data-testid="transfer"]').map((e) => e.attributes('data-transfer-id'))).toEqual(['t1'])
  })

  it('shows nothing while there are no transfers', () => {
    const { wrapper } = panel([])
    expect(wrapper.find('[data-testid="transfer-panel"]').exists()).toBe(false)
  })
})
