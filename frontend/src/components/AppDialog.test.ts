// The program's own dialogs, driven as a person would: what they show, what
// the keys and buttons answer, and that a password never shows in clear.
import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import AppDialog from './AppDialog.vue'
import { useDialogStore } from '../stores/dialog'

beforeEach(() => {
  setActivePinia(createPinia())
})

function shown() {
  const wrapper = mount(AppDialog, { attachTo: document.body })
  return { wrapper, dialogs: useDialogStore(), find: (id: string) => wrapper.find(`[data-testid="${id}"]`) }
}

describe('AppDialog', () => {
  it('asks for a text, starting from the given value, and answers what was typed on Enter', async () => {
    const { dialogs, find } = shown()
    const answer = dialogs.prompt('Rename group:', { value: 'Lab', confirmLabel: 'Rename' })
    await flushPromises()
    expect(find('app-dialog-message').text()).toBe('Rename group:')
    expect(find('app-dialog-ok').text()).toBe('Rename')
    const input = find('app-dialog-input')
    expect((input.element as HTMLInputElement).value).toBe('Lab')
    expect(input.attributes('type')).toBe('text')
    await input.setValue('Lab2')
    await find('app-dialog').trigger('submit')
    expect(await answer).toBe('Lab2')
    await flushPromises()
    expect(find('app-dialog').exists()).toBe(false)
  })

  it.each([
    ['Cancel', (f: ReturnType<typeof shown>['find']) => f('app-dialog-cancel').trigger('click')],
    ['Escape', (f: ReturnType<typeof shown>['find']) => f('app-dialog').trigger('keydown', { key: 'Escape' })],
  ])('%s answers a question with no', async (_, dismiss) => {
    const { dialogs, find } = shown()
    const prompt = dialogs.prompt('Password for root@h:', { secret: true })
    await flushPromises()
    expect(find('app-dialog-input').attributes('type')).toBe('password')
    await dismiss(find)
    expect(await prompt).toBeNull()
    const confirm = dialogs.confirm('Delete "web1"?', { confirmLabel: 'Delete', danger: true })
    await flushPromises()
    await dismiss(find)
    expect(await confirm).toBe(false)
  })

  it('shows one dialog at a time, in the order asked, and an alert has only OK', async () => {
    const { dialogs, find } = shown()
    const first = dialogs.confirm('Delete group "Lab"?')
    const second = dialogs.alert('Failed to delete group')
    await flushPromises()
    expect(find('app-dialog-message').text()).toBe('Delete group "Lab"?')
    await find('app-dialog-ok').trigger('submit')
    expect(await first).toBe(true)
    await flushPromises()
    expect(find('app-dialog-message').text()).toBe('Failed to delete group')
    expect(find('app-dialog-cancel').exists()).toBe(false)
    await find('app-dialog').trigger('keydown', { key: 'Escape' })
    await expect(second).resolves.toBeUndefined()
  })

  it('shows a form with its title and details, masks secret entries, and answers the entries and the choice', async () => {
    const { dialogs, find } = shown()
    const answer = dialogs.form({
      title: 'Log in to h1',
      message: 'Enter a user name and password.',
      details: [{ label: 'Fingerprint', value: 'SHA256:abc' }],
      fields: [{ label: 'User name', value: 'root' }, { label: 'Password', secret: true }],
      checkbox: { label: 'Save as credential' },
      confirmLabel: 'Connect',
      cancelLabel: 'Not now',
    })
    await flushPromises()
    expect(find('app-dialog-title').text()).toBe('Log in to h1')
    expect(find('app-dialog-details').text()).toContain('SHA256:abc')
    expect((find('app-dialog-field-0').element as HTMLInputElement).value).toBe('root')
    expect(find('app-dialog-field-0').attributes('type')).toBe('text')
    expect(find('app-dialog-field-1').attributes('type')).toBe('password')
    expect(find('app-dialog-reveal-0').exists()).toBe(false)
    await find('app-dialog-reveal-1').trigger('click')
    expect(find('app-dialog-field-1').attributes('type')).toBe('text')
    await find('app-dialog-reveal-1').trigger('click')
    expect(find('app-dialog-field-1').attributes('type')).toBe('password')
    // The first empty entry takes the keyboard.
    expect(document.activeElement).toBe(find('app-dialog-field-1').element)
    expect(find('app-dialog-cancel').text()).toBe('Not now')
    await find('app-dialog-field-1').setValue('s3cret')
    await find('app-dialog-checkbox').setValue(true)
    await find('app-dialog').trigger('submit')
    expect(await answer).toEqual({ values: ['root', 's3cret'], checked: true })
  })

  it('offers several answers as buttons with a check box; Enter takes the main one and Escape none', async () => {
    const { dialogs, find, wrapper } = shown()
    const choices = [
      { label: 'Overwrite', value: 'overwrite', danger: true },
      { label: 'Rename', value: 'rename', primary: true },
      { label: 'Cancel', value: 'cancel' },
    ]
    const clicked = dialogs.choose({ message: 'a.txt exists already.', choices, checkbox: { label: 'Apply to all' } })
    await flushPromises()
    expect(wrapper.findAll('[data-testid^="app-dialog-choice-"]').map((b) => b.text())).toEqual(['Overwrite', 'Rename', 'Cancel'])
    expect(find('app-dialog-ok').exists()).toBe(false)
    await find('app-dialog-checkbox').setValue(true)
    await find('app-dialog-choice-overwrite').trigger('click')
    expect(await clicked).toEqual({ choice: 'overwrite', checked: true })

    const entered = dialogs.choose({ message: 'Again?', choices })
    await flushPromises()
    expect((find('app-dialog-checkbox').exists())).toBe(false)
    await find('app-dialog').trigger('submit')
    expect(await entered).toEqual({ choice: 'rename', checked: false })

    const dismissed = dialogs.choose({ message: 'Once more?', choices })
    await flushPromises()
    await find('app-dialog').trigger('keydown', { key: 'Escape' })
    expect(await dismissed).toBeNull()
  })

  it('takes a withdrawn request off the screen as cancelled and shows the next one', async () => {
    const { dialogs, find } = shown()
    const question = dialogs.form({ message: 'Verification code:', fields: [{ label: 'Code' }], tag: 'q1' })
    const later = dialogs.alert('Done')
    await flushPromises()
    dialogs.withdraw('q1')
    expect(await question).toBeNull()
    await flushPromises()
    expect(find('app-dialog-message').text()).toBe('Done')
    dialogs.withdraw('unknown') // nothing to take back
    await find('app-dialog-ok').trigger('submit')
    await expect(later).resolves.toBeUndefined()
  })

  it('answers Enter in an entry, and gives the focus back to where it was after the last of several dialogs', async () => {
    const opener = document.createElement('button')
    document.body.appendChild(opener)
    opener.focus()
    const { dialogs, find } = shown()
    const name = dialogs.prompt('New group name:', { value: 'Lab' })
    const after = dialogs.alert('Created.')
    await flushPromises()
    const input = find('app-dialog-input').element as HTMLInputElement
    expect(document.activeElement).toBe(input)
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
    expect(await name).toBe('Lab')
    await flushPromises()
    // The next dialog keeps the keyboard; the page gets it back after it.
    expect(document.activeElement).toBe(find('app-dialog-ok').element)
    await find('app-dialog').trigger('submit')
    await after
    await flushPromises()
    expect(document.activeElement).toBe(opener)
    opener.remove()
  })
})
