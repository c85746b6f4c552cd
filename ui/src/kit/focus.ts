// Keyboard focus inside modal dialogs and drawers.

const FOCUSABLE =
  "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]";

function rendered(el: Element, root: Element): boolean {
  for (let n: Element | null = el; n && n !== root.parentElement; n = n.parentElement) {
    if ((n as HTMLElement).hidden) return false;
    const style = getComputedStyle(n);
    if (style.display === "none" || style.visibility === "hidden") return false;
  }
  return true;
}

/** The elements Tab visits inside root, in document order. */
export function focusableIn(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) =>
      el.tabIndex >= 0 && !(el.matches("[tabindex]") && Number(el.getAttribute("tabindex")) < 0) && rendered(el, root),
  );
}

export interface TrapOptions {
  /** Element to focus on open; the first focusable element otherwise. */
  initialFocus?: () => HTMLElement | null;
  onEscape?: () => void;
  /** Keys pressed inside another dialog are left to that dialog. */
  ignoreOtherDialogs?: boolean;
}

/**
 * Traps focus in `root` until the returned function is called, which gives focus back to the
 * element that had it before (when that element is still in the document).
 */
export function trapFocus(root: HTMLElement, options: TrapOptions = {}): () => void {
  const before = document.activeElement as HTMLElement | null;
  const focusFirst = () => (focusableIn(root)[0] ?? root).focus();
  (options.initialFocus?.() ?? focusableIn(root)[0] ?? root).focus();

  const onKey = (e: KeyboardEvent) => {
    const owner = (e.target as Element | null)?.closest?.('[role="dialog"]');
    if (options.ignoreOtherDialogs && owner && owner !== root) return;
    if (e.key === "Escape") {
      // Decided once the event has passed every handler of the content (a framework's own
      // handlers run further up the tree): a field that used Escape itself keeps the dialog open.
      window.addEventListener(
        "keydown",
        (late) => {
          if (late !== e || e.defaultPrevented) return;
          e.preventDefault();
          options.onEscape?.();
        },
        { once: true },
      );
      return;
    }
    if (e.key !== "Tab") return;
    const items = focusableIn(root);
    if (items.length === 0) {
      e.preventDefault();
      root.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || active === root)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
  };
  root.addEventListener("keydown", onKey);

  // Content that changes under the focused element drops focus to the body; take it back.
  const observer = new MutationObserver(() => {
    if (
      !root.contains(document.activeElement) &&
      (document.activeElement === document.body || document.activeElement === null)
    )
      focusFirst();
  });
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "hidden"] });

  return () => {
    root.removeEventListener("keydown", onKey);
    observer.disconnect();
    // After the current commit: a renderer that restores its own idea of focus at the end of a
    // commit would otherwise put focus back inside the closing dialog.
    queueMicrotask(() => {
      if (before && before.isConnected && !root.contains(before)) before.focus();
    });
  };
}
