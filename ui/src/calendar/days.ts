// The calendar's rules apart from its screens: the stored preferences, local-day arithmetic, the
// days of a grid and its period, the items read from the list answers, and the period's figures.
import type { MessageSummary } from "../engine/contract";

export const PREFS_KEY = "kestrelwing-mail:calendar";
export const RECEIVED_FOLDERS = ["inbox", "archive", "spam", "trash"] as const;
export type ReceivedFolder = (typeof RECEIVED_FOLDERS)[number];
export type Only = "all" | "unread" | "starred" | "attachments";
const ONLY: readonly Only[] = ["all", "unread", "starred", "attachments"];

export interface CalendarPrefs {
  view: "month" | "week";
  showReceived: boolean;
  showSent: boolean;
  folders: ReceivedFolder[];
  only: Only;
  weekStart: 0 | 1;
  showTimes: boolean;
  showWeekends: boolean;
}

export const DEFAULT_PREFS: Readonly<CalendarPrefs> = Object.freeze<CalendarPrefs>({
  view: "month",
  showReceived: true,
  showSent: true,
  folders: ["inbox", "archive"],
  only: "all",
  weekStart: 1,
  showTimes: false,
  showWeekends: true,
});

/** Stored preferences read field by field: a missing or mistyped field takes its default. */
export function readPrefs(stored: unknown): CalendarPrefs {
  const o =
    typeof stored === "object" && stored !== null && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const flag = (name: keyof CalendarPrefs) =>
    typeof o[name] === "boolean" ? (o[name] as boolean) : (DEFAULT_PREFS[name] as boolean);
  return {
    view: o.view === "week" ? "week" : "month",
    showReceived: flag("showReceived"),
    showSent: flag("showSent"),
    folders: Array.isArray(o.folders)
      ? RECEIVED_FOLDERS.filter((f) => (o.folders as unknown[]).includes(f))
      : [...DEFAULT_PREFS.folders],
    only: ONLY.includes(o.only as Only) ? (o.only as Only) : "all",
    weekStart: o.weekStart === 0 ? 0 : 1,
    showTimes: flag("showTimes"),
    showWeekends: flag("showWeekends"),
  };
}

/** The stored preferences; storage that cannot be read gives the defaults. */
export function loadPrefs(storage: () => Storage = () => window.localStorage): CalendarPrefs {
  try {
    const text = storage().getItem(PREFS_KEY);
    return readPrefs(text === null ? null : JSON.parse(text));
  } catch {
    return readPrefs(null);
  }
}

/** Stores all eight preferences; storage that cannot be written is ignored. */
export function savePrefs(prefs: CalendarPrefs, storage: () => Storage = () => window.localStorage): void {
  try {
    storage().setItem(PREFS_KEY, JSON.stringify(prefs));
  } catch {
    // the change simply does not persist
  }
}

// ---- days -----------------------------------------------------------------------------------------

/** Local midnight of the instant's day. */
export function dayStart(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** k calendar days later (days of 23 or 25 hours stay whole days). */
export function addDays(day: number, k: number): number {
  const d = new Date(day);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + k).getTime();
}

export function monthStart(day: number, k = 0): number {
  const d = new Date(day);
  return new Date(d.getFullYear(), d.getMonth() + k, 1).getTime();
}

export const weekdayOf = (day: number) => new Date(day).getDay();
export const isWeekend = (day: number) => weekdayOf(day) === 0 || weekdayOf(day) === 6;

export function weekStartOf(day: number, weekStart: number): number {
  return addDays(dayStart(day), -((weekdayOf(day) - weekStart + 7) % 7));
}

/** The days a grid shows, before weekends are dropped. */
export function gridDays(anchor: number, view: "month" | "week", weekStart: number): number[] {
  const days: number[] = [];
  if (view === "week") {
    const first = weekStartOf(anchor, weekStart);
    for (let i = 0; i < 7; i++) days.push(addDays(first, i));
    return days;
  }
  const first = monthStart(anchor);
  const next = monthStart(anchor, 1);
  for (let d = weekStartOf(first, weekStart); d < next || days.length % 7 !== 0; d = addDays(d, 1)) days.push(d);
  return days;
}

/** The shown days: without weekends when they are hidden. */
export function shownDays(days: readonly number[], showWeekends: boolean): number[] {
  return showWeekends ? [...days] : days.filter((d) => !isWeekend(d));
}

/** The weekday numbers of the header, from the week start; Monday to Friday without weekends. */
export function headerWeekdays(weekStart: number, showWeekends: boolean): number[] {
  if (!showWeekends) return [1, 2, 3, 4, 5];
  return Array.from({ length: 7 }, (_, i) => (weekStart + i) % 7);
}

