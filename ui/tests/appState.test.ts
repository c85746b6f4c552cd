// The page's UI state: AppStore's operations, the remembered rail layout and its storage.
import { beforeEach, describe, expect, it } from "vitest";
import { lookupText } from "../src/texts/translate";
import { APP_START, appStore, FOLDERS, FILTERED_EMPTY, folderNameKey, type AppState } from "../src/app/store";
import { createPaneWidthStore, createStoredValue, readPaneWidths, readRailSections, toggled } from "../src/app/stored";
import { STORAGE_KEY, textList, type KeyValueStorage } from "../src/app/storage";

beforeEach(() => appStore.reset());

/** A state far from the start, so every field an operation leaves alone is seen to stay. */
const BUSY: Partial<AppState> = {
  tab: "files",
  folder: "spam",
  accountId: "a1",
  filter: "unread",
  label: "Work",
  sandboxId: "sb1",
  query: "invoice",
  selectedId: "m1",
  mode: "compose",
  draftId: "d1",
  flash: "!Failed",
  sidebar: false,
  checked: ["m1", "m2"],
};

describe("AppStore operations", () => {
  const cases: [string, (s: ReturnType<typeof appStore.get>) => void, Partial<AppState>][] = [
    [
      "setFolder",
      (s) => s.setFolder("archive"),
      {
        tab: "mail",
        checked: [],
        folder: "archive",
        filter: "all",
        label: null,
        sandboxId: null,
        query: "",
        selectedId: null,
        mode: "read",
        flash: null,
        draftId: null,
      },
    ],
    [
      "setAccount",
      (s) => s.setAccount("a2"),
      { accountId: "a2", sandboxId: null, selectedId: null, flash: null, checked: [] },
    ],
    [
      "setAccount(null): all mailboxes",
      (s) => s.setAccount(null),
      { accountId: null, sandboxId: null, selectedId: null, flash: null, checked: [] },
    ],
    ["setFilter", (s) => s.setFilter("all"), { filter: "all" }],
    ["setLabel", (s) => s.setLabel("Travel"), { label: "Travel", sandboxId: null, selectedId: null }],
    ["setQuery", (s) => s.setQuery("from:bo"), { query: "from:bo" }],
    ["select", (s) => s.select("m9"), { selectedId: "m9", mode: "read", flash: null, draftId: null }],
    ["setMode with a draft", (s) => s.setMode("reply", "d2"), { mode: "reply", draftId: "d2" }],
    ["setMode without a draft", (s) => s.setMode("read"), { mode: "read", draftId: null }],
    ["setFlash", (s) => s.setFlash("Saved."), { flash: "Saved." }],
    ["toggleSidebar", (s) => s.toggleSidebar(), { sidebar: true }],
    ["set", (s) => s.set({ shortcutsOpen: true, undo: "o1" }), { shortcutsOpen: true, undo: "o1" }],
  ];

  it.each(cases)("%s replaces exactly its fields", (_, op, changed) => {
    appStore.get().set(BUSY);
    const before = { ...appStore.get() };
    op(appStore.get());
    const after = appStore.get();
    for (const key of Object.keys(APP_START) as (keyof AppState)[]) {
      expect(after[key], key).toEqual(key in changed ? changed[key] : before[key]);
    }
  });

  it("starts from the same values on every run", () => {
    expect(appStore.get()).toMatchObject({ ...APP_START });
  });
});

describe("the folder table", () => {
  it("names every folder and its empty list from the text table", () => {
    expect(FOLDERS.map((f) => f.id)).toEqual([
      "inbox",
      "starred",
      "snoozed",
      "sent",
      "scheduled",
      "drafts",
      "archive",
      "spam",
      "trash",
    ]);
    for (const f of [...FOLDERS.map((x) => x.empty), FILTERED_EMPTY]) {
      expect(lookupText(f.title), f.title).not.toBeNull();
      expect(lookupText(f.text), f.text).not.toBeNull();
    }
    for (const f of FOLDERS) expect(lookupText(folderNameKey(f.id))).not.toBeNull();
  });
});

