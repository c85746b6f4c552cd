// Placement of floating elements (tooltips, the select menu) inside the window.

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Viewport {
  width: number;
  height: number;
}

const EDGE = 8;

function clamp(v: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(v, hi));
}

/** Tooltip above its target unless there is no room, centred (or at the pointer), 8 px gap and margin. */
export function placeTooltip(target: Rect, bubble: { width: number; height: number }, vp: Viewport, pointerX?: number) {
  const gap = 8;
  const above = target.top - gap - bubble.height >= EDGE;
  const top = above ? target.top - gap - bubble.height : target.top + target.height + gap;
  const aimX = pointerX ?? target.left + target.width / 2;
  const left = clamp(aimX - bubble.width / 2, EDGE, Math.max(EDGE, vp.width - EDGE - bubble.width));
  return { top, left, above, arrowLeft: clamp(aimX - left, 10, Math.max(10, bubble.width - 10)) };
}

export const SELECT_MENU = { minWidth: 200, maxWidth: 440, minRoomBelow: 180, minHeight: 120 } as const;

/** The select menu: at least as wide as the select, below it unless the room there is short. */
export function placeSelectMenu(select: Rect, vp: Viewport) {
  const width = clamp(Math.max(select.width, SELECT_MENU.minWidth), 0, SELECT_MENU.maxWidth);
  const left = clamp(select.left, EDGE, Math.max(EDGE, vp.width - EDGE - width));
  const roomBelow = vp.height - (select.top + select.height) - EDGE;
  const roomAbove = select.top - EDGE;
  const above = roomBelow < SELECT_MENU.minRoomBelow && roomAbove > roomBelow;
  const maxHeight = Math.max(SELECT_MENU.minHeight, above ? roomAbove : roomBelow);
  return above
    ? { left, width, maxHeight, above, bottom: vp.height - select.top }
    : { left, width, maxHeight, above, top: select.top + select.height };
}
