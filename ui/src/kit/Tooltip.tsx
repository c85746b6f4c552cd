import { cloneElement, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactElement } from "react";
import { createPortal } from "react-dom";
import { placeTooltip } from "./place";

export const TOOLTIP_OPEN_MS = 250;
export const TOOLTIP_CLOSE_MS = 160;

type TriggerProps = {
  onPointerEnter?: (e: React.PointerEvent) => void;
  onPointerLeave?: (e: React.PointerEvent) => void;
  onFocus?: (e: React.FocusEvent) => void;
  onBlur?: (e: React.FocusEvent) => void;
};

/** A dark bubble near its one child: after a pause on hover, at once on keyboard focus. */
export function Tooltip({ text, children, aimAtPointer = false }: { text: string; children: ReactElement<TriggerProps>; aimAtPointer?: boolean }) {
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ top: number; left: number; arrowLeft: number; above: boolean } | null>(null);
  const target = useRef<Element | null>(null);
  const bubble = useRef<HTMLDivElement>(null);
  const pointerX = useRef<number | undefined>(undefined);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const later = (fn: () => void, ms: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(fn, ms);
  };
  const close = useCallback(() => {
    clearTimeout(timer.current);
    setOpen(false);
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("keydown", onKey);
    };
  }, [open, close]);
  useLayoutEffect(() => {
    if (!open || !target.current || !bubble.current) return;
    const r = target.current.getBoundingClientRect();
    const b = bubble.current.getBoundingClientRect();
    setPos(placeTooltip(r, { width: b.width, height: b.height }, { width: window.innerWidth, height: window.innerHeight }, aimAtPointer ? pointerX.current : undefined));
  }, [open, aimAtPointer, text]);

  const child = cloneElement(children, {
    onPointerEnter: (e: React.PointerEvent) => {
      target.current = e.currentTarget;
      pointerX.current = e.clientX;
      later(() => setOpen(true), TOOLTIP_OPEN_MS);
      children.props.onPointerEnter?.(e);
    },
    onPointerLeave: (e: React.PointerEvent) => {
      later(() => setOpen(false), TOOLTIP_CLOSE_MS);
      children.props.onPointerLeave?.(e);
    },
    onFocus: (e: React.FocusEvent) => {
      target.current = e.currentTarget;
      pointerX.current = undefined;
      clearTimeout(timer.current);
      setOpen(true);
      children.props.onFocus?.(e);
    },
    onBlur: (e: React.FocusEvent) => {
      close();
      children.props.onBlur?.(e);
    },
  });

  return (
    <>
      {child}
      {open &&
        createPortal(
          <div
            ref={bubble}
            role="tooltip"
            className="kw-tooltip"
            style={pos ? { top: pos.top, left: pos.left } : { top: -9999, left: -9999 }}
          >
            {text}
            {pos && <span className="kw-tooltip-arrow" style={{ left: pos.arrowLeft - 4, [pos.above ? "bottom" : "top"]: -4 }} />}
          </div>,
          document.body,
        )}
    </>
  );
}
