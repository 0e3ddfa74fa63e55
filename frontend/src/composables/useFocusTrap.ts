import { nextTick, onBeforeUnmount, onMounted, watch, type Ref } from 'vue'

// Keeps the keyboard inside a dialog while it is shown: focus goes in when it
// opens, Tab and Shift+Tab go round its own controls, Escape closes it, Enter
// in a one-line entry presses its main button, and the focus goes back where
// it was when it closes. Dialogs open over dialogs (a question over a panel):
// only the last one opened takes the keys.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

/** The controls Tab reaches inside `root`, in order. */
export function tabbable(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.closest('[inert], [hidden]'))
}

const SINGLE_LINE = new Set(['', 'text', 'search', 'password', 'email', 'url', 'tel', 'number'])

/** An entry where Enter has no meaning of its own, so it may press the dialog's main button. */
export function isSingleLineEntry(el: Element | null): boolean {
  return el instanceof HTMLInputElement && SINGLE_LINE.has((el.getAttribute('type') ?? '').toLowerCase())
}

/** Where focus goes on Tab from `current`; null leaves it to the browser. */
export function nextInCycle(items: readonly HTMLElement[], current: Element | null, back: boolean): HTMLElement | null {
  if (items.length === 0) return null
  const at = current ? items.indexOf(current as HTMLElement) : -1
  if (at < 0) return back ? items[items.length - 1] : items[0]
  if (back && at === 0) return items[items.length - 1]
  if (!back && at === items.length - 1) return items[0]
  return null
}

export interface FocusTrapOptions {
  /** Whether the dialog is shown; a trap without it is on while its component is mounted. */
  active?: Ref<boolean>
  /** Escape: close the dialog. */
  onEscape?: () => void
  /** What takes the focus on opening; else a control marked data-autofocus, else the first one. */
  initial?: () => HTMLElement | null | undefined
}

const stack: symbol[] = []

/**
 * Traps the keyboard in `root`. The dialog's main button carries
 * data-primary; Enter in a one-line entry clicks it.
 */
export function useFocusTrap(root: Ref<HTMLElement | null>, options: FocusTrapOptions = {}): void {
  const me = Symbol('focus trap')
  let returnTo: HTMLElement | null = null
  let on = false

  const onTop = () => stack[stack.length - 1] === me

  function onKeydown(e: KeyboardEvent): void {
    const el = root.value
    if (!on || !el || !onTop() || e.defaultPrevented) return
    if (e.key === 'Escape' && options.onEscape) {
      e.preventDefault()
      options.onEscape()
    } else if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
      const target = nextInCycle(tabbable(el), el.contains(document.activeElement) ? document.activeElement : null, e.shiftKey)
      if (target) {
        e.preventDefault()
        target.focus()
      }
    } else if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.altKey && isSingleLineEntry(e.target as Element)) {
      const primary = el.querySelector<HTMLButtonElement>('[data-primary]')
      if (!primary || !el.contains(e.target as Node)) return
      e.preventDefault()
      if (!primary.disabled) primary.click()
    }
  }

  async function start(): Promise<void> {
    if (on) return
    on = true
    stack.push(me)
    returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null
    document.addEventListener('keydown', onKeydown)
    await nextTick()
    const el = root.value
    // The dialog may have put the focus on a control of its own already.
    if (!on || !el || el.contains(document.activeElement)) return
    const first = options.initial?.() ?? el.querySelector<HTMLElement>('[data-autofocus]') ?? tabbable(el)[0]
    if (first) first.focus()
    else {
      if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1')
      el.focus()
    }
  }

  function stop(): void {
    if (!on) return
    on = false
    document.removeEventListener('keydown', onKeydown)
    stack.splice(stack.indexOf(me), 1)
    const back = returnTo
    returnTo = null
    // Only when the focus was still in the dialog (or dropped with it): a click elsewhere keeps its place.
    const active = document.activeElement
    const lost = !active || active === document.body || !active.isConnected || !!root.value?.contains(active)
    if (back?.isConnected && lost) back.focus()
  }

  if (options.active) {
    watch(options.active, (shown) => (shown ? void start() : stop()), { flush: 'post' })
    onMounted(() => {
      if (options.active?.value) void start()
    })
  } else onMounted(() => void start())
  onBeforeUnmount(stop)
}
