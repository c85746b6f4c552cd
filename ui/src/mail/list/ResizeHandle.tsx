// The drag handle on the right edge of the rail and of the list pane: a separator carrying the
// pane's width and range. Drag, double-click (back to the start width), arrow keys (16 px, 48 px
// with Shift), Home and End (the minimum and the maximum).
import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { PANE_LIMITS, usePaneWidths, type Pane } from "../../app/stored";
import { Tooltip } from "../../kit";
import { t } from "../texts";

export const RESIZE_STEP = 16;
export const RESIZE_STEP_SHIFT = 48;

/** The width a key asks for; null for keys the handle leaves alone. */
export function resizeKey(pane: Pane, width: number, key: string, shift: boolean): number | null {
  const step = shift ? RESIZE_STEP_SHIFT : RESIZE_STEP;
  switch (key) {
    case "ArrowLeft":
      return width - step;
    case "ArrowRight":
      return width + step;
    case "Home":
      return PANE_LIMITS[pane].min;
    case "End":
      return PANE_LIMITS[pane].max;
    default:
      return null;
  }
}

export function PaneResizeHandle({ pane }: { pane: Pane }) {
  const width = usePaneWidths((s) => s[pane]);
  const { setWidth, reset } = usePaneWidths.getState();
  const drag = useRef<{ x: number; width: number; pointer: number } | null>(null);
  const { min, max } = PANE_LIMITS[pane];

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    drag.current = { x: e.clientX, width, pointer: e.pointerId };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (d && d.pointer === e.pointerId) setWidth(pane, d.width + (e.clientX - d.x));
  };
  const end = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current?.pointer !== e.pointerId) return;
    drag.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const next = resizeKey(pane, width, e.key, e.shiftKey);
    if (next === null) return;
    e.preventDefault();
    e.stopPropagation();
    setWidth(pane, next);
  };

  return (
    <Tooltip text={t("panes.resizeHint")}>
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={t(pane === "rail" ? "panes.resizeRail" : "panes.resizeList")}
        aria-valuenow={width}
        aria-valuemin={min}
        aria-valuemax={max}
        tabIndex={0}
        className="kw-resize-handle"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={end}
        onPointerCancel={end}
        onDoubleClick={() => reset(pane)}
        onKeyDown={onKeyDown}
      />
    </Tooltip>
  );
}
