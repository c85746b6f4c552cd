// What keeps the Pollenroom window in step with the agents pane: its rectangle over the pane
// (hidden under any dialog), and the page's light or dark look. Each watcher gives the function
// that stops it.
import { invokeCommand } from "../engine/client";
import type { Rect } from "../engine/contract";
import { COMMAND } from "../engine/names";
import type { Launcher } from "./launcher";

/** How long the rectangle is measured on every frame after the pane appears (its slide-in). */
export const FRAME_WATCH_MS = 900;
/** How often it is measured after that, while the pane is shown. */
export const POLL_MS = 500;

const DIALOGS = '[role="dialog"], [role="alertdialog"]';

/**
 * The pane's box in window coordinates, or null while a dialog is open anywhere in the document
 * or the pane is 1 px or less either way (the window would cover the dialog or show as a speck).
 */
export function paneRect(pane: Element): Rect | null {
  if (pane.ownerDocument.querySelector(DIALOGS)) return null;
  const box = pane.getBoundingClientRect();
  if (!(box.width > 1 && box.height > 1)) return null;
  return { x: box.left, y: box.top, width: box.width, height: box.height };
}

function place(launcher: Launcher, rect: Rect | null) {
  launcher.placed.text = JSON.stringify(rect);
  void invokeCommand(COMMAND.pollenroomPlace, { rect }).catch(() => {});
}

/**
 * Sends the pane's rectangle whenever it differs from the one sent last: on every animation frame
 * for the first 900 ms, every 500 ms, on visibility changes, at the end of the pane's transitions,
 * when the pane or the window changes size, and on any change of the body's element tree. Stopping
 * sends null, so the window never stays where the pane was.
 */
export function watchPlacement(pane: HTMLElement, launcher: Launcher): () => void {
  const doc = pane.ownerDocument;
  const win = doc.defaultView ?? window;
  const measure = () => {
    const rect = paneRect(pane);
    if (JSON.stringify(rect) !== launcher.placed.text) place(launcher, rect);
  };

  const started = Date.now();
  let frame = 0;
  const onFrame = () => {
    measure();
    frame = Date.now() - started < FRAME_WATCH_MS ? win.requestAnimationFrame(onFrame) : 0;
  };
  frame = win.requestAnimationFrame(onFrame);
  const poll = win.setInterval(measure, POLL_MS);

  doc.addEventListener("visibilitychange", measure);
  pane.addEventListener("transitionend", measure);
  win.addEventListener("resize", measure);
  const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
  resized?.observe(pane);
  const tree = new MutationObserver(measure);
  tree.observe(doc.body, { childList: true, subtree: true });
  measure();

  return () => {
    if (frame) win.cancelAnimationFrame(frame);
    win.clearInterval(poll);
    doc.removeEventListener("visibilitychange", measure);
    pane.removeEventListener("transitionend", measure);
    win.removeEventListener("resize", measure);
    resized?.disconnect();
    tree.disconnect();
    place(launcher, null);
  };
}

/** Sends the look at once and whenever the root's "dark" class comes or goes, never the same twice in a row. */
export function watchTheme(root: HTMLElement = document.documentElement): () => void {
  let sent: boolean | null = null;
  const send = () => {
    const dark = root.classList.contains("dark");
    if (dark === sent) return;
    sent = dark;
    void invokeCommand(COMMAND.pollenroomTheme, { dark }).catch(() => {});
  };
  const classes = new MutationObserver(send);
  classes.observe(root, { attributes: true, attributeFilter: ["class"] });
  send();
  return () => classes.disconnect();
}
