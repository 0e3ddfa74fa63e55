import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref, type Ref } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextInCycle, useFocusTrap, type FocusTrapOptions } from './useFocusTrap'

// A dialog with an entry, a text area, a check box and the main button; it is
// shown while `shown` is true.
function dialogWith(shown: Ref<boolean>, options: Omit<FocusTrapOptions, 'active'> = {}, primary = vi.fn()) {
  return defineComponent({
    setup() {
      const root = ref<HTMLElement | null>(null)
      useFocusTrap(root, { ...options, active: shown })
      return () =>
        shown.value
          ? h('div', { ref: root, 'data-testid': 'dialog' }, [
              h('input', { 'data-testid': 'entry' }),
              h('textarea', { 'data-testid': 'notes' }),
              h('input', { type: 'checkbox', 'data-testid': 'check' }),
              h('button', { type: 'button', tabindex: -1, 'data-testid': 'skipped' }, 'not by Tab'),
              h('button', { type: 'button', 'data-primary': '', 'data-testid': 'ok', onClick: primary }, 'OK'),
            ])
          : null
    },
  })
}

const mounted: VueWrapper[] = []
afterEach(() => {
  mounted.splice(0).forEach((w) => w.unmount())
  document.body.innerHTML = ''
})

async function open(options: Omit<FocusTrapOptions, 'active'> = {}) {
  const opener = document.createElement('button')
  opener.textContent = 'opener'
  document.body.appendChild(opener)
  opener.focus()
  const shown = ref(false)
  const primary = vi.fn()
  const wrapper = mount(dialogWith(shown, options, primary), { attachTo: document.body })
  mounted.push(wrapper)
  shown.value = true
  await flushPromises()
  const el = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)!
  const press = (key: string, init: KeyboardEventInit = {}) => {
    const target = (document.activeElement ?? document.body) as HTMLElement
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })
    target.dispatchEvent(event)
    return event
  }
  return { opener, shown, primary, el, press, focused: () => document.activeElement?.getAttribute('data-testid') }
}

describe('useFocusTrap', () => {
  it('takes the focus on opening and gives it back on closing', async () => {
    const { opener, shown, focused } = await open()
    expect(focused()).toBe('entry')
    shown.value = false
    await flushPromises()
    expect(document.activeElement).toBe(opener)
  })

  it('starts on the control the dialog names', async () => {
    const { focused } = await open({ initial: () => document.querySelector<HTMLElement>('[data-testid="ok"]') })
    expect(focused()).toBe('ok')
  })

  it.each<[string, string, boolean, string, boolean]>([
    ['Tab on the last control', 'ok', false, 'entry', true],
    ['Shift+Tab on the first control', 'entry', true, 'ok', true],
    // In between the browser moves on its own.
    ['Tab in between', 'notes', false, 'notes', false],
    ['Shift+Tab in between', 'ok', true, 'ok', false],
  ])('%s goes round inside', async (_, from, shiftKey, to, taken) => {
    const { el, press, focused } = await open()
    el(from).focus()
    const event = press('Tab', { shiftKey })
    expect(focused()).toBe(to)
    expect(event.defaultPrevented).toBe(taken)
  })

  it('brings a focus that got out back in on Tab', async () => {
    const { opener, press, focused } = await open()
    opener.focus()
    press('Tab')
    expect(focused()).toBe('entry')
  })

  it.each<[string, string, boolean]>([
    ['a one-line entry', 'entry', true],
    ['a text area', 'notes', false],
    ['a check box', 'check', false],
  ])('Enter in %s presses the main button: %s', async (_, where, pressed) => {
    const { el, press, primary } = await open()
    el(where).focus()
    press('Enter')
    expect(primary).toHaveBeenCalledTimes(pressed ? 1 : 0)
  })

  it('Escape closes the dialog opened last only', async () => {
    const under = vi.fn()
    const over = vi.fn()
    const first = await open({ onEscape: under })
    const second = await open({ onEscape: over })
    second.press('Escape')
    expect([under.mock.calls.length, over.mock.calls.length]).toEqual([0, 1])
    second.shown.value = false
    await flushPromises()
    first.press('Escape')
    expect([under.mock.calls.length, over.mock.calls.length]).toEqual([1, 1])
  })

  it('leaves the focus where a click put it outside the closed dialog', async () => {
    const { shown } = await open()
    const elsewhere = document.createElement('input')
    document.body.appendChild(elsewhere)
    elsewhere.focus()
    shown.value = false
    await nextTick()
    expect(document.activeElement).toBe(elsewhere)
  })
})

describe('nextInCycle', () => {
  const items = ['a', 'b', 'c'].map((id) => Object.assign(document.createElement('button'), { id }))
  it.each<[string, string | null, boolean, string | null]>([
    ['forward from the last', 'c', false, 'a'],
    ['back from the first', 'a', true, 'c'],
    ['forward in between', 'a', false, null],
    ['from outside, forward', null, false, 'a'],
    ['from outside, back', null, true, 'c'],
  ])('%s', (_, from, back, to) => {
    const current = from ? items.find((i) => i.id === from)! : null
    expect(nextInCycle(items, current, back)?.id ?? null).toBe(to)
  })

  it('has nowhere to go in a dialog without controls', () => {
    expect(nextInCycle([], null, false)).toBeNull()
  })
})
