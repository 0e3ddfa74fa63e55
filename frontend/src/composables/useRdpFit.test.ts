// The desktop following the tab: when the server is asked, for what size,
// and when it is not.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { desktopForArea, FIT_RETRY_MS, FIT_SETTLE_MS, useRdpFit, type Size } from './useRdpFit'

function fitting(start: { area: Size; remote?: Size; enabled?: boolean; fails?: boolean }) {
  const area = ref(start.area)
  const remote = ref(start.remote ?? { width: 1024, height: 768 })
  const enabled = ref(start.enabled ?? true)
  const resize = vi.fn(async (width: number, height: number) => {
    if (start.fails) throw new Error(`the server cannot change the desktop's size to ${width} x ${height}`)
  })
  const scope = effectScope()
  scope.run(() => useRdpFit({ enabled: () => enabled.value, area: () => area.value, remote: () => remote.value, resize }))
  return { area, remote, enabled, resize, stop: () => scope.stop() }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('useRdpFit', () => {
  it('asks once the area keeps still, for its last size only', async () => {
    const f = fitting({ area: { width: 1000, height: 700 } })
    await vi.advanceTimersByTimeAsync(FIT_SETTLE_MS - 50)
    f.area.value = { width: 1200, height: 700 }
    await nextTick()
    f.area.value = { width: 1301.6, height: 801.4 }
    await nextTick()
    await vi.advanceTimersByTimeAsync(FIT_SETTLE_MS - 1)
    expect(f.resize).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(f.resize.mock.calls).toEqual([[1300, 801]])
    f.stop()
  })

  it.each([
    ['the desktop already has the size', { area: { width: 1025, height: 768 } }],
    ['the connection keeps a fixed size, or is not connected', { area: { width: 900, height: 600 }, enabled: false }],
    ['the view is hidden', { area: { width: 0, height: 0 } }],
  ])('asks nothing when %s', async (_name, start) => {
    const f = fitting(start)
    await vi.advanceTimersByTimeAsync(FIT_SETTLE_MS * 10)
    expect(f.resize).not.toHaveBeenCalled()
    f.stop()
  })

  it('asks a refused size once more, then scales the desktop it has', async () => {
    const f = fitting({ area: { width: 900, height: 600 }, fails: true })
    await vi.advanceTimersByTimeAsync(FIT_SETTLE_MS)
    expect(f.resize).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(FIT_RETRY_MS)
    expect(f.resize).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(FIT_RETRY_MS * 10)
    expect(f.resize).toHaveBeenCalledTimes(2)
    // A new size is a new question.
    f.area.value = { width: 950, height: 600 }
    await vi.advanceTimersByTimeAsync(FIT_SETTLE_MS)
    expect(f.resize).toHaveBeenCalledTimes(3)
    f.stop()
  })

  it('asks nothing after the view has gone', async () => {
    const f = fitting({ area: { width: 900, height: 600 } })
    f.stop()
    await vi.advanceTimersByTimeAsync(FIT_SETTLE_MS * 2)
    expect(f.resize).not.toHaveBeenCalled()
  })

  it.each([
    [{ width: 1301.6, height: 801.4 }, { width: 1300, height: 801 }],
    [{ width: 120, height: 90 }, { width: 200, height: 200 }],
    [{ width: 9000, height: 8193 }, { width: 8192, height: 8192 }],
    [{ width: 201, height: 8192 }, { width: 200, height: 8192 }],
  ])('asks for a desktop RDP carries: %o gives %o', (area, desktop) => {
    expect(desktopForArea(area)).toEqual(desktop)
  })
})
