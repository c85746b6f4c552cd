import { cloneElement, useEffect, useId, useLayoutEffect, useRef, useState, type ReactElement } from "react";
import { createPortal } from "react-dom";
import { TIMING } from "../engine/names";
import { placeTooltip } from "./place";

type TriggerProps = {
  onPointerEnter?: (e: React.PointerEvent) => void;
  onPointerLeave?: (e: React.PointerEvent) => void;
  onFocus?: (e: React.FocusEvent) => void;
  onBlur?: (e: React.FocusEvent) => void;
  "aria-describedby"?: string;
};

/** Joins id references (aria-describedby and the like), leaving out the empty ones. */
export function idRefs(...ids: (string | false | null | undefined)[]): string | undefined {
  const list = ids.filter((id): id is string => typeof id === "string" && id !== "");
  return list.length ? list.join(" ") : undefined;
}

/** Closed; about to open (pointer resting); shown; shown but about to close (pointer gone). */
type Phase = "closed" | "opening" | "open" | "closing";

/**
 * A dark bubble near its one child: after a pause on hover, at once on keyboard focus. The bubble
 * describes its target (aria-describedby) whether it shows or not, so assistive technology reads
 * the text once, with the target.
 */
export function Tooltip({
  text,
  children,
  aimAtPointer = false,
}: {
  text: string;
  children: ReactElement<TriggerProps>;
  aimAtPointer?: boolean;
}) {
  const id = useId();
  const [phase, setPhase] = useState<Phase>("closed");
  const [anchor, setAnchor] = useState<{ el: Element; pointerX?: number } | null>(null);
  const [pos, setPos] = useState<{ top: number; left: number; arrowLeft: number; above: boolean } | null>(null);
  const bubble = useRef<HTMLDivElement>(null);
  const open = phase === "open" || phase === "closing";

  useEffect(() => {
    if (phase !== "opening" && phase !== "closing") return;
    const t = setTimeout(
      () => setPhase(phase === "opening" ? "open" : "closed"),
      phase === "opening" ? TIMING.tooltipOpenMs : TIMING.tooltipCloseMs,
    );
    return () => clearTimeout(t);
  }, [phase]);
  useEffect(() => {
    if (!open) return;
    const close = () => setPhase("closed");
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);
  useLayoutEffect(() => {
    if (!open || !anchor || !bubble.current) return;
    const r = anchor.el.getBoundingClientRect();
    const b = bubble.current.getBoundingClientRect();
    setPos(
      placeTooltip(
        r,
        { width: b.width, height: b.height },
        { width: window.innerWidth, height: window.innerHeight },
        aimAtPointer ? anchor.pointerX : undefined,
      ),
    );
  }, [open, anchor, aimAtPointer, text]);

  const child = cloneElement(children, {
    "aria-describedby": idRefs(children.props["aria-describedby"], id),
    onPointerEnter: (e: React.PointerEvent) => {
      setAnchor({ el: e.currentTarget, pointerX: e.clientX });
      setPhase((p) => (p === "open" || p === "closing" ? "open" : "opening"));
      children.props.onPointerEnter?.(e);
    },
    onPointerLeave: (e: React.PointerEvent) => {
      setPhase((p) => (p === "open" ? "closing" : p === "opening" ? "closed" : p));
      children.props.onPointerLeave?.(e);
    },
    onFocus: (e: React.FocusEvent) => {
      setAnchor({ el: e.currentTarget });
      setPhase("open");
      children.props.onFocus?.(e);
    },
    onBlur: (e: React.FocusEvent) => {
      setPhase("closed");
      children.props.onBlur?.(e);
    },
  });

  return (
    <>
      {child}
      {createPortal(
        <div
          ref={bubble}
          id={id}
          role="tooltip"
          hidden={!open}
          className="kw-tooltip"
          style={open && pos ? { top: pos.top, left: pos.left } : { top: -9999, left: -9999 }}
        >
          {text}
          {open && pos && (
            <span
              className="kw-tooltip-arrow"
              style={{ left: pos.arrowLeft - 4, [pos.above ? "bottom" : "top"]: -4 }}
            />
          )}
        </div>,
        document.body,
      )}
    </>
  );
}
