import { describe, expect, it } from "vitest";
import {
  barHeight,
  buildItems,
  cellChips,
  dayStart,
  DEFAULT_PREFS,
  gridDays,
  headerWeekdays,
  loadPrefs,
  miniShade,
  moved,
  openInMailFields,
  period,
  periodFigures,
  PREFS_KEY,
  readPrefs,
  shownDays,
  sources,
} from "../src/calendar/days";
import { calendarKey } from "../src/calendar/CalendarTab";
import { keepUnchangedRows, sameRow } from "../src/calendar/sources";
import { createCalendarStore } from "../src/calendar/store";
import type { MessageListPage, MessageSummary } from "../src/engine/contract";

// The tests run in Europe/Berlin: March holds the spring clock change.
const local = (y: number, m: number, d: number, h = 0) => new Date(y, m - 1, d, h).getTime();
const text = (t: number) => {
  const d = new Date(t);
  return `${d.getMonth() + 1}-${d.getDate()}`;
};

let n = 0;
function row(fields: Partial<MessageSummary>): MessageSummary {
  return {
    id: `m${n++}`,
    accountId: "a",
    accountAddress: "ann@x.co",
    folder: "inbox",
    threadId: null,
    threadCount: 1,
    threadHasMe: false,
    from: "bo@x.co",
    fromName: "Bo",
    to: "ann@x.co",
    toName: null,
    subject: "Hi",
    snippet: "",
    label: null,
    labelColor: null,
    avatarColor: null,
    unread: false,
    starred: false,
    hasAttachments: false,
    receivedAt: local(2025, 3, 10, 9),
    status: null,
    outgoing: false,
    authSummary: null,
    authFailChip: null,
    pending: false,
    source: "server",
    scheduledAt: null,
    scheduleError: null,
    snoozedUntil: null,
    resurfacedAt: null,
    ...fields,
  };
}

function memoryStorage(init: Record<string, string> = {}, broken = false): Storage {
  const data = new Map(Object.entries(init));
  const fail = () => {
    throw new Error("storage off");
  };
  return {
    getItem: (k) => (broken ? fail() : (data.get(k) ?? null)),
    setItem: (k, v) => (broken ? fail() : void data.set(k, v)),
    removeItem: (k) => void data.delete(k),
    clear: () => data.clear(),
    key: () => null,
    get length() {
      return data.size;
    },
  };
}

describe("preferences", () => {
  it.each([
    ["a non-object", "[1,2]", DEFAULT_PREFS],
    ["not JSON", "{oops", DEFAULT_PREFS],
    ["unknown values", JSON.stringify({ view: "year", weekStart: 3, only: "big", showTimes: "yes" }), DEFAULT_PREFS],
    [
      "unknown folders dropped, order kept",
      JSON.stringify({ folders: ["trash", "sent", "inbox"], view: "week", weekStart: 0 }),
      { ...DEFAULT_PREFS, folders: ["inbox", "trash"], view: "week", weekStart: 0 },
    ],
  ])("%s", (_name, stored, want) => {
    expect(loadPrefs(() => memoryStorage({ [PREFS_KEY]: stored }))).toEqual(want);
  });

  it("ignores storage that throws, and stores all eight on a change", () => {
    expect(readPrefs(null)).toEqual(DEFAULT_PREFS);
    const broken = createCalendarStore(
      () => local(2025, 3, 10),
      () => memoryStorage({}, true),
    );
    broken.getState().setPrefs({ view: "week" });
    expect(broken.getState().view).toBe("week");
    const storage = memoryStorage();
    createCalendarStore(
      () => local(2025, 3, 10),
      () => storage,
    )
      .getState()
      .setPrefs({ showTimes: true });
    expect(Object.keys(JSON.parse(storage.getItem(PREFS_KEY)!)).sort()).toEqual([
      "folders",
      "only",
      "showReceived",
      "showSent",
      "showTimes",
      "showWeekends",
      "view",
      "weekStart",
    ]);
  });
});

