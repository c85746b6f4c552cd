// AppStore: the page's one UI state object. It starts from the same values on every run; each
// operation replaces the fields it names in one step, so listeners never see half a change.
import { create } from "zustand";
import type { IconName } from "../kit";
import type { TextKey } from "../texts/uiTexts";

export const TABS = ["mail", "contacts", "calendar", "recurring", "files", "agents"] as const;
export type Tab = (typeof TABS)[number];

export type ReaderMode = "read" | "compose" | "reply";

export interface AppState {
  tab: Tab;
  folder: string;
  /** The mailbox shown; null shows every mailbox. */
  accountId: string | null;
  filter: string;
  label: string | null;
  sandboxId: string | null;
  query: string;
  selectedId: string | null;
  mode: ReaderMode;
  draftId: string | null;
  /** One-line notice; a leading "!" marks an error. */
  flash: string | null;
  /** Whether the rail shows (only the linux layout can hide it). */
  sidebar: boolean;
  settingsOpen: boolean;
  addAccountOpen: boolean;
  shortcutsOpen: boolean;
  /** An error text handed to the next compose. */
  composeError: string | null;
  /** The outbox id of a send that can still be undone. */
  undo: string | null;
  /** Row ids checked for bulk actions. */
  checked: string[];
}

export interface AppActions {
  setFolder(folder: string): void;
  setAccount(id: string | null): void;
  setFilter(filter: string): void;
  setLabel(label: string | null): void;
  setQuery(text: string): void;
  select(id: string | null): void;
  setMode(mode: ReaderMode, draftId?: string | null): void;
  setFlash(text: string | null): void;
  toggleSidebar(): void;
  set(fields: Partial<AppState>): void;
}

export const APP_START: Readonly<AppState> = Object.freeze({
  tab: "mail",
  folder: "inbox",
  accountId: null,
  filter: "all",
  label: null,
  sandboxId: null,
  query: "",
  selectedId: null,
  mode: "read",
  draftId: null,
  flash: null,
  sidebar: true,
  settingsOpen: false,
  addAccountOpen: false,
  shortcutsOpen: false,
  composeError: null,
  undo: null,
  checked: [],
});

export type AppStore = AppState & AppActions;

export const useAppStore = create<AppStore>()((set) => ({
  ...APP_START,
  checked: [],
  setFolder: (folder) =>
    set({
      tab: "mail",
      checked: [],
      folder,
      filter: "all",
      label: null,
      sandboxId: null,
      query: "",
      selectedId: null,
      mode: "read",
      flash: null,
      draftId: null,
    }),
  setAccount: (accountId) => set({ accountId, sandboxId: null, selectedId: null, flash: null, checked: [] }),
  setFilter: (filter) => set({ filter }),
  setLabel: (label) => set({ label, sandboxId: null, selectedId: null }),
  setQuery: (query) => set({ query }),
  select: (selectedId) => set({ selectedId, mode: "read", flash: null, draftId: null }),
  setMode: (mode, draftId = null) => set({ mode, draftId }),
  setFlash: (flash) => set({ flash }),
  toggleSidebar: () => set((s) => ({ sidebar: !s.sidebar })),
  set: (fields) => set(fields),
}));

/** The store outside components (event handlers, the key listener). */
export const appStore = {
  get: () => useAppStore.getState(),
  /** Back to the start values (a test's fresh page). */
  reset: () => useAppStore.setState({ ...APP_START, checked: [] }),
};

export interface EmptyListState {
  icon: IconName;
  title: TextKey;
  text: TextKey;
}

export interface FolderEntry {
  id: string;
  icon: IconName;
  /** What an empty list of the folder shows. */
  empty: EmptyListState;
}

const folder = <Id extends string>(id: Id, icon: IconName): FolderEntry & { id: Id } => ({
  id,
  icon,
  empty: { icon, title: `empty.${id}.title` as TextKey, text: `empty.${id}.text` as TextKey },
});

/** The mail rail's folders, in their order. */
export const FOLDERS = [
  folder("inbox", "inbox"),
  folder("starred", "star"),
  folder("snoozed", "clock"),
  folder("sent", "send"),
  folder("scheduled", "calendar"),
  folder("drafts", "pencil"),
  folder("archive", "archive"),
  folder("spam", "shield"),
  folder("trash", "trash2"),
] as const;

export type FolderId = (typeof FOLDERS)[number]["id"];

/** The empty state of a filtered or searched list. */
export const FILTERED_EMPTY: EmptyListState = {
  icon: "search",
  title: "empty.filtered.title",
  text: "empty.filtered.text",
};

export const folderNameKey = (id: string): TextKey => `folder.${id}` as TextKey;
