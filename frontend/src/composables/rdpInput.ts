// RDP input encodings: pointer-event flags, PC scan codes for physical keys,
// wheel rotation amounts, and the mapping from page coordinates to remote
// desktop pixels. Pure functions, so the view and the tests share them.

/** Pointer-event flags of the RDP standard (TS_POINTER_EVENT). */
export const PointerFlag = {
  HWheel: 0x0400,
  Wheel: 0x0200,
  WheelNeg: 0x0100,
  Move: 0x0800,
  Button1: 0x1000,
  Button2: 0x2000,
  Button3: 0x4000,
  Down: 0x8000,
} as const

/** Low nine bits of a wheel event: the rotation, a 9-bit two's complement. */
const WHEEL_ROTATION_MASK = 0x01ff
/** The largest rotation we put into one event. */
export const WHEEL_MAX_STEP = 255
/** RDP (like Windows) counts 120 per wheel notch. */
export const WHEEL_NOTCH = 120

/**
 * Scan code set 1 make codes by KeyboardEvent.code. An extended key is written
 * as 0xE0 followed by its byte; the back end turns every value of 256 or more
 * into the extended flag plus the low byte.
 */
export const KEY_SCANCODES: Readonly<Record<string, number>> = {
  Escape: 0x01, F1: 0x3b, F2: 0x3c, F3: 0x3d, F4: 0x3e, F5: 0x3f, F6: 0x40, F7: 0x41,
  F8: 0x42, F9: 0x43, F10: 0x44, F11: 0x57, F12: 0x58,
  Backquote: 0x29, Digit1: 0x02, Digit2: 0x03, Digit3: 0x04, Digit4: 0x05, Digit5: 0x06,
  Digit6: 0x07, Digit7: 0x08, Digit8: 0x09, Digit9: 0x0a, Digit0: 0x0b, Minus: 0x0c,
  Equal: 0x0d, Backspace: 0x0e,
  Tab: 0x0f, KeyQ: 0x10, KeyW: 0x11, KeyE: 0x12, KeyR: 0x13, KeyT: 0x14, KeyY: 0x15,
  KeyU: 0x16, KeyI: 0x17, KeyO: 0x18, KeyP: 0x19, BracketLeft: 0x1a, BracketRight: 0x1b,
  Backslash: 0x2b,
  CapsLock: 0x3a, KeyA: 0x1e, KeyS: 0x1f, KeyD: 0x20, KeyF: 0x21, KeyG: 0x22, KeyH: 0x23,
  KeyJ: 0x24, KeyK: 0x25, KeyL: 0x26, Semicolon: 0x27, Quote: 0x28, Enter: 0x1c,
  ShiftLeft: 0x2a, KeyZ: 0x2c, KeyX: 0x2d, KeyC: 0x2e, KeyV: 0x2f, KeyB: 0x30, KeyN: 0x31,
  KeyM: 0x32, Comma: 0x33, Period: 0x34, Slash: 0x35, ShiftRight: 0x36,
  ControlLeft: 0x1d, MetaLeft: 0xe05b, AltLeft: 0x38, Space: 0x39, AltRight: 0xe038,
  MetaRight: 0xe05c, ContextMenu: 0xe05d, ControlRight: 0xe01d,
  PrintScreen: 0xe037, ScrollLock: 0x46,
  Insert: 0xe052, Home: 0xe047, PageUp: 0xe049, Delete: 0xe053, End: 0xe04f, PageDown: 0xe051,
  ArrowUp: 0xe048, ArrowLeft: 0xe04b, ArrowDown: 0xe050, ArrowRight: 0xe04d,
  NumLock: 0x45, NumpadDivide: 0xe035, NumpadMultiply: 0x37, NumpadSubtract: 0x4a,
  Numpad7: 0x47, Numpad8: 0x48, Numpad9: 0x49, NumpadAdd: 0x4e,
  Numpad4: 0x4b, Numpad5: 0x4c, Numpad6: 0x4d,
  Numpad1: 0x4f, Numpad2: 0x50, Numpad3: 0x51, NumpadEnter: 0xe01c,
  Numpad0: 0x52, NumpadDecimal: 0x53,
  // The keys that ISO and Japanese layouts add; without them a German user
  // cannot type < > |, a Japanese one loses the backslash and yen keys.
  IntlBackslash: 0x56, IntlRo: 0x73, IntlYen: 0x7d,
  // Pause is deliberately absent: its make code is E1 1D 45, which the back
  // end's one-byte-plus-E0 form cannot carry, and a bare 0x45 is NumLock.
}

/** The scan code for a physical key, or null when the key is not sent. */
export function scancodeFor(code: string): number | null {
  return Object.hasOwn(KEY_SCANCODES, code) ? KEY_SCANCODES[code]! : null
}

/** Flags for a button change; `button` is PointerEvent.button. */
export function buttonFlags(button: number, down: boolean): number {
  const flag =
    button === 0 ? PointerFlag.Button1
    : button === 1 ? PointerFlag.Button3
    : button === 2 ? PointerFlag.Button2
    : 0
  return down ? flag | PointerFlag.Down : flag
}

/**
 * Flags for one wheel event. `rotation` is in RDP units (120 per notch),
 * positive away from the user (scroll up / right); its size is clamped to
 * 255. A negative rotation carries WheelNeg and the 9-bit two's complement.
 */
