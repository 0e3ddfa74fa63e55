import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { installRdpViewStats } from '../automation'
import { call } from '../bridge'
import { useConnectionStore } from '../stores/connection'
import { useCredentialStore } from '../stores/credential'
import { useSessionStore } from '../stores/session'
import RdpView from './RdpView.vue'

vi.mock('../bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge')>()),
  call: vi.fn(),
}))

const APP = 'internal/app.TarnelApp'
const callMock = vi.mocked(call)
let frameRequests: unknown[][]

beforeAll(() => installRdpViewStats())

beforeEach(() => {
  setActivePinia(createPinia())
  frameRequests = []
  callMock.mockReset()
  callMock.mockImplementation(((method: string, ...args: unknown[]) => {
    if (method === `${APP}.RDPGetFrameUpdate`) {
      frameRequests.push(args)
      return new Promise(() => {})
    }
    return Promise.resolve({})
  }) as typeof call)
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({} as CanvasRenderingContext2D)
  // The area the desktop is letterboxed in: 960 × 540 CSS px at (100, 40).
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(960)
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(540)
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue(
    { left: 100, top: 40, width: 960, height: 540, right: 1060, bottom: 580, x: 100, y: 40 } as DOMRect,
  )
  Object.defineProperty(navigator, 'clipboard', {
    value: { readText: vi.fn(async () => ''), writeText: vi.fn(async () => {}) },
    configurable: true,
  })
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
})

function mountView(props: Record<string, unknown> = {}) {
  return mount(RdpView, { props: { sessionId: 'sess-1', isActive: true, ...props }, attachTo: document.body })
}

const mouseCalls = () => callMock.mock.calls.filter(([m]) => m === `${APP}.RDPSendMouse`).map((c) => c.slice(1))
const keyCalls = () => callMock.mock.calls.filter(([m]) => m === `${APP}.RDPSendKey`).map((c) => c.slice(1))

