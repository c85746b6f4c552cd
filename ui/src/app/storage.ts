// The page's own browser-storage keys, and reads and writes that never fail: storage that is
// disabled, full or holding unreadable JSON gives the default, and a write that fails is dropped.

/** Local-storage keys of the page (values are JSON). */
export const STORAGE_KEY = {
  paneWidths: "kestrelwing-mail:pane-widths",
  railSections: "kestrelwing-mail:rail-sections",
  expandedDomains: "kestrelwing-mail:expanded-domains",
  collapsedAccounts: "kestrelwing-mail:collapsed-accounts",
} as const;

export type KeyValueStorage = Pick<Storage, "getItem" | "setItem">;

/** The window's local storage; merely asking for it throws where storage is disabled. */
export function pageStorage(): KeyValueStorage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

/** The JSON value under key, or undefined when it is absent or cannot be read. */
export function readJson(key: string, storage: KeyValueStorage | undefined = pageStorage()): unknown {
  try {
    const text = storage?.getItem(key);
    return text == null ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return undefined;
  }
}

export function writeJson(key: string, value: unknown, storage: KeyValueStorage | undefined = pageStorage()): void {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch {
    // A full or disabled storage keeps the value for this page run only.
  }
}

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/** A stored list of texts; anything else (or a list holding other values) reads as empty. */
export function textList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}