export function wheelFlags(rotation: number, horizontal = false): number {
  const base = horizontal ? PointerFlag.HWheel : PointerFlag.Wheel
  const amount = Math.min(Math.abs(Math.trunc(rotation)), WHEEL_MAX_STEP)
  if (amount === 0) return base
  if (rotation > 0) return base | amount
  return base | PointerFlag.WheelNeg | ((512 - amount) & WHEEL_ROTATION_MASK)
}

// Pixel deltas per notch vary with the engine and the page (WebKitGTK gave
// 93 px vertically and 125 px horizontally for one notch here, Chromium 100),
// so pixels are only the fallback; about 90 px make a notch.
const UNITS_PER_PIXEL = WHEEL_NOTCH / 90
const UNITS_PER_LINE = WHEEL_NOTCH / 3
const UNITS_PER_PAGE = WHEEL_NOTCH * 3

/** A WheelEvent delta in RDP units, positive toward the user (as deltaY is). */
export function wheelUnits(delta: number, deltaMode: number): number {
  const scale = deltaMode === 1 ? UNITS_PER_LINE : deltaMode === 2 ? UNITS_PER_PAGE : UNITS_PER_PIXEL
  return delta * scale
}

type LegacyWheel = Pick<WheelEvent, 'deltaX' | 'deltaY' | 'deltaMode'> & { wheelDeltaX?: number; wheelDeltaY?: number }

/**
 * A wheel event's turn in RDP units, signed like deltaX and deltaY (right and
 * toward the user positive). WebKit and Chromium also report the legacy
 * wheelDelta, exactly 120 a notch with the opposite sign; it is preferred.
 */
export function wheelEventUnits(e: LegacyWheel): { x: number; y: number } {
  const x = e.wheelDeltaX ? -e.wheelDeltaX : wheelUnits(e.deltaX, e.deltaMode)
  const y = e.wheelDeltaY ? -e.wheelDeltaY : wheelUnits(e.deltaY, e.deltaMode)
  return { x, y }
}

/**
 * Gathers wheel deltas until a notch has come together, so smooth (touchpad)
 * scrolling sends few events and a notch sends one. `push` takes a
 * delta in RDP units, positive toward the user, and returns the rotations to
 * send (positive away from the user), each at most 255 in size.
 */
export class WheelAccumulator {
  private pending = 0

  push(units: number): number[] {
    // A change of direction drops what was left of the other way.
    if (units !== 0 && Math.sign(units) !== Math.sign(this.pending) && this.pending !== 0) this.pending = 0
    this.pending += units
    const out: number[] = []
    if (Math.abs(this.pending) < WHEEL_NOTCH) return out
    // About a notch is together: send all of it, in steps that fit one event.
    const sign = Math.sign(this.pending)
    let rest = Math.floor(Math.abs(this.pending))
    while (rest > 0) {
      const size = Math.min(rest, WHEEL_MAX_STEP)
      out.push(-sign * size)
      rest -= size
    }
    this.pending = 0
    return out
  }

  reset(): void {
    this.pending = 0
  }
}

export interface Rect {
  x: number
  y: number
  width: number
  height: number
}

/**
 * Where a remote desktop of remoteW × remoteH pixels is drawn inside an area
 * of areaW × areaH CSS pixels: centred, proportions kept, one remote pixel per
 * device pixel at most (so a small desktop is not blown up), scaled down to
 * fit otherwise. Relative to the area's top-left corner.
 */
export function fitRect(areaW: number, areaH: number, remoteW: number, remoteH: number, dpr = 1): Rect {
  const ratio = dpr > 0 ? dpr : 1
  const naturalW = remoteW / ratio
  const naturalH = remoteH / ratio
  if (areaW <= 0 || areaH <= 0 || naturalW <= 0 || naturalH <= 0) return { x: 0, y: 0, width: 0, height: 0 }
  const scale = Math.min(1, areaW / naturalW, areaH / naturalH)
  const width = naturalW * scale
  const height = naturalH * scale
  return { x: (areaW - width) / 2, y: (areaH - height) / 2, width, height }
}

/**
 * The remote pixel under a point of the page. `area` is the on-screen box of
 * the element the desktop is letterboxed in (getBoundingClientRect), `drawn`
 * the desktop's rect inside it (fitRect). Points on the bars or outside clamp
 * to the nearest edge pixel, so a drag off the edge still ends at the edge.
 */
export function toRemote(
  clientX: number,
  clientY: number,
  area: { left: number; top: number },
  drawn: Rect,
  remoteW: number,
  remoteH: number,
): { x: number; y: number } {
  if (drawn.width <= 0 || drawn.height <= 0) return { x: 0, y: 0 }
  const x = Math.floor(((clientX - area.left - drawn.x) * remoteW) / drawn.width)
  const y = Math.floor(((clientY - area.top - drawn.y) * remoteH) / drawn.height)
  return { x: clamp(x, 0, remoteW - 1), y: clamp(y, 0, remoteH - 1) }
}

function clamp(v: number, lo: number, hi: number): number {
  if (!Number.isFinite(v)) return lo
  return v < lo ? lo : v > hi ? hi : v
}