describe("days and grids", () => {
  it("keeps March in Berlin whole days across the clock change", () => {
    const days = gridDays(local(2025, 3, 15), "month", 1);
    expect(days).toHaveLength(42);
    expect(days.every((d) => new Date(d).getHours() === 0)).toBe(true);
    expect([text(days[0]), text(days[41])]).toEqual(["2-24", "4-6"]);
    expect(period(local(2025, 3, 15), "month", 1)).toEqual({ start: local(2025, 3, 1), end: local(2025, 4, 1) });
    expect(moved(local(2025, 3, 27), "week", 1)).toBe(local(2025, 4, 3));
  });

  it("starts a Sunday-first month of a Saturday the Sunday six days before", () => {
    // 2025-11-01 is a Saturday.
    const days = gridDays(local(2025, 11, 20), "month", 0);
    expect(text(days[0])).toBe("10-26");
    expect([35, 42]).toContain(days.length);
  });

  it("drops weekends to five columns, Monday to Friday whatever the week start", () => {
    expect(headerWeekdays(0, false)).toEqual([1, 2, 3, 4, 5]);
    expect(headerWeekdays(0, true)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    const week = shownDays(gridDays(local(2025, 3, 12), "week", 0), false);
    expect(week.map(text)).toEqual(["3-10", "3-11", "3-12", "3-13", "3-14"]);
  });

  it("fits chips to the cell: 9 items where 4 fit give 3 and +6", () => {
    expect(cellChips(110, 9)).toEqual({ chips: 3, more: 6 });
    expect(cellChips(110, 4)).toEqual({ chips: 4, more: 0 });
    expect(cellChips(null, 5)).toEqual({ chips: 2, more: 3 });
    expect(cellChips(10, 3)).toEqual({ chips: 0, more: 3 });
  });
});

describe("items and figures", () => {
  it("keeps an id once, tells sent by folder or outgoing, and drops hidden kinds", () => {
    const a = row({ id: "a", receivedAt: local(2025, 3, 11, 8) });
    const b = row({ id: "b", folder: "archive", outgoing: true, receivedAt: local(2025, 3, 10, 8) });
    const c = row({ id: "c", folder: "sent", receivedAt: local(2025, 3, 10, 7) });
    const all = buildItems(
      [
        [a, b],
        [{ ...a, folder: "sent" }, c],
      ],
      { received: true, sent: true },
    );
    expect(all.items.map((i) => [i.row.id, i.kind])).toEqual([
      ["c", "sent"],
      ["b", "sent"],
      ["a", "received"],
    ]);
    expect(all.byDay.get(local(2025, 3, 10))?.length).toBe(2);
    expect(buildItems([[a, b, c]], { received: false, sent: true }).items.map((i) => i.row.id)).toEqual(["c", "b"]);
    expect(sources({ showReceived: false, showSent: true, folders: ["inbox"] })).toEqual(["sent"]);
  });

  it("puts every row on its own local day, whatever order the sources list them in", () => {
    // Around the spring clock change (30 March has 23 hours), at the edges of days.
    const times = [
      local(2025, 3, 31, 0),
      local(2025, 3, 30, 23) + 3599999,
      local(2025, 3, 30, 3),
      local(2025, 3, 30, 1) + 3599999,
      local(2025, 3, 30, 0),
      local(2025, 3, 29, 23) + 3599999,
      local(2025, 3, 29, 12),
      local(2025, 3, 28, 0),
      local(2025, 4, 2, 9),
    ];
    const newestFirst = times.map((t, i) => row({ id: `n${i}`, receivedAt: t }));
    const oldestFirst = [...times].reverse().map((t, i) => row({ id: `o${i}`, receivedAt: t }));
    const jumping = [times[4], times[0], times[7], times[2], times[8], times[5]].map((t, i) =>
      row({ id: `j${i}`, receivedAt: t }),
    );
    // Newest first with ties, searched rather than grouped: the rows of one instant on either side of a midnight.
    const ties = [times[0], times[0], times[1], times[1], times[4], times[4], times[5]].map((t, i) =>
      row({ id: `t${i}`, receivedAt: t }),
    );
    const index = buildItems([oldestFirst, newestFirst, jumping, ties], { received: true, sent: true });
    const all = [...newestFirst, ...oldestFirst, ...jumping, ...ties];
    for (const day of new Set(all.map((r) => dayStart(r.receivedAt)))) {
      const want = all.filter((r) => dayStart(r.receivedAt) === day).map((r) => r.id);
      expect(
        index.byDay
          .get(day)
          ?.map((i) => i.row.id)
          .sort(),
        text(day),
      ).toEqual(want.sort());
    }
    expect(index.items).toHaveLength(all.length);
    // A day is asked for by its local midnight: any other time has no list, as no day starts then.
    expect(index.byDay.get(local(2025, 3, 30, 12))).toBeUndefined();
    expect(index.byDay.get(local(2025, 3, 27))).toBeUndefined();
  });

  it("counts the period, its busiest day and per day over the days elapsed", () => {
    const rows = [
      row({ receivedAt: local(2025, 3, 2, 9), unread: true }),
      row({ receivedAt: local(2025, 3, 5, 9) }),
      row({ receivedAt: local(2025, 3, 5, 10), folder: "sent" }),
      row({ receivedAt: local(2025, 3, 9, 10), unread: true, folder: "sent" }),
    ];
    const fig = periodFigures(
      buildItems([rows], { received: true, sent: true }),
      local(2025, 3, 1),
      local(2025, 4, 1),
      local(2025, 3, 10, 12),
    );
    expect([fig.received, fig.sent, fig.unread]).toEqual([2, 2, 1]);
    expect(fig.busiest).toEqual({ day: local(2025, 3, 5), total: 2 });
    expect(fig.perDay).toBe("0.4"); // 4 over the 10 days so far
    expect(fig.days).toHaveLength(31);
    expect(
      periodFigures(
        buildItems([], { received: true, sent: true }),
        local(2025, 3, 1),
        local(2025, 4, 1),
        local(2025, 5, 1),
      ).busiest,
    ).toBeNull();
    expect([
      barHeight(0, 10),
      barHeight(1, 100),
      barHeight(5, 10),
      miniShade(0, 5),
      miniShade(5, 5),
      miniShade(1, 4),
    ]).toEqual([0, 2, 23, null, 50, 20]);
  });
});

describe("keys and Open in Mail", () => {
  const key = (k: string, mods: Partial<{ metaKey: boolean; ctrlKey: boolean; altKey: boolean }> = {}) => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    ...mods,
  });
  it("acts on the calendar's keys, not in fields or with modifiers", () => {
    const input = document.createElement("input");
    const select = document.createElement("select");
    const button = document.createElement("button");
    expect(["ArrowLeft", "ArrowRight", "t", "m", "w", "Escape", "x"].map((k) => calendarKey(key(k), button))).toEqual([
      "prev",
      "next",
      "today",
      "month",
      "week",
      "closeDay",
      null,
    ]);
    expect([
      calendarKey(key("t"), input),
      calendarKey(key("t"), select),
      calendarKey(key("t", { ctrlKey: true }), null),
      calendarKey(key("m", { altKey: true }), null),
    ]).toEqual([null, null, null, null]);
  });

  it("shows the message in its known folder (else inbox), selected to read, nothing else kept", () => {
    expect(openInMailFields(row({ id: "x", folder: "archive" }), ["inbox", "archive"])).toEqual({
      tab: "mail",
      folder: "archive",
      filter: "all",
      label: null,
      query: "",
      selectedId: "x",
      mode: "read",
      draftId: null,
      flash: null,
      checked: [],
      sandboxId: null,
    });
    expect(openInMailFields(row({ folder: "odd" }), ["inbox"]).folder).toBe("inbox");
  });
});

