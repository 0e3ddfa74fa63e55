const EDGE_GAP = 4

export interface Box {
  width: number
  height: number
}

/** Where a menu opened at (x, y) goes so that it stays inside the window. */
export function placeMenu(x: number, y: number, menu: Box, viewport: Box): { x: number; y: number } {
  let left = x
  let top = y
  if (left + menu.width > viewport.width) left = viewport.width - menu.width - EDGE_GAP
  if (top + menu.height > viewport.height) top = viewport.height - menu.height - EDGE_GAP
  // A menu taller or wider than the window starts at its edge rather than off screen.
  return { x: Math.max(0, left), y: Math.max(0, top) }
}
