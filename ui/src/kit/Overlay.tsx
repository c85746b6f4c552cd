import {
  useCallback,
  useEffect,
  useEffectEvent,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
  type RefObject,
} from "react";
import { createPortal } from "react-dom";
import { TIMING } from "../engine/names";
import { trapFocus } from "./focus";
import { IconButton } from "./components";

/** The style sheet's animations take their length from the one slide time. */
const SLIDE_STYLE = { "--kw-slide": `${TIMING.slideMs}ms` } as CSSProperties;

/** Widths: the asked-for width grows with the type scale of the windowed forms. */
export const dialogWidth = (asked = 480) => Math.round(asked * 1.3);
export const drawerWidth = (asked = 460) => Math.round(asked * 1.4);

/** Keeps a closing overlay mounted for its slide-out before it is removed. */
function usePresence(open: boolean): { mounted: boolean; leaving: boolean } {
  const [mounted, setMounted] = useState(open);
  // Opening mounts at once (state adjusted while rendering); closing unmounts after the slide.
  if (open && !mounted) setMounted(true);
  useEffect(() => {
    if (open) return;
    const t = setTimeout(() => setMounted(false), TIMING.slideMs);
    return () => clearTimeout(t);
  }, [open]);
  return { mounted: open || mounted, leaving: !open && mounted };
}

interface OverlayProps {
  open: boolean;
  title: ReactNode;
  onClose: () => void;
  width?: number;
  children: ReactNode;
  initialFocus?: () => HTMLElement | null;
  ignoreOtherDialogs?: boolean;
}

function Overlay({
  kind,
  open,
  title,
  onClose,
  width,
  children,
  initialFocus,
  ignoreOtherDialogs,
}: OverlayProps & { kind: "dialog" | "drawer" }) {
  const { mounted, leaving } = usePresence(open);
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const onEscape = useEffectEvent(() => onClose());
  const firstFocus = useEffectEvent(() => initialFocus?.() ?? null);

  useLayoutEffect(() => {
    if (!open || !panel.current) return;
    return trapFocus(panel.current, { initialFocus: firstFocus, onEscape, ignoreOtherDialogs });
  }, [open, ignoreOtherDialogs]);

  if (!mounted) return null;
  const isDialog = kind === "dialog";
  const style = isDialog ? { width: dialogWidth(width) } : { width: drawerWidth(width) };
  return createPortal(
    <div
      className={`kw-backdrop ${isDialog ? "kw-dialog-backdrop" : "kw-drawer-backdrop"}${leaving ? " kw-leaving" : ""}`}
      style={SLIDE_STYLE}
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={isDialog ? "kw-dialog" : "kw-drawer"}
        style={style}
      >
        <div className={isDialog ? "kw-dialog-head" : "kw-drawer-head"}>
          <h2 id={titleId} className="kw-dialog-title">
            {title}
          </h2>
          <IconButton icon="close" title={isDialog ? "Close dialog" : "Close drawer"} onClick={onClose} />
        </div>
        <div className={isDialog ? "kw-dialog-body" : "kw-drawer-body"}>{children}</div>
      </div>
    </div>,
    document.body,
  );
}

export function Dialog(props: OverlayProps) {
  return <Overlay kind="dialog" {...props} />;
}

export function Drawer(props: OverlayProps) {
  return <Overlay kind="drawer" {...props} />;
}

interface Snapshot {
  el: HTMLElement;
  scrolls: (readonly [number, number])[];
}

/**
 * A still copy of content that is about to go: hidden from assistive technology and from input,
 * and without ids or control names, so the live content keeps its ids unique and its radio
 * groups to itself.
 */
function snapshotOf(el: HTMLElement): Snapshot {
  const clone = el.cloneNode(true) as HTMLElement;
  clone.classList.remove("kw-in-left", "kw-in-right");
  clone.setAttribute("aria-hidden", "true");
  clone.setAttribute("inert", "");
  for (const n of [clone, ...clone.querySelectorAll("[id], [name]")]) {
    n.removeAttribute("id");
    n.removeAttribute("name");
  }
  const scrolls = [el, ...el.querySelectorAll("*")].map((n) => [n.scrollTop, n.scrollLeft] as const);
  return { el: clone, scrolls };
}

/** The live layer of a SlidePane; as it goes (a new key), it hands its content over as a snapshot. */
function Layer({
  layer,
  onLeave,
  children,
}: {
  layer: RefObject<HTMLDivElement | null>;
  onLeave: (el: HTMLElement) => void;
  children: ReactNode;
}) {
  useLayoutEffect(() => {
    const el = layer.current;
    // Runs while the old content is still in the document, before the new content replaces it.
    return () => {
      if (el) onLeave(el);
    };
  }, [layer, onLeave]);
  return (
    <div ref={layer} className="kw-slide-layer">
      {children}
    </div>
  );
}

/**
 * A pane whose content changes by key: the old content stays as a snapshot (scroll positions kept)
 * while the new one slides in over it.
 */
export function SlidePane({
  paneKey,
  order,
  closing = false,
  children,
}: {
  paneKey: string;
  order?: readonly string[];
  closing?: boolean;
  children: ReactNode;
}) {
  const pane = useRef<HTMLDivElement>(null);
  const live = useRef<HTMLDivElement>(null);
  const shownKey = useRef(paneKey);
  const leaving = useRef<Snapshot | null>(null);
  const sliding = useRef<{ shot: HTMLElement; timer: ReturnType<typeof setTimeout> } | null>(null);
  const gone = useRef(false);

  // A pane that goes itself takes no snapshot (its own cleanup runs before its layer's).
  const onLeave = useCallback((el: HTMLElement) => {
    if (!gone.current) leaving.current = snapshotOf(el);
  }, []);

  const finish = useCallback(() => {
    if (!sliding.current) return;
    clearTimeout(sliding.current.timer);
    sliding.current.shot.remove();
    sliding.current = null;
  }, []);

  const slide = useEffectEvent((prevKey: string, taken: Snapshot) => {
    if (!pane.current || !live.current) return;
    finish(); // a slide still running ends where the next one starts
    const shot = taken.el;
    const ordered = order && order.includes(prevKey) && order.includes(paneKey);
    const fromLeft = ordered && order!.indexOf(paneKey) < order!.indexOf(prevKey);
    shot.classList.add("kw-slide-snapshot");
    if (closing) {
      shot.style.zIndex = "1";
      shot.classList.add("kw-out-right");
    } else {
      live.current.classList.add(fromLeft ? "kw-in-left" : "kw-in-right");
      if (ordered) shot.classList.add(fromLeft ? "kw-out-right" : "kw-out-left");
    }
    pane.current.insertBefore(shot, closing ? null : live.current);
    [shot, ...shot.querySelectorAll("*")].forEach((el, i) => {
      const s = taken.scrolls[i];
      if (s && (s[0] || s[1])) [el.scrollTop, el.scrollLeft] = s;
    });
    sliding.current = { shot, timer: setTimeout(finish, TIMING.slideMs) };
  });

  // Keyed by the pane key alone: other props changing mid-slide leave the running slide alone.
  useLayoutEffect(() => {
    const prevKey = shownKey.current;
    shownKey.current = paneKey;
    const taken = leaving.current;
    leaving.current = null;
    if (prevKey !== paneKey && taken) slide(prevKey, taken);
  }, [paneKey]);

  useLayoutEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
      finish();
    };
  }, [finish]);

  return (
    <div ref={pane} className="kw-slide-pane" style={SLIDE_STYLE}>
      <Layer key={paneKey} layer={live} onLeave={onLeave}>
        {children}
      </Layer>
    </div>
  );
}