describe('RdpView', () => {
  it('shows who is logged in where and starts its frame loop at the given size', async () => {
    const sessions = useSessionStore()
    sessions.sessions = [{ id: 'sess-1', key: 'sess-1', connectionId: 7, name: 'Win', protocol: 'rdp', active: true }]
    useConnectionStore().connections = [
      { id: 7, name: 'Win', hostname: 'win.example', port: 3390, protocol: 'rdp', credentialId: 3, options: '{}' } as never,
    ]
    useCredentialStore().credentials = [{ id: 3, name: 'admin', username: 'admin', type: 'password' } as never]
    const wrapper = mountView()
    await flushPromises()
    const toolbar = wrapper.find('.rdp-toolbar').text()
    expect(toolbar).toContain('RDP')
    expect(toolbar).toContain('admin@win.example:3390')
    expect(toolbar).not.toContain('sess-1')
    expect(wrapper.find('[data-testid="rdp-keyboard"]').text()).toBe('System keys: local')
    const canvas = wrapper.find('canvas').element as HTMLCanvasElement
    expect([canvas.width, canvas.height]).toEqual([1920, 1080])
    expect(frameRequests).toEqual([['sess-1', 0, 800]])
    expect(wrapper.find('[data-testid="rdp-connecting"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it.each([
    ['primary button at the centre', 'pointerdown', { button: 0, buttons: 1 }, [580, 310], [960, 540, 0x9000]],
    ['primary released', 'pointerup', { button: 0, buttons: 0 }, [580, 310], [960, 540, 0x1000]],
    ['secondary pressed at the top-left', 'pointerdown', { button: 2, buttons: 2 }, [100, 40], [0, 0, 0xa000]],
    ['middle pressed at the bottom-right', 'pointerdown', { button: 1, buttons: 4 }, [1060, 580], [1919, 1079, 0xc000]],
    ['moved, no button', 'pointermove', { button: -1, buttons: 0 }, [101, 41], [2, 2, 0x0800]],
    ['moved off the area while dragging', 'pointermove', { button: -1, buttons: 1 }, [2000, 0], [1919, 0, 0x0800]],
    ['second button pressed during a drag', 'pointermove', { button: 2, buttons: 3 }, [580, 310], [960, 540, 0xa000]],
    ['second button released during a drag', 'pointermove', { button: 2, buttons: 1 }, [580, 310], [960, 540, 0x2000]],
  ])('sends %s', async (_, type, init, [clientX, clientY], sent) => {
    const wrapper = mountView()
    await flushPromises()
    await wrapper.find('[data-testid="rdp-area"]').trigger(type, { clientX, clientY, ...init })
    expect(mouseCalls()).toEqual([['sess-1', ...sent]])
    wrapper.unmount()
  })

  it.each([
    ['one notch toward the user', { deltaY: 90, deltaMode: 0 }, [0x0388]],
    ['one notch away', { deltaY: -90, deltaMode: 0 }, [0x0278]],
    ['three lines toward the user', { deltaY: 3, deltaMode: 1 }, [0x0388]],
    ['a sliver of a touchpad swipe', { deltaY: 5, deltaMode: 0 }, []],
    ['one notch right', { deltaX: 90, deltaMode: 0 }, [0x0478]],
  ])('turns a wheel event of %s into its flags and keeps the page still', async (_, init, flags) => {
    const wrapper = mountView()
    await flushPromises()
    const ev = new WheelEvent('wheel', { cancelable: true, bubbles: true, ...init })
    // happy-dom's WheelEvent lacks the MouseEvent position members.
    Object.defineProperties(ev, { clientX: { value: 580 }, clientY: { value: 310 } })
    wrapper.find('[data-testid="rdp-area"]').element.dispatchEvent(ev)
    expect(ev.defaultPrevented).toBe(true)
    expect(mouseCalls()).toEqual(flags.map((f) => ['sess-1', 960, 540, f]))
    wrapper.unmount()
  })

  it('takes the keyboard when the desktop is clicked, and says where system keys go', async () => {
    const wrapper = mountView()
    await flushPromises()
    const canvas = wrapper.find('canvas')
    await wrapper.find('[data-testid="rdp-area"]').trigger('pointerdown', { clientX: 580, clientY: 310, button: 0 })
    expect(document.activeElement).toBe(canvas.element)
    await canvas.trigger('keydown', { code: 'KeyA' })
    await canvas.trigger('keyup', { code: 'KeyA' })
    await canvas.trigger('keydown', { code: 'ArrowLeft' })
    // Losing focus must not leave the arrow held down on the server.
    await canvas.trigger('blur')
    expect(keyCalls()).toEqual([
      ['sess-1', 0x1e, true],
      ['sess-1', 0x1e, false],
      ['sess-1', 0xe04b, true],
      ['sess-1', 0xe04b, false],
    ])

    const toggle = wrapper.find('[data-testid="rdp-keyboard"]')
    await toggle.trigger('click')
    expect(document.activeElement).toBe(canvas.element)
    expect(toggle.classes()).toContain('rdp-button-on')
    expect(toggle.text()).toBe('System keys: remote')
    expect(toggle.attributes('aria-pressed')).toBe('true')
    wrapper.unmount()
  })

  it('asks for no frames while its tab is hidden', async () => {
    const wrapper = mountView({ isActive: false })
    await flushPromises()
    expect(frameRequests).toEqual([])
    await wrapper.setProps({ isActive: true })
    await flushPromises()
    expect(frameRequests).toEqual([['sess-1', 0, 800]])
    wrapper.unmount()
  })

  it('starts from seq 0 for a new session id and unregisters when torn down', async () => {
    const wrapper = mountView()
    await flushPromises()
    expect(frameRequests).toHaveLength(1)

    await wrapper.setProps({ sessionId: 'sess-2' })
    await flushPromises()
    expect(frameRequests.at(-1)).toEqual(['sess-2', 0, 800])
    expect(window.__tarnelRdpViews!.has('sess-1')).toBe(false)
    expect(window.__tarnelRdpViews!.get('sess-2')!.canvas).toBe(wrapper.find('canvas').element)

    wrapper.unmount()
    expect(window.__tarnelRdpViews!.has('sess-2')).toBe(false)
  })

  it('shows the closed overlay with the reason and reconnects through the session store', async () => {
    const reconnect = vi.spyOn(useSessionStore(), 'reconnect').mockResolvedValue()
    const wrapper = mountView({ sessionId: 'sess-3' })
    await flushPromises()
    expect(wrapper.find('[data-testid="rdp-closed"]').exists()).toBe(false)
    window.__tarnelDispatch!([['rdp:closed:sess-3', 'logged off']])
    await flushPromises()
    expect(wrapper.find('[data-testid="rdp-closed"]').text()).toContain('Remote desktop session closed: logged off')

    await wrapper.find('[data-testid="rdp-reconnect"]').trigger('click')
    expect(reconnect).toHaveBeenCalledWith('sess-3')

    // The store replaces the tab's id in place; the view starts over.
    await wrapper.setProps({ sessionId: 'sess-4' })
    await flushPromises()
    expect(wrapper.find('[data-testid="rdp-closed"]').exists()).toBe(false)
    expect(frameRequests.at(-1)).toEqual(['sess-4', 0, 800])
    wrapper.unmount()
  })

  it('keeps the end in the store, so a view built again later still shows it and asks for no frames', async () => {
    const store = useSessionStore()
    const first = mountView({ sessionId: 'sess-5' })
    await flushPromises()
    window.__tarnelDispatch!([['rdp:closed:sess-5', 'logged off']])
    expect(store.endReason('sess-5')).toBe('logged off')
    first.unmount()
    frameRequests = []

    const again = mountView({ sessionId: 'sess-5' })
    await flushPromises()
    expect(again.find('[data-testid="rdp-closed"]').text()).toContain('Remote desktop session closed: logged off')
    expect(frameRequests).toEqual([])
    again.unmount()
  })

  it('attaches to its session once it listens and detaches when torn down', async () => {
    const wrapper = mountView({ sessionId: 'sess-6' })
    await flushPromises()
    await wrapper.setProps({ sessionId: 'sess-7' })
    wrapper.unmount()
    const attachments = callMock.mock.calls.filter(([m]) => /\.(Attach|Detach)View$/.test(String(m)))
    expect(attachments).toEqual([
      [`${APP}.AttachView`, 'sess-6'],
      [`${APP}.DetachView`, 'sess-6'],
      [`${APP}.AttachView`, 'sess-7'],
      [`${APP}.DetachView`, 'sess-7'],
    ])
  })

  it('letterboxes the canvas inside its area', async () => {
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(740)
    const wrapper = mountView()
    await flushPromises()
    const style = (wrapper.find('canvas').element as HTMLCanvasElement).style
    expect([style.left, style.top, style.width, style.height]).toEqual(['0px', '100px', '960px', '540px'])
    wrapper.unmount()
  })

  it.each([
    ['legacy RDP security by name', '{"security":"rdp"}', true],
    ['NLA', '{"security":"nla"}', false],
    ['TLS', '{"security":"tls"}', false],
    ['no security named', '{}', false],
    ['options that are not JSON', 'rdp', false],
    ['no options at all', undefined, false],
  ])('warns in the toolbar only for a connection that asks for %s', async (_, options, warned) => {
    useConnectionStore().connections = [
      { id: 7, name: 'desk', hostname: 'desk.example', port: 3389, protocol: 'rdp', ...(options === undefined ? {} : { options }) },
    ]
    useSessionStore().sessions = [{ id: 'sess-1', key: 'sess-1', connectionId: 7, name: 'desk', protocol: 'rdp', active: true }]
    const wrapper = mountView()
    await flushPromises()
    const warning = wrapper.find('.rdp-toolbar [data-testid="rdp-unprotected"]')
    expect(warning.exists()).toBe(warned)
    if (warned) {
      expect(warning.isVisible()).toBe(true)
      expect(warning.text()).toBe(
        'Not protected: this connection uses legacy RDP security without encryption you can verify.',
      )
    }
    wrapper.unmount()
  })
})
