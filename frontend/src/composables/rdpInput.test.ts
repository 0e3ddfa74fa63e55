import { describe, expect, it } from 'vitest'
import { buttonFlags, fitRect, KEY_SCANCODES, scancodeFor, toRemote, WheelAccumulator, wheelEventUnits, wheelFlags, wheelUnits } from './rdpInput'

describe('pointer button flags', () => {
  it.each([
    ['primary pressed', 0, true, 0x9000],
    ['primary released', 0, false, 0x1000],
    ['middle pressed', 1, true, 0xc000],
    ['middle released', 1, false, 0x4000],
    ['secondary pressed', 2, true, 0xa000],
    ['secondary released', 2, false, 0x2000],
    ['back button pressed', 3, true, 0x8000],
    ['back button released', 3, false, 0],
  ])('%s gives %#x', (_, button, down, flags) => {
    expect(buttonFlags(button, down)).toBe(flags)
  })
})

describe('wheel flags', () => {
  it.each([
    ['one notch away', 120, false, 0x0278],
    ['one notch toward', -120, false, 0x0388],
    ['a small step away', 1, false, 0x0201],
    ['a small step toward', -1, false, 0x03ff],
    ['the largest step away', 255, false, 0x02ff],
    ['the largest step toward', -255, false, 0x0301],
    ['more than fits away, clamped', 600, false, 0x02ff],
    ['more than fits toward, clamped', -600, false, 0x0301],
    ['nothing', 0, false, 0x0200],
    ['one notch right', 120, true, 0x0478],
    ['one notch left', -120, true, 0x0588],
  ])('%s (%d) gives %#x', (_, rotation, horizontal, flags) => {
    expect(wheelFlags(rotation, horizontal)).toBe(flags)
  })

  it('encodes every negative amount as the 9-bit two’s complement with the sign bit', () => {
    for (let amount = 1; amount <= 255; amount++) {
      const flags = wheelFlags(-amount)
      expect(flags & 0x0100).toBe(0x0100)
      // Sign-extend the low nine bits back.
      expect((flags & 0x01ff) - 512).toBe(-amount)
    }
  })
})

describe('wheel accumulation', () => {
  it.each([
    ['a notch down in pixels (93 px)', [[93, 0]], [-124]],
    ['a notch up in pixels', [[-90, 0]], [120]],
    ['three lines down', [[3, 1]], [-120]],
    ['touchpad pixels that add up to one notch', [[30, 0], [30, 0], [30, 0]], [-120]],
    ['touchpad pixels short of a notch', [[30, 0], [30, 0]], []],
    ['a fast flick, split into clamped steps', [[450, 0]], [-255, -255, -90]],
    ['a page down', [[1, 2]], [-255, -105]],
    ['a reversal drops the rest of the other way', [[60, 0], [-90, 0]], [120]],
  ] as const)('%s', (_, deltas, rotations) => {
    const acc = new WheelAccumulator()
    const out: number[] = []
    for (const [delta, mode] of deltas) out.push(...acc.push(wheelUnits(delta, mode)))
    expect(out).toEqual(rotations)
  })
})

describe('wheel event units', () => {
  it.each([
    ['WebKit notch down: legacy delta wins over 93 px', { deltaX: 0, deltaY: 93, deltaMode: 0, wheelDeltaX: 0, wheelDeltaY: -120 }, { x: 0, y: 120 }],
    ['WebKit notch up', { deltaX: 0, deltaY: -93, deltaMode: 0, wheelDeltaX: 0, wheelDeltaY: 120 }, { x: 0, y: -120 }],
    ['WebKit notch right: legacy delta wins over 125 px', { deltaX: 125, deltaY: 0, deltaMode: 0, wheelDeltaX: -120, wheelDeltaY: 0 }, { x: 120, y: 0 }],
    ['no legacy delta: lines', { deltaX: 0, deltaY: 3, deltaMode: 1 }, { x: 0, y: 120 }],
    ['no legacy delta: pixels', { deltaX: -45, deltaY: 0, deltaMode: 0 }, { x: -60, y: 0 }],
  ])('%s', (_, event, units) => {
    expect(wheelEventUnits(event)).toEqual(units)
  })
})

