// The rail's remembered layout: pane widths, open sections, expanded domains and collapsed
// account groups. Each is read from storage once at start and written on every change.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { isRecord, pageStorage, readJson, STORAGE_KEY, textList, writeJson, type KeyValueStorage } from "./storage";

export type Pane = "rail" | "list";

export const PANE_LIMITS: Readonly<Record<Pane, { min: number; max: number; start: number }>> = {
  rail: { min: 180, max: 420, start: 228 },
  list: { min: 280, max: 640, start: 372 },
};

export type PaneWidths = Record<Pane, number>;

function clampWidth(pane: Pane, px: number): number {
  const { min, max } = PANE_LIMITS[pane];
  return Math.round(Math.min(max, Math.max(min, px)));
}

/** The stored widths: each used only when it is a finite number, then clamped and rounded. */
export function readPaneWidths(raw: unknown): PaneWidths {
  const stored = isRecord(raw) ? raw : {};
  const one = (pane: Pane) => {
    const v = stored[pane];
    return typeof v === "number" && Number.isFinite(v) ? clampWidth(pane, v) : PANE_LIMITS[pane].start;
  };
  return { rail: one("rail"), list: one("list") };
}

export interface PaneWidthStore extends PaneWidths {
  setWidth(pane: Pane, px: number): void;
  reset(pane: Pane): void;
}

export function createPaneWidthStore(
  storage: KeyValueStorage | undefined = pageStorage(),
): UseBoundStore<StoreApi<PaneWidthStore>> {
  return create<PaneWidthStore>()((set, get) => {
    const write = (widths: PaneWidths) => {
      set(widths);
      writeJson(STORAGE_KEY.paneWidths, widths, storage);
    };
    const both = (): PaneWidths => ({ rail: get().rail, list: get().list });
    return {
      ...readPaneWidths(readJson(STORAGE_KEY.paneWidths, storage)),
      setWidth: (pane, px) => write({ ...both(), [pane]: clampWidth(pane, px) }),
      reset: (pane) => write({ ...both(), [pane]: PANE_LIMITS[pane].start }),
    };
  });
}

export const usePaneWidths = createPaneWidthStore();

/** A stored value with one setter that writes it back at once. */
export interface StoredValue<T> {
  value: T;
  set(value: T): void;
}

export function createStoredValue<T>(
  key: string,
  read: (raw: unknown) => T,
  storage: KeyValueStorage | undefined = pageStorage(),
) {
  return create<StoredValue<T>>()((set) => ({
    value: read(readJson(key, storage)),
    set: (value) => {
      set({ value });
      writeJson(key, value, storage);
    },
  }));
}

export interface RailSections {
  mailboxes: boolean;
  sandboxes: boolean;
}

export function readRailSections(raw: unknown): RailSections {
  const r = isRecord(raw) ? raw : {};
  return {
    mailboxes: typeof r.mailboxes === "boolean" ? r.mailboxes : true,
    sandboxes: typeof r.sandboxes === "boolean" ? r.sandboxes : false,
  };
}

export const useRailSections = createStoredValue(STORAGE_KEY.railSections, readRailSections);
/** Expanded domain names, lower case; every domain starts collapsed. */
export const useExpandedDomains = createStoredValue(STORAGE_KEY.expandedDomains, textList);
/** Collapsed account-group keys; every group starts expanded. */
export const useCollapsedAccounts = createStoredValue(STORAGE_KEY.collapsedAccounts, textList);

/** The list with `item` added, or taken out when it is in it. */
export function toggled(list: readonly string[], item: string): string[] {
  return list.includes(item) ? list.filter((x) => x !== item) : [...list, item];
}

/** A new set with `item` added, or taken out when it is in it. */
export function toggledInSet(set: ReadonlySet<string>, item: string): Set<string> {
  const next = new Set(set);
  if (next.has(item)) next.delete(item);
  else next.add(item);
  return next;
}
