// The desk's keyboard: the shortcut table (shared with the shortcuts dialog) and the decision of
// what one key press does. The decision is pure; the desk's listener carries it out.
import type { Desk } from "../engine/desk";
import type { DeskActionName } from "./deskActions";
import { TABS, type FolderId, type ReaderMode, type Tab } from "./store";

export type ShortcutAction =
  | { kind: "desk"; name: DeskActionName }
  | { kind: "clearSelection" }
  | { kind: "focusSearch" }
  | { kind: "openShortcuts" }
  | { kind: "folder"; folder: FolderId }
  | { kind: "none" };

export interface Shortcut {
  group: ShortcutGroup;
  /** The key, after a pending "g" when prefixed. */
  key: string;
  prefix?: "g";
  action: ShortcutAction;
  label: string;
}

export const SHORTCUT_GROUPS = ["Move around", "Act on a message", "Write", "Go to a folder"] as const;
export type ShortcutGroup = (typeof SHORTCUT_GROUPS)[number];

const desk = (name: DeskActionName): ShortcutAction => ({ kind: "desk", name });
const go = (key: string, folder: FolderId, label: string): Shortcut => ({
  group: "Go to a folder",
  key,
  prefix: "g",
  action: { kind: "folder", folder },
  label,
});

export const SHORTCUTS: readonly Shortcut[] = [
  { group: "Move around", key: "j", action: desk("nextRow"), label: "Next message" },
  { group: "Move around", key: "k", action: desk("prevRow"), label: "Previous message" },
  { group: "Move around", key: "o", action: { kind: "none" }, label: "Open the message (marks it read)" },
  { group: "Move around", key: "u", action: { kind: "clearSelection" }, label: "Back to the message list" },
  { group: "Move around", key: "/", action: { kind: "focusSearch" }, label: "Search this folder" },
  { group: "Move around", key: "?", action: { kind: "openShortcuts" }, label: "Show these shortcuts" },
  { group: "Act on a message", key: "x", action: desk("toggleChecked"), label: "Select or unselect for bulk actions" },
  { group: "Act on a message", key: "e", action: desk("archive"), label: "Archive" },
  { group: "Act on a message", key: "#", action: desk("trash"), label: "Move to Trash" },
  { group: "Act on a message", key: "s", action: desk("toggleStar"), label: "Star or unstar" },
  { group: "Act on a message", key: "U", action: desk("markUnread"), label: "Mark as unread" },
  { group: "Act on a message", key: "!", action: desk("toggleSpam"), label: "Mark as spam, or not spam" },
  { group: "Write", key: "r", action: desk("reply"), label: "Reply" },
  { group: "Write", key: "a", action: desk("replyAll"), label: "Reply all" },
  { group: "Write", key: "f", action: desk("forward"), label: "Forward" },
  { group: "Write", key: "c", action: desk("newMessage"), label: "New message" },
  go("i", "inbox", "Inbox"),
  go("s", "starred", "Starred"),
  go("e", "sent", "Sent"),
  go("d", "drafts", "Drafts"),
  go("a", "archive", "Archive"),
  go("p", "spam", "Spam"),
  go("t", "trash", "Trash"),
];

export const G_PREFIX_MS = 1500;

/** The key facts the decision reads, as a KeyboardEvent carries them. */
export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The desk's state the decision reads. */
export interface KeyContext {
  desk: Desk;
  tab: Tab;
  sandboxShown: boolean;
  mode: ReaderMode;
  checkedCount: number;
  /** Focus is in a text input, text area or editable element. */
  typing: boolean;
  /** When a "g" prefix is pending, the time it was pressed (ms). */
  prefixAt: number | null;
  now: number;
}

export type KeyOutcome =
  | { kind: "ignore" }
  | { kind: "blur" }
  | { kind: "tab"; tab: Tab }
  | { kind: "clearChecked" }
  | { kind: "toRead" }
  | { kind: "row"; step: 1 | -1 }
  | { kind: "prefix" }
  /** The pending prefix ends and the key has no shortcut. */
  | { kind: "clearPrefix" }
  | { kind: "shortcut"; shortcut: Shortcut };

/** The tab switch: Cmd alone on mac, Ctrl alone elsewhere, with a digit 1 to 6. */
function tabSwitch(e: KeyPress, desk: Desk): Tab | null {
  const command = desk === "mac" ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!command || e.altKey || e.shiftKey || !/^[1-6]$/.test(e.key)) return null;
  return TABS[Number(e.key) - 1];
}

export function decideKey(e: KeyPress, c: KeyContext): KeyOutcome {
  if (c.typing) return e.key === "Escape" ? { kind: "blur" } : { kind: "ignore" };
  const tab = tabSwitch(e, c.desk);
  if (tab) return { kind: "tab", tab };
  if (e.metaKey || e.ctrlKey || e.altKey || c.tab !== "mail" || c.sandboxShown) return { kind: "ignore" };
  if (e.key === "Escape") {
    if (c.mode === "read") return c.checkedCount > 0 ? { kind: "clearChecked" } : { kind: "ignore" };
    return { kind: "toRead" };
  }
  if (e.key === "ArrowDown") return { kind: "row", step: 1 };
  if (e.key === "ArrowUp") return { kind: "row", step: -1 };
  const pending = c.prefixAt !== null && c.now - c.prefixAt <= G_PREFIX_MS;
  if (e.key === "g" && !pending) return { kind: "prefix" };
  const prefix = pending ? "g" : undefined;
  const found = SHORTCUTS.find((s) => s.key === e.key && s.prefix === prefix);
  if (found) return { kind: "shortcut", shortcut: found };
  return pending ? { kind: "clearPrefix" } : { kind: "ignore" };
}

/** True when the element takes typed text: keys there are the field's, not the desk's. */
export function takesText(el: Element | null): boolean {
  if (!el) return false;
  if ((el as HTMLElement).isContentEditable) return true;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    return !["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"].includes(el.type);
  }
  return false;
}

/** How a shortcut's keys show as key caps: "Shift U", and "G" then the key for prefixed rows. */
export function keyCaps(s: Shortcut): string[] {
  const cap = (k: string) => (k === "U" ? "Shift U" : /^[a-z]$/.test(k) ? k.toUpperCase() : k);
  return s.prefix ? [cap(s.prefix), cap(s.key)] : [cap(s.key)];
}

/** The tooltip keys of tab n: "⌘" + n on mac, "Ctrl+" + n elsewhere. */
export const tabKeys = (desk: Desk, n: number) => (desk === "mac" ? `⌘${n}` : `Ctrl+${n}`);
