// What the RDP input and clipboard tests share: a stand-in clipboard, the
// calls the view made, and a view of the session built from the composables.
// The test file mocks '../bridge' (call) itself; this only reads the mock.
import { beforeEach, afterEach, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { call } from '../bridge'
import { useRdpSession } from './rdpSession'
import { useRdpClipboard } from './useRdpClipboard'
import { useRdpInput } from './useRdpInput'

export const APP = 'internal/app.TarnelApp'
export const callMock = vi.mocked(call)

export interface StandInClipboard {
  readText: ReturnType<typeof vi.fn>
  writeText: ReturnType<typeof vi.fn>
}

/** Registers the per-test set-up; the clipboard it returns is fresh in every test. */
export function useStandIns(): StandInClipboard {
  const clipboard: StandInClipboard = { readText: vi.fn(), writeText: vi.fn() }
  beforeEach(() => {
    callMock.mockReset()
    callMock.mockResolvedValue({})
    clipboard.readText = vi.fn(async () => 'local text')
    clipboard.writeText = vi.fn(async () => {})
    Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true })
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    vi.restoreAllMocks()
  })
  return clipboard
}

/** What the view sent the session: keys, pointer and clipboard. */
export function inputCalls(): unknown[][] {
  return callMock.mock.calls.filter(([m]) => String(m).startsWith(`${APP}.RDPSend`))
}

export function dispatch(name: string, data: unknown): void {
  window.__tarnelDispatch!([[name, data]])
}

/** Input and clipboard of a view showing the session, with the id it follows. */
export function view(sessionId = 's1') {
  const id = ref(sessionId)
  const scope = effectScope()
  const parts = scope.run(() => {
    const session = useRdpSession(id)
    const clip = useRdpClipboard(session)
    return { ...clip, ...useRdpInput(session, clip) }
  })!
  return { ...parts, id, unmount: () => scope.stop() }
}