/** A storage that keeps what it is given. */
function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, getItem: (k) => (k in data ? data[k] : null), setItem: (k, v) => void (data[k] = v) };
}

const throwing: KeyValueStorage = {
  getItem: () => {
    throw new DOMException("denied", "SecurityError");
  },
  setItem: () => {
    throw new DOMException("full", "QuotaExceededError");
  },
};

describe("PaneWidthStore", () => {
  it.each([
    [
      { rail: 1000, list: "wide" },
      { rail: 420, list: 372 },
    ],
    [
      { rail: 100, list: 999.6 },
      { rail: 180, list: 640 },
    ],
    [
      { rail: 250.4, list: 300.5 },
      { rail: 250, list: 301 },
    ],
    [
      { rail: Number.NaN, list: null },
      { rail: 228, list: 372 },
    ],
    [[300, 400], { rail: 228, list: 372 }],
    [undefined, { rail: 228, list: 372 }],
  ])("stored %j loads as %j", (stored, widths) => {
    expect(readPaneWidths(stored)).toEqual(widths);
  });

  it("setWidth clamps, rounds and writes both widths; reset writes the start width", () => {
    const storage = memoryStorage({ [STORAGE_KEY.paneWidths]: JSON.stringify({ rail: 300, list: 500 }) });
    const store = createPaneWidthStore(storage);
    expect(store.getState()).toMatchObject({ rail: 300, list: 500 });
    store.getState().setWidth("rail", 999);
    expect(JSON.parse(storage.data[STORAGE_KEY.paneWidths])).toEqual({ rail: 420, list: 500 });
    store.getState().setWidth("list", 333.7);
    store.getState().reset("rail");
    expect(JSON.parse(storage.data[STORAGE_KEY.paneWidths])).toEqual({ rail: 228, list: 334 });
  });
});

describe("storage that fails", () => {
  it("gives every default, and a write that fails keeps the value for the run", () => {
    const widths = createPaneWidthStore(throwing);
    expect(widths.getState()).toMatchObject({ rail: 228, list: 372 });
    widths.getState().setWidth("list", 500);
    expect(widths.getState().list).toBe(500);
    const sections = createStoredValue(STORAGE_KEY.railSections, readRailSections, throwing);
    expect(sections.getState().value).toEqual({ mailboxes: true, sandboxes: false });
    const domains = createStoredValue(STORAGE_KEY.expandedDomains, textList, throwing);
    domains.getState().set(["example.com"]);
    expect(domains.getState().value).toEqual(["example.com"]);
    expect(createStoredValue(STORAGE_KEY.collapsedAccounts, textList, undefined).getState().value).toEqual([]);
  });

  it("unreadable JSON and values of the wrong shape read as the defaults", () => {
    const storage = memoryStorage({
      [STORAGE_KEY.railSections]: "{not json",
      [STORAGE_KEY.expandedDomains]: JSON.stringify(["a.test", 7, null, "b.test"]),
      [STORAGE_KEY.collapsedAccounts]: JSON.stringify({ team: true }),
    });
    expect(createStoredValue(STORAGE_KEY.railSections, readRailSections, storage).getState().value).toEqual({
      mailboxes: true,
      sandboxes: false,
    });
    expect(createStoredValue(STORAGE_KEY.expandedDomains, textList, storage).getState().value).toEqual([
      "a.test",
      "b.test",
    ]);
    expect(createStoredValue(STORAGE_KEY.collapsedAccounts, textList, storage).getState().value).toEqual([]);
    expect(readRailSections({ mailboxes: false, sandboxes: "yes" })).toEqual({ mailboxes: false, sandboxes: false });
  });

  it("toggles a set member in and out", () => {
    expect(toggled(["a"], "b")).toEqual(["a", "b"]);
    expect(toggled(["a", "b"], "a")).toEqual(["b"]);
  });
});