export function period(anchor: number, view: "month" | "week", weekStart: number): { start: number; end: number } {
  if (view === "week") {
    const start = weekStartOf(anchor, weekStart);
    return { start, end: addDays(start, 7) };
  }
  return { start: monthStart(anchor), end: monthStart(anchor, 1) };
}

/** Where go(n) moves the anchor. */
export function moved(anchor: number, view: "month" | "week", n: number): number {
  return view === "month" ? monthStart(anchor, n) : addDays(anchor, 7 * n);
}

// ---- items ----------------------------------------------------------------------------------------

export type Kind = "received" | "sent";

export interface CalendarItem {
  row: MessageSummary;
  kind: Kind;
  at: number;
  day: number;
}

export function sources(prefs: Pick<CalendarPrefs, "showReceived" | "showSent" | "folders">): string[] {
  return [...(prefs.showReceived ? prefs.folders : []), ...(prefs.showSent ? ["sent"] : [])];
}

export const kindOf = (row: MessageSummary): Kind => (row.folder === "sent" || row.outgoing ? "sent" : "received");

/** A day's items, oldest first; built when a day is first asked for. */
export interface DayLists {
  get(day: number): CalendarItem[] | undefined;
}

/** The first index of a newest-first list whose row is older than `t` (its length if none is). */
function firstOlder(rows: readonly MessageSummary[], t: number): number {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].receivedAt >= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The list is newest first (ties in any order). */
function newestFirst(rows: readonly MessageSummary[]): boolean {
  for (let i = 1; i < rows.length; i++) if (rows[i].receivedAt > rows[i - 1].receivedAt) return false;
  return true;
}

/**
 * Every row of every source in order, an id once (its first copy), hidden kinds dropped, oldest
 * first, by day. Nothing is done until a day is first read: then that day's items are made,
 * sorted and checked for repeated ids, so a month view pays for its six weeks, not for every day
 * the answers hold, and an index made for answers that change again before anything reads it costs
 * nothing. Sources that list their rows newest first (as the engine does) are searched for a day's
 * rows; only a source in another order is grouped by day, once. (Copies of one message carry its
 * one receivedAt, so they meet on one day.)
 *
 * An instance, not a plain object: the query layer compares plain results deeply, field by field,
 * which here would make and walk every item of every day.
 */
export class ItemIndex {
  /** Per source, whether it lists its rows newest first (worked out on first use). */
  private ordered: boolean[] | null = null;
  /** The rows of each source in another order, by local day (made on first use). */
  private readonly groups = new Map<number, Map<number, MessageSummary[]>>();
  private readonly made = new Map<number, CalendarItem[]>();
  private all: CalendarItem[] | null = null;
  /** The days' lists, for the grids (the same lookup as `get`, bound). */
  readonly byDay: DayLists = { get: (day) => this.get(day) };

  constructor(
    private readonly pages: readonly (readonly MessageSummary[] | undefined)[],
    private readonly show: { received: boolean; sent: boolean },
  ) {}

  private order(): boolean[] {
    return (this.ordered ??= this.pages.map((page) => newestFirst(page ?? [])));
  }

  /** A source's rows by local day, each day's in the source's order. */
  private groupOf(p: number): Map<number, MessageSummary[]> {
    let byDay = this.groups.get(p);
    if (byDay === undefined) {
      byDay = new Map();
      let from = 1;
      let to = 0;
      let rows: MessageSummary[] = [];
      for (const row of this.pages[p] ?? []) {
        const t = row.receivedAt;
        if (t < from || t >= to) {
          from = dayStart(t);
          to = addDays(from, 1);
          rows = byDay.get(from) ?? [];
          byDay.set(from, rows);
        }
        rows.push(row);
      }
      this.groups.set(p, byDay);
    }
    return byDay;
  }

  /**
   * A day's rows, every source in turn, each in its own order; empty for a day without any, or
   * for a time that is not a local midnight.
   */
  private rowsOf(day: number): MessageSummary[] {
    const rows: MessageSummary[] = [];
    if (dayStart(day) !== day) return rows;
    const ordered = this.order();
    const next = addDays(day, 1);
    this.pages.forEach((page, p) => {
      if (page === undefined) return;
      if (ordered[p]) {
        const end = firstOlder(page, day);
        for (let i = firstOlder(page, next); i < end; i++) rows.push(page[i]);
      } else for (const row of this.groupOf(p).get(day) ?? []) rows.push(row);
    });
    return rows;
  }

