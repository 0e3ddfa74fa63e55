import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { call } from '../bridge'
import { useAppStore } from '../stores/app'
import UnlockLayout from './UnlockLayout.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const callMock = vi.mocked(call)
const APP = 'internal/app.TarnelApp'

function setup(firstRun: boolean) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const app = useAppStore()
  app.isFirstRun = firstRun
  app.isLoading = false
  const wrapper = mount(UnlockLayout, { global: { plugins: [pinia] }, attachTo: document.body })
  return { app, wrapper, $: (id: string) => wrapper.find(`[data-testid="${id}"]`) }
}

beforeEach(() => {
  callMock.mockReset()
  callMock.mockImplementation(((method: string) =>
    Promise.resolve(method.endsWith('GetVersion') ? '0.8.2' : {})) as never)
})

describe('entry rules', () => {
  it.each([
    // first run, password, confirmation, shown error or the call made
    [true, '', '', 'Password is required'],
    [false, '', '', 'Password is required'],
    [true, 'seven77', 'seven77', 'Password must be at least 8 characters'],
    [true, 'eight888', 'eight889', 'Passwords do not match'],
    [true, 'eight888', 'eight888', `${APP}.CreateVault`],
    [false, 'x', '', `${APP}.Unlock`],
  ])('first run %s, password %j, confirmation %j → %s', async (firstRun, password, confirm, outcome) => {
    const { $, wrapper } = setup(firstRun)
    await flushPromises()
    await $('unlock-password').setValue(password)
    if (firstRun) await $('unlock-confirm').setValue(confirm)
    await wrapper.find('form').trigger('submit')
    await flushPromises()

    if (outcome.startsWith(APP)) {
      expect(callMock).toHaveBeenCalledWith(outcome, password)
      expect($('unlock-error').exists()).toBe(false)
    } else {
      expect($('unlock-error').text()).toBe(outcome)
      expect(callMock).not.toHaveBeenCalledWith(expect.stringMatching(/CreateVault|Unlock$/), expect.anything())
    }
    wrapper.unmount()
  })
})

it('shows the mode, focuses the password and shows the version', async () => {
  const { $, wrapper } = setup(true)
  await flushPromises()
  expect(wrapper.text()).toContain('Create a master password')
  expect($('unlock-submit').text()).toBe('Create Vault')
  expect(document.activeElement).toBe($('unlock-password').element)
  expect(wrapper.text()).toContain('v0.8.2')
  wrapper.unmount()
})

it('keeps "..." when the version call fails', async () => {
  callMock.mockRejectedValue(new Error('x'))
  const { wrapper } = setup(false)
  await flushPromises()
  expect(wrapper.text()).toContain('Enter your master password')
  expect(wrapper.text()).toContain('v...')
  wrapper.unmount()
})

it('shows a failed unlock as a sentence, not the reply it came in, and typing clears it', async () => {
  const delivered = '{"message":"incorrect master password","cause":null,"kind":"RuntimeError"}'
  callMock.mockImplementation(((method: string) =>
    method.endsWith('Unlock') ? Promise.reject(new Error(delivered)) : Promise.resolve('0.8.2')) as never)
  const { $, wrapper, app } = setup(false)
  await $('unlock-password').setValue('wrong')
  await wrapper.find('form').trigger('submit')
  await flushPromises()
  expect($('unlock-error').text()).toBe('Incorrect master password.')
  expect(app.isUnlocked).toBe(false)
  expect($('unlock-submit').attributes('disabled')).toBeUndefined()

  await $('unlock-password').setValue('wrong2')
  expect($('unlock-error').exists()).toBe(false)
  wrapper.unmount()
})

it('cannot be submitted twice while the call runs', async () => {
  let finish = () => {}
  callMock.mockImplementation(((method: string) =>
    method.endsWith('Unlock') ? new Promise<void>((r) => (finish = r)) : Promise.resolve('0.8.2')) as never)
  const { $, wrapper, app } = setup(false)
  await $('unlock-password').setValue('pw')
  await wrapper.find('form').trigger('submit')
  await wrapper.find('form').trigger('submit')
  expect($('unlock-submit').text()).toBe('Unlocking...')
  expect($('unlock-submit').attributes('disabled')).toBeDefined()
  expect(callMock.mock.calls.filter(([m]) => m === `${APP}.Unlock`)).toHaveLength(1)
  finish()
  await flushPromises()
  expect(app.isUnlocked).toBe(true)
  wrapper.unmount()
})

it('warns that a new master password cannot be recovered, and shows both entries on the eye', async () => {
  callMock.mockResolvedValue('0.8.2')
  const { $, wrapper } = setup(true)
  expect($('unlock-warning').text()).toContain('This password cannot be recovered.')
  expect([$('unlock-password').attributes('type'), $('unlock-confirm').attributes('type')]).toEqual(['password', 'password'])
  await $('unlock-reveal').trigger('click')
  expect([$('unlock-password').attributes('type'), $('unlock-confirm').attributes('type')]).toEqual(['text', 'text'])
  expect($('unlock-reveal').attributes('aria-label')).toBe('Hide password')
  wrapper.unmount()

  const unlocking = setup(false)
  expect(unlocking.$('unlock-warning').exists()).toBe(false)
  unlocking.wrapper.unmount()
})
