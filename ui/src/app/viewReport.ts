// Tells the engine what the window shows (setView): on every change of folder or mailbox, and again
// each time the window gains or loses focus. The sync loop reads it; failures change nothing here.
import { useEffect } from "react";
import { currentWindow, mailClient } from "../engine/client";
import { isClientError } from "../engine/errors";

/** Calls `onChange` with the window's focus each time it changes; the returned function stops. */
export function followWindowFocus(onChange: (focused: boolean) => void): () => void {
  let last = document.hasFocus();
  const report = (focused: boolean) => {
    if (focused === last) return;
    last = focused;
    onChange(focused);
  };
  const onFocus = () => report(true);
  const onBlur = () => report(false);
  window.addEventListener("focus", onFocus);
  window.addEventListener("blur", onBlur);
  // The shell also says when its window gains or loses focus; either road may come first.
  let live = true;
  const off = currentWindow.onFocusChanged((focused) => live && report(focused));
  off.catch((e: unknown) => {
    if (!isClientError(e, "bridge_missing")) console.error(e);
  });
  return () => {
    live = false;
    window.removeEventListener("focus", onFocus);
    window.removeEventListener("blur", onBlur);
    off.then(
      (end) => end(),
      () => {},
    );
  };
}

export function useViewReporting(folder: string, accountId: string | null): void {
  useEffect(() => {
    const send = (focused: boolean) => void mailClient.setView({ focused, accountId, folder }).catch(() => {});
    send(document.hasFocus());
    return followWindowFocus(send);
  }, [folder, accountId]);
}