describe("a refetched answer", () => {
  const listPage = (rows: MessageSummary[], total = rows.length): MessageListPage => ({
    rows,
    total,
    unread: 0,
    hasMore: false,
    counts: [{ folder: "inbox", count: total }],
    labels: [],
  });
  const copy = (p: MessageListPage): MessageListPage => JSON.parse(JSON.stringify(p));
  const rows = [row({ id: "a" }), row({ id: "b" }), row({ id: "c" })];

  it("is the old answer itself when nothing changed", () => {
    const before = listPage(rows);
    expect(keepUnchangedRows(before, copy(before))).toBe(before);
  });

  it.each([
    [
      "one row changed",
      (p: MessageListPage) => ({ ...p, rows: p.rows.map((r) => (r.id === "b" ? { ...r, unread: true } : r)) }),
      ["a", "c"],
      ["b"],
    ],
    [
      "a row added in front",
      (p: MessageListPage) => ({ ...p, rows: [row({ id: "new" }), ...p.rows] }),
      ["a", "b", "c"],
      ["new"],
    ],
    [
      "rows in another order",
      (p: MessageListPage) => ({ ...p, rows: [p.rows[2], p.rows[0], p.rows[1]] }),
      ["a", "b", "c"],
      [],
    ],
    [
      "the page's figures changed",
      (p: MessageListPage) => ({ ...p, total: 9, counts: [{ folder: "inbox", count: 9 }] }),
      ["a", "b", "c"],
      [],
    ],
  ])("keeps the unchanged rows as they were: %s", (_name, change, kept, fresh) => {
    const before = listPage(rows);
    const next = copy(change(copy(before)) as MessageListPage);
    const after = keepUnchangedRows(before, next) as MessageListPage;
    expect(after).not.toBe(before);
    expect(after).toEqual(next);
    const old = new Map(before.rows.map((r) => [r.id, r]));
    expect(
      after.rows
        .filter((r) => old.get(r.id) === r)
        .map((r) => r.id)
        .sort(),
    ).toEqual(kept);
    expect(after.rows.filter((r) => old.get(r.id) !== r).map((r) => r.id)).toEqual(fresh);
  });

  it("takes an answer that is not a list page as it is", () => {
    const next = listPage(rows);
    expect(keepUnchangedRows(undefined, next)).toBe(next);
    expect(keepUnchangedRows({ error: 1 }, next)).toBe(next);
    expect(keepUnchangedRows(next, null)).toBeNull();
  });

  it("tells a row changed in any one field", () => {
    const a = row({ id: "x" });
    expect(sameRow(a, { ...a })).toBe(true);
    const changed = (Object.keys(a) as (keyof MessageSummary)[]).filter((k) => {
      const v = a[k];
      const other = typeof v === "number" ? v + 1 : typeof v === "boolean" ? !v : v === null ? "set" : `${v}!`;
      return !sameRow(a, { ...a, [k]: other } as MessageSummary);
    });
    expect(changed).toEqual(Object.keys(a));
  });
});