  /** A day's items, oldest first; undefined for a day without any. */
  get(day: number): CalendarItem[] | undefined {
    let list = this.made.get(day);
    if (list === undefined) {
      const dayRows = this.rowsOf(day);
      const seen = new Set<string>();
      list = [];
      for (const row of dayRows) {
        if (seen.has(row.id)) continue;
        seen.add(row.id);
        const kind = kindOf(row);
        if (kind === "sent" ? this.show.sent : this.show.received) list.push({ row, kind, at: row.receivedAt, day });
      }
      list.sort((x, y) => x.at - y.at);
      this.made.set(day, list);
    }
    return list.length === 0 ? undefined : list;
  }

  /** Every item, oldest first (made on first use: the grids read only the days they show). */
  get items(): CalendarItem[] {
    if (this.all === null) {
      const days = new Set<number>();
      for (const page of this.pages) {
        let from = 1;
        let to = 0;
        for (const row of page ?? []) {
          if (row.receivedAt >= from && row.receivedAt < to) continue;
          from = dayStart(row.receivedAt);
          to = addDays(from, 1);
          days.add(from);
        }
      }
      const all: CalendarItem[] = [];
      for (const day of [...days].sort((x, y) => x - y)) for (const item of this.get(day) ?? []) all.push(item);
      this.all = all;
    }
    return this.all;
  }

  /** The item of a message id, if it is shown. */
  find(id: string): CalendarItem | undefined {
    for (const page of this.pages) {
      const row = page?.find((r) => r.id === id);
      if (row) return this.get(dayStart(row.receivedAt))?.find((i) => i.row.id === id);
    }
    return undefined;
  }
}

export function buildItems(
  pages: readonly (readonly MessageSummary[] | undefined)[],
  show: { received: boolean; sent: boolean },
): ItemIndex {
  return new ItemIndex(pages, show);
}

export interface DayCounts {
  received: number;
  sent: number;
}

export function countsOf(items: readonly CalendarItem[] | undefined): DayCounts {
  let received = 0;
  let sent = 0;
  for (const i of items ?? [])
    if (i.kind === "sent") sent++;
    else received++;
  return { received, sent };
}

/** How many chips a month cell shows, and the "+N more" count, for its height and items. */
export function cellChips(cellHeight: number | null, count: number): { chips: number; more: number } {
  const fit = cellHeight === null ? 3 : Math.max(1, Math.floor((cellHeight - 30) / 20));
  if (count <= fit) return { chips: count, more: 0 };
  const chips = Math.max(0, fit - 1);
  return { chips, more: count - chips };
}

export interface PeriodFigures {
  received: number;
  sent: number;
  unread: number;
  /** Per day of the period, in order. */
  days: { day: number; received: number; sent: number }[];
  busiest: { day: number; total: number } | null;
  perDay: string;
}

/** The rail's "This period" figures. */
export function periodFigures(index: ItemIndex, start: number, end: number, now: number): PeriodFigures {
  const days: PeriodFigures["days"] = [];
  let received = 0;
  let sent = 0;
  let unread = 0;
  let busiest: PeriodFigures["busiest"] = null;
  for (let d = start; d < end; d = addDays(d, 1)) {
    const list = index.byDay.get(d) ?? [];
    const c = countsOf(list);
    days.push({ day: d, ...c });
    received += c.received;
    sent += c.sent;
    unread += list.filter((i) => i.kind === "received" && i.row.unread).length;
    const total = c.received + c.sent;
    if (total > 0 && (busiest === null || total > busiest.total)) busiest = { day: d, total };
  }
  const elapsed = Math.max(1, Math.min(days.length, Math.ceil((Math.min(now, end) - start) / 86400000)));
  const avg = (received + sent) / elapsed;
  return { received, sent, unread, days, busiest, perDay: avg >= 10 ? String(Math.round(avg)) : avg.toFixed(1) };
}

/** A bar's height in the period chart: a day with mail at least 2 px, an empty day a 2 px line. */
export const barHeight = (count: number, largest: number, full = 46) =>
  count === 0 || largest === 0 ? 0 : Math.max(2, Math.round((count / largest) * full));

/** The mini month's shade of a day, in percent; null for a day without mail. */
export const miniShade = (count: number, largest: number) =>
  count === 0 || largest === 0 ? null : Math.round(10 + (40 * count) / largest);

/** The name a chip or row shows: "To …" for sent mail, the sender for received mail. */
export function counterpart(item: CalendarItem): string {
  if (item.kind === "sent") return item.row.toName || item.row.to || "—";
  return item.row.fromName || item.row.from;
}

/** Open in Mail: the AppStore fields that show the message in the mail tab. */
export function openInMailFields(row: MessageSummary, knownFolders: readonly string[]) {
  return {
    tab: "mail" as const,
    folder: knownFolders.includes(row.folder) ? row.folder : "inbox",
    filter: "all",
    label: null,
    query: "",
    selectedId: row.id,
    mode: "read" as const,
    draftId: null,
    flash: null,
    checked: [] as string[],
    sandboxId: null,
  };
}
