// The desk's actions that belong to screens mounted inside it (the mail list and reader, compose,
// settings dialogs): the key listener, the "menu" event and the title bars call them by name;
// the screen that can carry one out registers it while it is mounted. An action nobody has
// registered does nothing.
import { useEffect, useLayoutEffect, useRef } from "react";

export interface DeskActions {
  nextRow(): void;
  prevRow(): void;
  /** Checks or unchecks the selected row for bulk actions. */
  toggleChecked(): void;
  archive(): void;
  trash(): void;
  toggleStar(): void;
  markUnread(): void;
  toggleSpam(): void;
  reply(): void;
  replyAll(): void;
  forward(): void;
  newMessage(): void;
  /** Focuses the mail list's search field (the win title bar has its own). */
  focusSearch(): void;
  /** A mailto: URL opened from outside becomes a new draft. */
  openMailto(url: string): void;
  /** Opens the new-inbox dialog for an account's domain. */
  openNewInbox(accountId: string): void;
}

export type DeskActionName = keyof DeskActions;

const layers: Partial<DeskActions>[] = [];

/** Registers actions until the returned function is called; the newest registration wins. */
export function registerDeskActions(actions: Partial<DeskActions>): () => void {
  const layer = { ...actions };
  layers.push(layer);
  return () => {
    const i = layers.indexOf(layer);
    if (i >= 0) layers.splice(i, 1);
  };
}

/** Runs a registered action; false when nothing carries it out. */
export function runDeskAction<N extends DeskActionName>(name: N, ...args: Parameters<DeskActions[N]>): boolean {
  for (let i = layers.length - 1; i >= 0; i--) {
    const fn = layers[i][name] as ((...a: Parameters<DeskActions[N]>) => void) | undefined;
    if (fn) {
      fn(...args);
      return true;
    }
  }
  return false;
}

/** Registers the given actions while the component is mounted, always calling the newest ones. */
export function useDeskActions(actions: Partial<DeskActions>): void {
  const latest = useRef(actions);
  useLayoutEffect(() => {
    latest.current = actions;
  });
  const names = (Object.keys(actions) as DeskActionName[]).sort().join(",");
  useEffect(() => {
    const layer: Partial<Record<DeskActionName, (...args: never[]) => void>> = {};
    for (const name of names.split(",").filter(Boolean) as DeskActionName[]) {
      layer[name] = (...args: never[]) => (latest.current[name] as ((...a: never[]) => void) | undefined)?.(...args);
    }
    return registerDeskActions(layer as Partial<DeskActions>);
  }, [names]);
}
