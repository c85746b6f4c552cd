import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { trapFocus } from "./focus";
import { IconButton } from "./components";

export const SLIDE_MS = 260;

/** Widths: the asked-for width grows with the type scale of the windowed forms. */
export const dialogWidth = (asked = 480) => Math.round(asked * 1.3);
export const drawerWidth = (asked = 460) => Math.round(asked * 1.4);

/** Keeps a closing overlay mounted for its slide-out before it is removed. */
function usePresence(open: boolean): { mounted: boolean; leaving: boolean } {
  const [mounted, setMounted] = useState(open);
  useEffect(() => {
    if (open) {
      setMounted(true);
      return;
    }
    const t = setTimeout(() => setMounted(false), SLIDE_MS);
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

function Overlay({ kind, open, title, onClose, width, children, initialFocus, ignoreOtherDialogs }: OverlayProps & { kind: "dialog" | "drawer" }) {
  const { mounted, leaving } = usePresence(open);
  const panel = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const initialRef = useRef(initialFocus);
  initialRef.current = initialFocus;

  useLayoutEffect(() => {
    if (!open || !panel.current) return;
    return trapFocus(panel.current, {
      initialFocus: () => initialRef.current?.() ?? null,
      onEscape: () => onCloseRef.current(),
      ignoreOtherDialogs,
    });
  }, [open, ignoreOtherDialogs]);

  if (!mounted) return null;
  const isDialog = kind === "dialog";
  const style = isDialog ? { width: dialogWidth(width) } : { width: drawerWidth(width) };
  return createPortal(
    <div
      className={`kw-backdrop ${isDialog ? "kw-dialog-backdrop" : "kw-drawer-backdrop"}${leaving ? " kw-leaving" : ""}`}
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div ref={panel} role="dialog" aria-modal="true" tabIndex={-1} className={isDialog ? "kw-dialog" : "kw-drawer"} style={style}>
        <div className={isDialog ? "kw-dialog-head" : "kw-drawer-head"}>
          <h2 className="kw-dialog-title">{title}</h2>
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

/**
 * A pane whose content changes by key: the old content stays as a snapshot (scroll positions kept)
 * while the new one slides in over it.
 */
export function SlidePane({ paneKey, order, closing = false, children }: { paneKey: string; order?: readonly string[]; closing?: boolean; children: ReactNode }) {
  const pane = useRef<HTMLDivElement>(null);
  const live = useRef<HTMLDivElement>(null);
  const lastKey = useRef(paneKey);
  const snapshot = useRef<{ el: HTMLElement; scrolls: (readonly [number, number])[] } | null>(null);

  useLayoutEffect(() => {
    const prevKey = lastKey.current;
    lastKey.current = paneKey;
    if (prevKey === paneKey || !pane.current || !live.current) return;
    const taken = snapshot.current;
    snapshot.current = null;
    if (!taken) return;
    const shot = taken.el;
    const ordered = order && order.includes(prevKey) && order.includes(paneKey);
    const fromLeft = ordered && order!.indexOf(paneKey) < order!.indexOf(prevKey);
    shot.classList.add("kw-slide-snapshot");
    if (closing) {
      shot.style.zIndex = "1";
      shot.classList.add("kw-out-right");
    } else {
      live.current.classList.remove("kw-in-left", "kw-in-right");
      void live.current.offsetWidth;
      live.current.classList.add(fromLeft ? "kw-in-left" : "kw-in-right");
      if (ordered) shot.classList.add(fromLeft ? "kw-out-right" : "kw-out-left");
    }
    pane.current.insertBefore(shot, closing ? null : live.current);
    [shot, ...shot.querySelectorAll("*")].forEach((el, i) => {
      const s = taken.scrolls[i];
      if (s && (s[0] || s[1])) [el.scrollTop, el.scrollLeft] = s;
    });
    const t = setTimeout(() => shot.remove(), SLIDE_MS);
    return () => {
      clearTimeout(t);
      shot.remove();
    };
  }, [paneKey, order, closing]);

  // Taken during render, before React replaces the old content.
  if (lastKey.current !== paneKey && live.current && !snapshot.current) {
    const clone = live.current.cloneNode(true) as HTMLElement;
    clone.classList.remove("kw-in-left", "kw-in-right");
    clone.setAttribute("aria-hidden", "true");
    clone.setAttribute("inert", "");
    const scrolls = [live.current, ...live.current.querySelectorAll("*")].map((el) => [el.scrollTop, el.scrollLeft] as const);
    snapshot.current = { el: clone, scrolls };
  }

  return (
    <div ref={pane} className="kw-slide-pane">
      <div ref={live} className="kw-slide-layer" key={paneKey}>
        {children}
      </div>
    </div>
  );
}
