import { beforeEach, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call, on, quit } from '../../bridge'
import { useDialogStore } from '../../stores/dialog'
import AboutSection from './AboutSection.vue'

vi.mock('../../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../bridge')>()),
  call: vi.fn(),
  on: vi.fn(),
  quit: vi.fn(),
}))

const callMock = vi.mocked(call)
const onMock = vi.mocked(on)
const UPD = 'internal/updater.UpdateService'

type Handler = (m: string, ...args: unknown[]) => unknown
let answers: Record<string, Handler>
let progress: ((e: { name: string; data: unknown }) => void) | null

beforeEach(() => {
  callMock.mockReset()
  vi.mocked(quit).mockReset()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  progress = null
  onMock.mockImplementation(((name: string, fn: typeof progress) => {
    if (name === 'update:progress') progress = fn
    return () => {}
  }) as never)
  answers = {
    'internal/app.TarnelApp.GetVersion': () => '0.8.2',
    [`${UPD}.SignatureRequired`]: () => false,
  }
  callMock.mockImplementation(((m: string, ...args: unknown[]) => {
    const answer = answers[m]
    return answer ? Promise.resolve().then(() => answer(m, ...args)) : Promise.reject(new Error(`unexpected ${m}`))
  }) as never)
})

async function setup() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const wrapper = mount(AboutSection, { global: { plugins: [pinia] } })
  await flushPromises()
  const $ = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  return { wrapper, $, button: () => $('about-update'), dialogs: useDialogStore() }
}

/** A promise the test settles by hand. */
function pending<T>() {
  let settle!: (v: T) => void
  let fail!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((settle = res), (fail = rej)))
  return { promise, settle, fail }
}

const found = { available: true, currentVersion: '0.8.2', latestVersion: '0.9.0', installable: true }

it('goes from idle through checking to each answer of the check', async () => {
  const cases = [
    { reply: { available: false, currentVersion: '0.8.3', latestVersion: '0.8.3' }, text: "You're up to date", version: '0.8.3' },
    { reply: found, text: 'v0.9.0 available — click to download', version: '0.8.2' },
    { reply: { ...found, installable: false, advice: 'x' }, text: 'v0.9.0 available — how to update', version: '0.8.2' },
    { fail: { message: 'this build has no update feed configured', kind: 'RuntimeError' }, text: 'Could not check for updates', version: '0.8.2' },
  ]
  for (const c of cases) {
    callMock.mockClear()
    const { wrapper, $, button } = await setup()
    expect(button().text()).toBe('Check for Updates')
    expect(button().attributes('disabled')).toBeUndefined()
    const check = pending<unknown>()
    answers[`${UPD}.CheckForUpdate`] = () => check.promise
    await button().trigger('click')
    expect(button().text()).toBe('Checking...')
    expect(button().attributes('disabled')).toBeDefined()
    await button().trigger('click') // ignored while checking
    expect(callMock.mock.calls.filter(([m]) => m === `${UPD}.CheckForUpdate`)).toHaveLength(1)
    if (c.fail) check.fail(new Error(JSON.stringify(c.fail)))
    else check.settle(c.reply)
    await flushPromises()
    expect(button().text()).toBe(c.text)
    expect($('about-version').text()).toBe(c.version)
    if (c.fail) expect($('about-update-error').text()).toBe('This build has no update feed configured.')
    wrapper.unmount()
  }
})

it('downloads and installs a found update, shows progress and offers a restart', async () => {
  answers[`${UPD}.CheckForUpdate`] = () => found
  const { wrapper, $, button, dialogs } = await setup()
  await button().trigger('click')
  await flushPromises()

  const download = pending<string>()
  answers[`${UPD}.DownloadUpdate`] = () => download.promise
  answers[`${UPD}.ApplyUpdate`] = () => ({ installed: true, message: 'The update is installed.' })
  answers[`${UPD}.Restart`] = () => ({})
  await button().trigger('click')
  expect(button().text()).toBe('Downloading...')
  expect(button().attributes('disabled')).toBeDefined()
  expect(callMock).toHaveBeenCalledWith(`${UPD}.DownloadUpdate`, found)
  progress?.({ name: 'update:progress', data: '{"received":512,"total":2048}' })
  await flushPromises()
  expect($('about-update-progress').text()).toBe('25%')

  download.settle('/home/u/.local/share/tarnel/updates/tarnel_0.9.0_amd64.deb')
  await flushPromises()
  expect(callMock).toHaveBeenCalledWith(`${UPD}.ApplyUpdate`, '/home/u/.local/share/tarnel/updates/tarnel_0.9.0_amd64.deb')
  expect(dialogs.current?.message).toBe('Tarnel 0.9.0 is installed. Restart now to use it?')
  dialogs.answer('')
  await flushPromises()
  expect(callMock).toHaveBeenCalledWith(`${UPD}.Restart`)
  expect(quit).toHaveBeenCalled()
  wrapper.unmount()
})

it('returns to found after a failed download and says why in a sentence', async () => {
  answers[`${UPD}.CheckForUpdate`] = () => found
  const { wrapper, button, dialogs } = await setup()
  await button().trigger('click')
  await flushPromises()
  const reply = { message: 'the update to 0.9.0 was refused: the release carries no signature', kind: 'RuntimeError' }
  answers[`${UPD}.DownloadUpdate`] = () => Promise.reject(new Error(JSON.stringify(reply)))
  await button().trigger('click')
  await flushPromises()
  expect(console.error).toHaveBeenCalledWith('Update failed:', expect.any(Error))
  expect(dialogs.current?.kind).toBe('alert')
  expect(dialogs.current?.message).toBe(
    'The update could not be installed. The update to 0.9.0 was refused: the release carries no signature.',
  )
  dialogs.answer('')
  await flushPromises()
  expect(button().text()).toBe('v0.9.0 available — click to download')
  expect(callMock.mock.calls.some(([m]) => m === `${UPD}.ApplyUpdate`)).toBe(false)
  wrapper.unmount()
})

it('tells a copy not installed from the package how to update instead of downloading', async () => {
  const advice = 'This copy of Tarnel was not installed from its package.'
  answers[`${UPD}.CheckForUpdate`] = () => ({ ...found, installable: false, advice })
  const { wrapper, button, dialogs } = await setup()
  await button().trigger('click')
  await flushPromises()
  await button().trigger('click')
  await flushPromises()
  expect(dialogs.current?.message).toBe(advice)
  expect(callMock.mock.calls.some(([m]) => m === `${UPD}.DownloadUpdate`)).toBe(false)
  wrapper.unmount()
})

it('says updates are checked by digest only when the build holds no signing key', async () => {
  for (const [required, shown] of [[false, true], [true, false]] as const) {
    answers[`${UPD}.SignatureRequired`] = () => required
    const { wrapper, $ } = await setup()
    expect($('about-update-digest-only').exists()).toBe(shown)
    wrapper.unmount()
  }
})