describe('key table', () => {
  it.each([
    ['KeyA', 0x1e],
    ['Escape', 0x01],
    ['Enter', 0x1c],
    ['ShiftLeft', 0x2a],
    ['ControlLeft', 0x1d],
    ['AltLeft', 0x38],
    ['F11', 0x57],
    ['NumLock', 0x45],
    ['NumpadMultiply', 0x37],
    ['IntlBackslash', 0x56],
    ['ArrowUp', 0xe048],
    ['ArrowDown', 0xe050],
    ['ArrowLeft', 0xe04b],
    ['ArrowRight', 0xe04d],
    ['Insert', 0xe052],
    ['Delete', 0xe053],
    ['Home', 0xe047],
    ['End', 0xe04f],
    ['PageUp', 0xe049],
    ['PageDown', 0xe051],
    ['ControlRight', 0xe01d],
    ['AltRight', 0xe038],
    ['MetaLeft', 0xe05b],
    ['MetaRight', 0xe05c],
    ['ContextMenu', 0xe05d],
    ['NumpadEnter', 0xe01c],
    ['NumpadDivide', 0xe035],
    ['PrintScreen', 0xe037],
  ])('%s is %#x', (code, scancode) => {
    expect(scancodeFor(code)).toBe(scancode)
  })

  it.each(['Pause', 'Fn', 'Unidentified', '', 'toString', 'constructor'])('%j is not sent', (code) => {
    expect(scancodeFor(code)).toBeNull()
  })

  it('marks extended keys with 0xE0 in the second byte and nothing else above a byte', () => {
    for (const [code, scancode] of Object.entries(KEY_SCANCODES)) {
      if (scancode > 0xff) expect(scancode >> 8, code).toBe(0xe0)
      expect(scancode & 0xff, code).toBeGreaterThan(0)
    }
    expect(Object.keys(KEY_SCANCODES)).toHaveLength(106)
  })
})

describe('pointer mapping', () => {
  // area: CSS box of the letterbox area; remote desktop 1920 × 1080 unless given.
  it.each([
    ['centre of a half-size view', { w: 960, h: 540 }, 1, [480, 270], [960, 540]],
    ['top-left of a half-size view', { w: 960, h: 540 }, 1, [0, 0], [0, 0]],
    ['bottom-right edge of a half-size view', { w: 960, h: 540 }, 1, [960, 540], [1919, 1079]],
    ['a tall area: bars above and below', { w: 960, h: 740 }, 1, [480, 370], [960, 540]],
    ['a tall area: on the top bar clamps to row 0', { w: 960, h: 740 }, 1, [480, 50], [960, 0]],
    ['a tall area: first drawn row', { w: 960, h: 740 }, 1, [0, 100], [0, 0]],
    ['a wide area: bars left and right', { w: 1160, h: 540 }, 1, [100 + 480, 270], [960, 540]],
    ['a wide area: left of the picture clamps to column 0', { w: 1160, h: 540 }, 1, [20, 270], [0, 540]],
    ['a big area is not blown up: 1:1 and centred', { w: 2920, h: 1580 }, 1, [500 + 10, 250 + 20], [10, 20]],
    ['device pixel ratio 2: 1920 px fit in 960 CSS px', { w: 2000, h: 1000 }, 2, [520 + 480.5, 230 + 270], [961, 540]],
    ['device pixel ratio 2 in a small area', { w: 480, h: 270 }, 2, [240, 135], [960, 540]],
    ['past the right and bottom edges clamps', { w: 960, h: 540 }, 1, [5000, 5000], [1919, 1079]],
    ['left of and above the area clamps', { w: 960, h: 540 }, 1, [-30, -30], [0, 0]],
  ] as const)('%s', (_, area, dpr, [px, py], [rx, ry]) => {
    const left = 100
    const top = 40
    const drawn = fitRect(area.w, area.h, 1920, 1080, dpr)
    expect(toRemote(left + px, top + py, { left, top }, drawn, 1920, 1080)).toEqual({ x: rx, y: ry })
  })

  it('hits every remote column exactly once across a 1:1 view', () => {
    const drawn = fitRect(1280, 800, 1280, 800)
    const seen = new Set<number>()
    for (let px = 0; px < 1280; px++) seen.add(toRemote(px + 0.5, 0, { left: 0, top: 0 }, drawn, 1280, 800).x)
    expect(seen.size).toBe(1280)
  })

  it.each([
    [960, 540, 1, { x: 0, y: 0, width: 960, height: 540 }],
    [960, 740, 1, { x: 0, y: 100, width: 960, height: 540 }],
    [3000, 2000, 1, { x: 540, y: 460, width: 1920, height: 1080 }],
    [3000, 2000, 2, { x: 1020, y: 730, width: 960, height: 540 }],
    [0, 540, 1, { x: 0, y: 0, width: 0, height: 0 }],
  ])('fits 1920 × 1080 into %d × %d at ratio %d', (w, h, dpr, rect) => {
    expect(fitRect(w, h, 1920, 1080, dpr)).toEqual(rect)
  })
})
