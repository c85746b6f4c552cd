// The mail list against the fake engine, with a fixed clock in the tests' time zone (Europe/Berlin):
// grouping, the search merge and count texts, dates, snooze choices and the time picker, presses,
// the bulk bar (each of a tool's two calls judged apart), the list actions, keys, focus and the
// resize handles.
import { QueryClient } from "@tanstack/react-query";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../src/app/store";
import { usePaneWidths } from "../src/app/stored";
import type { MessageListPage, MessageSummary } from "../src/engine/contract";
import { queryKeys } from "../src/engine/query";
import {
  createListActions,
  groupRows,
  OPEN_WAIT_MS,
  shiftChecked,
  toggleChecked,
  type GroupRow,
} from "../src/mail/list/actions";
import { bulkTools, runBulkTool } from "../src/mail/list/bulk";
import { localDayKey, longDate, NEAR_WEEK_MS, nearDate } from "../src/mail/list/dates";
import { countText, MailListPane, olderFooter } from "../src/mail/list/ListPane";
import { buildListModel, type ModelInput } from "../src/mail/list/model";
import { PaneResizeHandle, resizeKey } from "../src/mail/list/ResizeHandle";
import { discColor, discInitials, rowName } from "../src/mail/list/rowLook";
import { LaterPicker } from "../src/mail/LaterPicker";
import { earliestPick, snoozeChoices } from "../src/mail/later";
import { account, envelope, installFakeEngine, summary } from "./fakeEngine";
import { renderScreen } from "./screenEnv";

const local = (y: number, m: number, d: number, h = 0, mi = 0) => new Date(y, m - 1, d, h, mi).getTime();
/** Thursday 5 March 2026, 10:00 in Berlin. */
const NOW = local(2026, 3, 5, 10);

let next = 1;
function msg(fields: Partial<MessageSummary> = {}): MessageSummary {
  return summary({ receivedAt: NOW - 3600000, ...fields, id: fields.id ?? `m${next++}` });
}

const page = (rows: MessageSummary[], extra: Partial<MessageListPage> = {}): MessageListPage => ({
  rows,
  total: rows.length,
  unread: rows.filter((r) => r.unread).length,
  hasMore: false,
  counts: [],
  labels: [],
  ...extra,
});

beforeEach(() => {
  appStore.reset();
  usePaneWidths.setState({ rail: 228, list: 372 });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// ---- grouping -------------------------------------------------------------------------------------

describe("grouping", () => {
  const march5 = local(2026, 3, 5, 9);
  const march4 = local(2026, 3, 4, 18);

  it.each([
    {
      what: "one outside sender over two local days: one row per day, keyed by the unpadded date",
      rows: [
        msg({ id: "a", threadId: "t1", receivedAt: march5 }),
        msg({ id: "b", threadId: "t1", receivedAt: march4 }),
      ],
      want: [
        { id: "a", groupIds: ["a"], groupByDay: true, threadCount: 1 },
        { id: "b", groupIds: ["b"], groupByDay: true, threadCount: 1 },
      ],
    },
    {
      what: "a reply from the user in the thread merges the days into one row",
      rows: [
        msg({ id: "a", threadId: "t1", receivedAt: march5 }),
        msg({ id: "r", threadId: "t1", receivedAt: march5 - 1000, outgoing: true, from: "demo@kestrelwing.test" }),
        msg({ id: "b", threadId: "t1", receivedAt: march4, threadCount: 3 }),
      ],
      want: [{ id: "a", groupIds: ["a", "r", "b"], groupByDay: undefined, threadCount: 3 }],
    },
    {
      what: "threadHasMe merges a single-sender thread",
      rows: [
        msg({ id: "a", threadId: "t1", threadHasMe: true, receivedAt: march5 }),
        msg({ id: "b", threadId: "t1", threadHasMe: true, receivedAt: march4 }),
      ],
      want: [{ id: "a", groupIds: ["a", "b"], groupByDay: undefined, threadCount: 2 }],
    },
    {
      what: "two senders in one thread are one row; a larger threadCount of the first row stays",
      rows: [msg({ id: "a", threadId: "t2", threadCount: 5 }), msg({ id: "b", threadId: "t2", from: "BOB@x.test" })],
      want: [{ id: "a", groupIds: ["a", "b"], groupByDay: undefined, threadCount: 5 }],
    },
    {
      what: "the sender's case does not make a second sender",
      rows: [
        msg({ id: "a", threadId: "t3", from: "Ann@Outside.test", receivedAt: march5 }),
        msg({ id: "b", threadId: "t3", receivedAt: march5 - 60000 }),
      ],
      want: [{ id: "a", groupIds: ["a", "b"], groupByDay: true, threadCount: 2 }],
    },
    {
      what: "resurfacedAt decides the day when present",
      rows: [
        msg({ id: "a", threadId: "t1", receivedAt: march4, resurfacedAt: march5 }),
        msg({ id: "b", threadId: "t1", receivedAt: march5 }),
      ],
      want: [{ id: "a", groupIds: ["a", "b"], groupByDay: true, threadCount: 2 }],
    },
    {
      what: "rows without a thread and rows that are not server rows pass through",
      rows: [
        msg({ id: "a" }),
        msg({ id: "draft:d1", source: "local", threadId: "t1" }),
        msg({ id: "b", threadId: "t1" }),
      ],
      want: [
        { id: "a", groupIds: undefined, groupByDay: undefined, threadCount: 1 },
        { id: "draft:d1", groupIds: undefined, groupByDay: undefined, threadCount: 1 },
        { id: "b", groupIds: ["b"], groupByDay: true, threadCount: 1 },
      ],
    },
  ])("$what", ({ rows, want }) => {
    const got = groupRows(rows).map((r) => ({
      id: r.id,
      groupIds: r.groupIds,
      groupByDay: r.groupByDay,
      threadCount: r.threadCount,
    }));
    expect(got).toEqual(want);
  });

  it("writes the day key without zero padding", () => {
    expect(localDayKey(local(2026, 3, 5, 0, 30))).toBe("2026-3-5");
    expect(localDayKey(local(2026, 11, 25, 23, 59))).toBe("2026-11-25");
  });

  it("folds unread, starred and attachments into the group row; only unread incoming members count as unread ids", () => {
    const [row] = groupRows([
      msg({ id: "a", threadId: "t9", threadHasMe: true }),
      msg({ id: "b", threadId: "t9", threadHasMe: true, unread: true }),
      msg({ id: "c", threadId: "t9", threadHasMe: true, starred: true, outgoing: true, unread: true }),
      msg({ id: "d", threadId: "t9", threadHasMe: true, hasAttachments: true }),
    ]);
    expect(row).toMatchObject({
      id: "a",
      unread: true,
      starred: true,
      hasAttachments: true,
      threadCount: 4,
      groupIds: ["a", "b", "c", "d"],
      groupUnreadIds: ["b"],
    });
  });
});

// ---- search merge and counts -------------------------------------------------------------------

describe("the list model", () => {
  const base: ModelInput = {
    list: page([]),
    text: "",
    debounced: "",
    local: undefined,
    remote: undefined,
    remoteFetching: false,
    loading: false,
    label: null,
  };

  it.each([
    {
      what: "local hits first, then server hits, duplicates dropped, newest first",
      input: {
        text: "ann",
        debounced: "ann",
        local: [msg({ id: "l1", receivedAt: 10 }), msg({ id: "x", receivedAt: 30 })],
        remote: [msg({ id: "x", receivedAt: 30, subject: "server copy" }), msg({ id: "s1", receivedAt: 20 })],
      },
      ids: ["x", "s1", "l1"],
      count: "3 results",
    },
    {
      what: "server hits of an older text stay out and the count says the server is asked",
      input: { text: "anna", debounced: "ann", local: [msg({ id: "l1" })], remote: [msg({ id: "s1" })] },
      ids: ["l1"],
      count: "Searching all mail…",
    },
    {
      what: "while the server query runs, the count says so",
      input: { text: "ann", debounced: "ann", local: [msg({ id: "l1" })], remote: undefined, remoteFetching: true },
      ids: ["l1"],
      count: "Searching all mail…",
    },
    {
      what: "one result",
      input: { text: "a", debounced: "a", local: [msg({ id: "l1" })] },
      ids: ["l1"],
      count: "1 result",
    },
  ])("$what", ({ input, ids, count }) => {
    const model = buildListModel({ ...base, ...input });
    expect(model.rows.map((r) => r.id)).toEqual(ids);
    expect(model.hasMore).toBe(false);
    expect(countText(model, "inbox")).toBe(count);
  });

  it("groups search hits and counts the grouped rows", () => {
    const model = buildListModel({
      ...base,
      text: "t",
      debounced: "t",
      local: [
        msg({ id: "a", threadId: "t1", threadHasMe: true, unread: true }),
        msg({ id: "b", threadId: "t1", threadHasMe: true }),
        msg({ id: "c" }),
      ],
    });
    expect(model).toMatchObject({ total: 2, unread: 1, searching: true, remoteSearching: false });
  });

  it.each([
    { folder: "inbox", total: 7, unread: 3, want: "3 unread" },
    { folder: "sent", total: 1, unread: 0, want: "1 message" },
    { folder: "archive", total: 12, unread: 2, want: "12 messages" },
  ])("without search, the count of $folder reads $want", ({ folder, total, unread, want }) => {
    const model = buildListModel({ ...base, list: page([], { total, unread, hasMore: true }) });
    expect(model.hasMore).toBe(true);
    expect(countText(model, folder)).toBe(want);
  });

  it("a label filter keeps only the rows with that label", () => {
    const model = buildListModel({
      ...base,
      list: page([msg({ id: "a", label: "Work" }), msg({ id: "b" })]),
      label: "Work",
    });
    expect(model.rows.map((r) => r.id)).toEqual(["a"]);
  });
});

// ---- dates -----------------------------------------------------------------------------------------

describe("dates", () => {
  it.each([
    { what: "later today", at: NOW + 3 * 3600000, want: "1:00 PM" },
    { what: "just under six days ahead", at: NOW + NEAR_WEEK_MS - 60000, want: "Wed 9:59 AM" },
    { what: "exactly six days ahead", at: NOW + NEAR_WEEK_MS, want: "Mar 11" },
    { what: "already past, another day", at: NOW - 2 * 86400000, want: "Tue 10:00 AM" },
  ])("near date, $what: $want", ({ at, want }) => {
    expect(nearDate(at, NOW, "en-US")).toBe(want);
  });

  it("long date: weekday, month and day, then the time", () => {
    expect(longDate(local(2026, 3, 9, 8), "en-US")).toBe("Mon, Mar 9, 8:00 AM");
  });
});

// ---- snooze choices and the time picker --------------------------------------------------------

describe("snooze choices", () => {
  const row = (t: number) => snoozeChoices(t).map((c) => [c.label, longDate(c.at, "en-US")]);

  it.each([
    {
      what: "at 17:00 later today is three hours on",
      now: local(2026, 3, 5, 17, 20),
      want: [
        ["Later today", "Thu, Mar 5, 8:00 PM"],
        ["Tomorrow morning", "Fri, Mar 6, 8:00 AM"],
        ["Monday morning", "Mon, Mar 9, 8:00 AM"],
      ],
    },
    {
      what: "at 18:00 later today is gone",
      now: local(2026, 3, 5, 18),
      want: [
        ["Tomorrow morning", "Fri, Mar 6, 8:00 AM"],
        ["Monday morning", "Mon, Mar 9, 8:00 AM"],
      ],
    },
    {
      what: "on a Monday, Monday morning is a week ahead",
      now: local(2026, 3, 9, 9),
      want: [
        ["Later today", "Mon, Mar 9, 12:00 PM"],
        ["Tomorrow morning", "Tue, Mar 10, 8:00 AM"],
        ["Monday morning", "Mon, Mar 16, 8:00 AM"],
      ],
    },
    {
      what: "on a Sunday, Monday morning equals tomorrow morning and is dropped",
      now: local(2026, 3, 8, 19),
      want: [["Tomorrow morning", "Mon, Mar 9, 8:00 AM"]],
    },
  ])("$what", ({ now, want }) => {
    expect(row(now)).toEqual(want);
  });
});

describe("LaterPicker", () => {
  const clock = local(2026, 3, 5, 10, 0);

  function renderPicker() {
    const onPick = vi.fn();
    renderScreen(
      <LaterPicker
        label="Snooze"
        confirmLabel="Snooze"
        choices={snoozeChoices(clock)}
        onPick={onPick}
        now={() => clock}
      />,
    );
    return onPick;
  }

  it("lists the choices with their dates; arrows move, Enter picks, Escape closes with the focus back", async () => {
    const onPick = renderPicker();
    const user = userEvent.setup();
    const button = screen.getByRole("button", { name: "Snooze" });
    await user.click(button);
    const items = within(screen.getByRole("menu", { name: "Snooze" })).getAllByRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual([
      "Later todayThu, Mar 5, 1:00 PM",
      "Tomorrow morningFri, Mar 6, 8:00 AM",
      "Monday morningMon, Mar 9, 8:00 AM",
      "Pick a date and time…",
    ]);
    expect(document.activeElement).toBe(items[0]);
    await user.keyboard("{ArrowUp}");
    expect(document.activeElement).toBe(items[3]);
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(document.activeElement).toBe(items[1]);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
    await user.click(button);
    await user.keyboard("{ArrowDown}{Enter}");
    expect(onPick).toHaveBeenCalledWith(local(2026, 3, 6, 8));
  });

  it("the form starts tomorrow at 08:00, allows one minute from now at the earliest and refuses a past time", async () => {
    const onPick = renderPicker();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Snooze" }));
    await user.click(screen.getByRole("menuitem", { name: "Pick a date and time…" }));
    const field = screen.getByLabelText("Date and time") as HTMLInputElement;
    expect(field.value).toBe("2026-03-06T08:00");
    expect(field.min).toBe("2026-03-05T10:01");
    expect(earliestPick(clock)).toBe("2026-03-05T10:01");
    expect(screen.getByText("Fri, Mar 6, 8:00 AM")).toBeTruthy();
    fireEvent.change(field, { target: { value: "2026-03-05T10:01" } });
    expect(screen.getByText("Pick a time in the future.")).toBeTruthy();
    const confirm = within(screen.getByRole("dialog")).getByRole("button", { name: "Snooze" });
    expect((confirm as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: "2026-03-05T10:02" } });
    expect((confirm as HTMLButtonElement).disabled).toBe(false);
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getAllByRole("menuitem")).toHaveLength(4);
    await user.click(screen.getByRole("menuitem", { name: "Pick a date and time…" }));
    fireEvent.change(screen.getByLabelText("Date and time"), { target: { value: "2026-03-07T14:30" } });
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Snooze" }));
    expect(onPick).toHaveBeenCalledWith(local(2026, 3, 7, 14, 30));
  });

  it("a press outside closes the menu", async () => {
    renderPicker();
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Snooze" }));
    await user.click(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

// ---- presses ------------------------------------------------------------------------------------------

describe("presses with Shift and Cmd/Ctrl", () => {
  const rows: GroupRow[] = [
    msg({ id: "r1" }),
    msg({ id: "draft:d", source: "local" }),
    { ...msg({ id: "r3", threadId: "t", threadHasMe: true }), groupIds: ["r3", "r3b"] },
    msg({ id: "r4" }),
    msg({ id: "r5" }),
  ];
  const at = (id: string) => rows.find((r) => r.id === id)!;

  it.each([
    {
      what: "Shift from the selected row adds the server rows of the range",
      checked: [],
      selected: "r1",
      pressed: "r4",
      want: ["r1", "r3", "r4"],
    },
    {
      what: "Shift upwards from the last checked id keeps the order and adds no duplicates",
      checked: ["r5", "r1"],
      selected: null,
      pressed: "r4",
      want: ["r5", "r1", "r3", "r4"],
    },
    {
      what: "Shift from a folded member of a row counts from that row",
      checked: [],
      selected: "r3b",
      pressed: "r5",
      want: ["r3", "r4", "r5"],
    },
    {
      what: "Shift with the anchor not in the list takes the pressed row alone",
      checked: ["gone"],
      selected: null,
      pressed: "r4",
      want: ["gone", "r4"],
    },
  ])("$what", ({ checked, selected, pressed, want }) => {
    expect(shiftChecked(rows, checked, selected, at(pressed))).toEqual(want);
  });

  it.each([
    {
      what: "Cmd/Ctrl starts from the selected row when nothing is checked",
      checked: [],
      selected: "r1",
      pressed: "r4",
      want: ["r1", "r4"],
    },
    {
      what: "Cmd/Ctrl on the selected row itself checks it alone",
      checked: [],
      selected: "r1",
      pressed: "r1",
      want: ["r1"],
    },
    { what: "Cmd/Ctrl removes a checked row", checked: ["r1", "r4"], selected: "r5", pressed: "r1", want: ["r4"] },
    { what: "Cmd/Ctrl with nothing selected starts empty", checked: [], selected: null, pressed: "r5", want: ["r5"] },
  ])("$what", ({ checked, selected, pressed, want }) => {
    expect(toggleChecked(rows, checked, selected, at(pressed))).toEqual(want);
  });
});

// ---- rows and looks -----------------------------------------------------------------------------

describe("row looks", () => {
  it.each([
    { name: "Ann Lee", address: "ann@x.test", want: "AL" },
    { name: "  ", address: "bob.smith@x.test", want: "B" },
    { name: "McDonald", address: "", want: "MD" },
    { name: "élodie", address: "", want: "É" },
    { name: "", address: "", want: "?" },
  ])("initials of ($name, $address): $want", ({ name, address, want }) => {
    expect(discInitials(name, address)).toBe(want);
  });

  it("the disc colour is avatarColor, else the palette entry of the address's hash", () => {
    expect(discColor(msg({ avatarColor: "#123456" }))).toBe("#123456");
    // "a" is 97: 97 mod 8 = 1.
    expect(discColor(msg({ from: "A", fromName: "" }))).toBe("#6d4ff0");
    expect(discColor(msg({ outgoing: true, to: "b,c", toName: null }))).toBe("#12924a"); // "b" is 98
  });

  it.each([
    { row: msg({ outgoing: true, to: "zed@x.test,amy@x.test", toName: null }), want: "To: zed@x.test" },
    { row: msg({ outgoing: true, to: "", toName: null }), want: "To: (no recipient)" },
    { row: msg({ threadHasMe: true, threadCount: 2 }), want: "Ann Lee, me" },
    { row: msg({ fromName: "" }), want: "ann@outside.test" },
  ])("name column: $want", ({ row, want }) => {
    expect(rowName(row)).toBe(want);
  });
});

// ---- the bulk bar ---------------------------------------------------------------------------------

describe("bulk tools", () => {
  it.each([
    { folder: "inbox", want: ["trash", "archive", "read", "unread"] },
    { folder: "trash", want: ["deleteForever", "inbox", "read", "unread"] },
    { folder: "drafts", want: ["trash", "deleteForever", "read", "unread"] },
    { folder: "archive", want: ["trash", "inbox", "read", "unread"] },
    { folder: "spam", want: ["trash", "archive", "inbox", "read", "unread"] },
  ])("in $folder: $want", ({ folder, want }) => {
    expect(bulkTools(folder)).toEqual(want);
  });

  const whole: GroupRow = { ...msg({ id: "w1", threadId: "tw", threadHasMe: true }), groupIds: ["w1", "w2"] };
  const day: GroupRow = { ...msg({ id: "d1", threadId: "td" }), groupIds: ["d1", "d2"], groupByDay: true };

  it("judges the two calls apart: the whole group's call went through, the day group's failed", async () => {
    const engine = installFakeEngine({
      setFlags: (args: Record<string, unknown>) => {
        if (!(args.change as { conversation?: boolean }).conversation)
          throw envelope("offline", "The service is unreachable.");
        return null;
      },
    });
    const outcome = await runBulkTool("read", [whole, day]);
    expect(engine.callsOf("setFlags")).toEqual([
      { ids: ["w1", "w2"], change: { unread: false, conversation: true } },
      { ids: ["d1", "d2"], change: { unread: false } },
    ]);
    expect(outcome).toEqual({
      failed: ["d1"],
      flash: "!Marked 1 as read. 1 could not be changed: The service is unreachable.",
    });
  });

  it("a bulk delete where some rows fail keeps exactly those and reports the first reason", async () => {
    const engine = installFakeEngine(
      {
        deleteForever: (args: Record<string, unknown>) => {
          if (args.id === "d2") throw envelope("gone", "Already gone.");
          if (args.id === "x") throw envelope("later", "A later reason.");
          return null;
        },
      },
      { commands: { "plugin:dialog|message": true } },
    );
    const outcome = await runBulkTool("deleteForever", [whole, day, msg({ id: "x" })]);
    expect(engine.commandCalls("plugin:dialog|message")[0]).toMatchObject({
      message: "Delete 3 messages forever? This can't be undone.",
      title: "Delete forever",
    });
    expect(engine.callsOf("deleteForever")).toEqual([
      { id: "w1", conversation: true },
      { id: "d1", conversation: false },
      { id: "d2", conversation: false },
      { id: "x", conversation: true },
    ]);
    expect(outcome).toEqual({
      failed: ["d1", "x"],
      flash: "!Deleted 1 forever. 2 could not be changed: Already gone.",
    });
  });

  it("a refused question deletes nothing", async () => {
    const engine = installFakeEngine({ deleteForever: null }, { commands: { "plugin:dialog|message": false } });
    expect(await runBulkTool("deleteForever", [whole])).toBeNull();
    expect(engine.commandCalls("plugin:dialog|message")[0]).toMatchObject({
      message: "Delete this message forever? This can't be undone.",
    });
    expect(engine.callsOf("deleteForever")).toEqual([]);
  });
});

// ---- list actions -------------------------------------------------------------------------------

describe("list actions", () => {
  const group: GroupRow = { ...msg({ id: "g1", threadId: "t", threadHasMe: true }), groupIds: ["g1", "g2", "g3"] };
  const day: GroupRow = { ...msg({ id: "d1", threadId: "u" }), groupIds: ["d1", "d2"], groupByDay: true };
  const plain = msg({ id: "p1" });

  function actionsOver(rows: GroupRow[], listed: MessageSummary[] = []) {
    const engine = installFakeEngine({ setFlags: null, snooze: null });
    const qc = new QueryClient();
    return { engine, qc, actions: createListActions({ rows, listed: new Map(listed.map((r) => [r.id, r])) }, qc) };
  }

  it.each([
    {
      what: "starring a group row stars its newest message alone",
      row: group,
      want: { ids: ["g1"], change: { starred: true } },
    },
    {
      what: "unstarring clears every member's star",
      row: { ...group, starred: true },
      want: { ids: ["g1", "g2", "g3"], change: { starred: false } },
    },
  ])("$what", async ({ row, want }) => {
    const { engine, actions } = actionsOver([row]);
    appStore.get().select(row.id);
    await actions.toggleStar();
    expect(engine.callsOf("setFlags")).toEqual([want]);
  });

  it.each([
    {
      what: "a day group moves without the conversation flag",
      row: day,
      want: { ids: ["d1", "d2"], change: { folder: "archive", conversation: false } },
    },
    {
      what: "a whole thread moves with it",
      row: group,
      want: { ids: ["g1", "g2", "g3"], change: { folder: "archive", conversation: true } },
    },
  ])("$what; the next row is selected and the flash says where", async ({ row, want }) => {
    const { engine, actions } = actionsOver([row, plain]);
    appStore.get().select(row.id);
    await actions.move("archive");
    expect(engine.callsOf("setFlags")).toEqual([want]);
    expect(appStore.get()).toMatchObject({ selectedId: "p1", flash: "Moved to Archive." });
  });

  it("a failed move flashes the error and keeps the selection", async () => {
    const { engine, actions } = actionsOver([plain]);
    engine.answer("setFlags", () => {
      throw envelope("offline", "No connection.");
    });
    appStore.get().select("p1");
    await actions.move("trash");
    expect(appStore.get()).toMatchObject({ selectedId: "p1", flash: "!No connection." });
  });

  it("mark unread sends the row's own id, clears the selection and says so", async () => {
    const { engine, actions } = actionsOver([group]);
    appStore.get().select("g2");
    await actions.markUnread();
    expect(engine.callsOf("setFlags")).toEqual([{ ids: ["g1"], change: { unread: true } }]);
    expect(appStore.get()).toMatchObject({ selectedId: null, flash: "Marked as unread." });
  });

  it("mark unread waits for an open of the message under way, which marks it read when it ends", async () => {
    const { engine, qc, actions } = actionsOver([plain]);
    let opened = () => {};
    // The refresh after an earlier change, still opening the message in the engine.
    void qc.fetchQuery({
      queryKey: queryKeys.message("p1"),
      queryFn: () =>
        new Promise((resolve) => {
          opened = () => resolve(null);
        }),
    });
    appStore.get().select("p1");
    const marking = actions.markUnread();
    await Promise.resolve();
    expect(engine.callsOf("setFlags")).toEqual([]);
    opened();
    await marking;
    expect(engine.callsOf("setFlags")).toEqual([{ ids: ["p1"], change: { unread: true } }]);
    expect(appStore.get()).toMatchObject({ selectedId: null, flash: "Marked as unread." });
  });

  it("mark unread waits no longer than OPEN_WAIT_MS for an open that does not end", async () => {
    vi.useFakeTimers();
    try {
      const { engine, qc, actions } = actionsOver([plain]);
      void qc.fetchQuery({ queryKey: queryKeys.message("p1"), queryFn: () => new Promise(() => {}) });
      appStore.get().select("p1");
      const marking = actions.markUnread();
      await vi.advanceTimersByTimeAsync(OPEN_WAIT_MS - 1);
      expect(engine.callsOf("setFlags")).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      await marking;
      expect(engine.callsOf("setFlags")).toEqual([{ ids: ["p1"], change: { unread: true } }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { folder: "spam", target: "inbox", flash: "Moved to Inbox." },
    { folder: "inbox", target: "spam", flash: "Moved to Spam." },
  ])("spam toggling from $folder moves to $target", async ({ folder, target, flash }) => {
    const { engine, actions } = actionsOver([{ ...day, folder }]);
    appStore.get().select("d1");
    await actions.spamToggle();
    expect(engine.callsOf("setFlags")).toEqual([{ ids: ["d1", "d2"], change: { folder: target } }]);
    expect(appStore.get().flash).toBe(flash);
  });

  it("snooze leaves out the members that are outgoing and flashes the long date", async () => {
    const reply = msg({ id: "g2", outgoing: true });
    const { engine, actions } = actionsOver([group, plain], [group, reply]);
    appStore.get().select("g1");
    const until = local(2026, 3, 6, 8);
    await actions.snooze(until);
    expect(engine.callsOf("snooze")).toEqual([{ ids: ["g1", "g3"], until }]);
    expect(appStore.get()).toMatchObject({ selectedId: "p1", flash: `Snoozed until ${longDate(until)}.` });
  });

  it("step moves within the list, opens a local row in compose and stays at the ends", () => {
    const draft = msg({ id: "draft:d9", source: "local" });
    const { actions } = actionsOver([plain, draft]);
    actions.step(1);
    expect(appStore.get().selectedId).toBe("p1");
    actions.step(-1);
    expect(appStore.get().selectedId).toBe("p1");
    actions.step(1);
    expect(appStore.get()).toMatchObject({ selectedId: "draft:d9", mode: "compose", draftId: "d9" });
  });
});

// ---- the pane -------------------------------------------------------------------------------------

const DEMO = account({ id: "acc-1", address: "demo@kestrelwing.test" });

function mountPane(
  rows: MessageSummary[],
  answers: Parameters<typeof installFakeEngine>[0] = {},
  desk: "linux" | "mac" | "win" = "linux",
) {
  const engine = installFakeEngine({
    accounts: [DEMO],
    settings: {},
    list: page(rows),
    setFlags: null,
    search: [],
    searchRemote: [],
    outbox: [],
    ...answers,
  });
  const view = renderScreen(<MailListPane desk={desk} sync={{ at: null, offline: false }} />);
  return { engine, ...view };
}

const rowButton = (name: RegExp | string) => screen.getByRole("button", { name });

describe("the list pane", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"], now: NOW });
  });

  it("shows the two-day sender as two rows, and Enter on a focused row selects it", async () => {
    mountPane([
      msg({ id: "a", threadId: "t1", subject: "Thursday note", receivedAt: local(2026, 3, 5, 9) }),
      msg({ id: "b", threadId: "t1", subject: "Wednesday note", receivedAt: local(2026, 3, 4, 9) }),
    ]);
    const first = await screen.findByRole("button", { name: "Ann Lee, Thursday note" });
    expect(rowButton("Ann Lee, Wednesday note")).toBeTruthy();
    first.focus();
    fireEvent.keyDown(first, { key: "Enter" });
    expect(appStore.get()).toMatchObject({ selectedId: "a", mode: "read" });
    expect(first.getAttribute("aria-current")).toBe("true");
  });

  it("Space on the avatar checks the row; the bulk bar then offers the folder's tools", async () => {
    mountPane([msg({ id: "a" }), msg({ id: "b" })]);
    const user = userEvent.setup({ advanceTimers: () => {} });
    const [check] = await screen.findAllByRole("checkbox", { name: "Select message" });
    expect(screen.getByText("Select messages to act on several at once")).toBeTruthy();
    check.focus();
    await user.keyboard(" ");
    expect(appStore.get().checked).toEqual(["a"]);
    expect(check.getAttribute("aria-checked")).toBe("true");
    const bar = screen.getByRole("toolbar", { name: "Selected messages" });
    expect(within(bar).getByText("1 selected")).toBeTruthy();
    expect(
      within(bar)
        .getAllByRole("button")
        .map((b) => b.textContent || b.getAttribute("title")),
    ).toEqual(["Move to Trash", "Archive", "Mark as read", "Mark as unread", "Clear selection"]);
    const all = within(bar).getByRole("checkbox", { name: "Select all" }) as HTMLInputElement;
    expect(all.indeterminate).toBe(true);
  });

  it("the mend end to end: one whole-group and one day-group row checked, the second call failing", async () => {
    const { engine } = mountPane([
      msg({ id: "w1", threadId: "tw", threadHasMe: true }),
      msg({ id: "w2", threadId: "tw", threadHasMe: true }),
      msg({ id: "d1", threadId: "td" }),
    ]);
    engine.answer("setFlags", (args: Record<string, unknown>) => {
      if (!(args.change as { conversation?: boolean }).conversation) throw envelope("offline", "Try later.");
      return null;
    });
    await screen.findAllByRole("checkbox", { name: "Select message" });
    act(() => appStore.get().set({ checked: ["w1", "d1"] }));
    fireEvent.click(within(screen.getByRole("toolbar")).getByRole("button", { name: "Mark as read" }));
    await waitFor(() => expect(appStore.get().flash).toBe("!Marked 1 as read. 1 could not be changed: Try later."));
    expect(appStore.get().checked).toEqual(["d1"]);
  });

  it("a plain press on a refused outbox row cancels it and reopens its draft with the refusal; a queued one does nothing", async () => {
    const outbox = [
      {
        id: "o1",
        accountId: "acc-1",
        draftId: "dr1",
        to: "x@y.test",
        subject: "",
        state: "refused",
        attempts: 1,
        sendAfter: 0,
        sendAt: null,
        errorCode: "bad",
        errorMessage: "Recipient refused.",
        errorFields: [],
      },
      {
        id: "o2",
        accountId: "acc-1",
        draftId: "dr2",
        to: "x@y.test",
        subject: "",
        state: "queued",
        attempts: 0,
        sendAfter: 0,
        sendAt: null,
        errorCode: null,
        errorMessage: null,
        errorFields: [],
      },
    ];
    const { engine } = mountPane(
      [
        msg({ id: "outbox:o2", source: "outbox", outgoing: true, subject: "Queued" }),
        msg({ id: "outbox:o1", source: "outbox", outgoing: true, subject: "Refused" }),
      ],
      { outbox, cancelSend: true },
    );
    fireEvent.click(await screen.findByRole("button", { name: /Queued/ }));
    await waitFor(() => expect(engine.callsOf("outbox")).toHaveLength(1));
    expect(appStore.get().mode).toBe("read");
    fireEvent.click(screen.getByRole("button", { name: /Refused/ }));
    await waitFor(() =>
      expect(appStore.get()).toMatchObject({
        mode: "compose",
        draftId: "dr1",
        selectedId: null,
        composeError: "Recipient refused.",
      }),
    );
    expect(engine.callsOf("cancelSend")).toEqual([{ outboxId: "o1" }]);
  });

  it("Shift and Cmd presses check rows instead of selecting", async () => {
    mountPane([msg({ id: "a" }), msg({ id: "b" }), msg({ id: "c" })]);
    const rows = await screen.findAllByRole("button", { name: /Ann Lee/ });
    fireEvent.click(rows[0]);
    fireEvent.click(rows[2], { shiftKey: true });
    expect(appStore.get().checked).toEqual(["a", "b", "c"]);
    fireEvent.click(rows[1], { metaKey: true });
    expect(appStore.get().checked).toEqual(["a", "c"]);
    fireEvent.click(rows[1]);
    expect(appStore.get()).toMatchObject({ checked: [], selectedId: "b" });
  });

  it.each([
    { what: "an empty inbox", state: {}, title: "You’re all caught up", text: "New mail shows up here." },
    {
      what: "an empty trash",
      state: { folder: "trash" },
      title: "Trash is empty",
      text: "Deleted mail stays here for 30 days.",
    },
    {
      what: "the unread filter",
      state: { filter: "unread" },
      title: "No matches",
      text: "Nothing here matches your search or filter.",
    },
  ])("$what shows its empty state", async ({ state, title, text }) => {
    appStore.get().set(state);
    mountPane([]);
    expect(await screen.findByText(title)).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("a locked mailbox in scope shows its line; pressing it scopes the list and shows the sign-in", async () => {
    const locked = { ...DEMO, state: "locked" as const };
    mountPane([], { accounts: [locked] });
    const line = await screen.findByRole("button", { name: "demo@kestrelwing.test is locked — sign in again" });
    fireEvent.click(line);
    expect(appStore.get().accountId).toBe("acc-1");
    expect(await screen.findByRole("form", { name: "Password changed" })).toBeTruthy();
  });

  it.each([
    { desk: "linux" as const, header: false, search: true, filterEnd: "1 unread" },
    { desk: "mac" as const, header: true, search: true, filterEnd: null },
    { desk: "win" as const, header: true, search: false, filterEnd: "Checking for mail…" },
  ])("the $desk look", async ({ desk, header, search, filterEnd }) => {
    mountPane([msg({ unread: true })], {}, desk);
    await screen.findByRole("button", { name: /Ann Lee/ });
    expect(screen.queryByRole("heading", { name: "Inbox" }) !== null).toBe(header);
    expect(screen.queryByRole("searchbox", { name: "Search mail" }) !== null).toBe(search);
    expect(screen.queryByRole("button", { name: "New message" }) !== null).toBe(desk === "mac");
    expect(document.querySelector(".kw-list-filter-end")?.textContent ?? null).toBe(filterEnd);
  });
});

describe("search in the pane", () => {
  it("one character asks the device only; two join the service 350 ms after the last key", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, now: NOW });
    const { engine } = mountPane([], {
      search: (args: Record<string, unknown>) => [msg({ id: `local-${String(args.text)}`, receivedAt: NOW - 1000 })],
      searchRemote: (args: Record<string, unknown>) => [
        msg({ id: `server-${String(args.text)}`, receivedAt: NOW - 5000 }),
      ],
    });
    act(() => appStore.get().setQuery("a"));
    await screen.findByText("1 result");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(engine.callsOf("searchRemote")).toEqual([]);
    act(() => appStore.get().setQuery("an "));
    // The clock also moves with real time here: 300 ms stays clear of the delay.
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(engine.callsOf("searchRemote")).toEqual([]);
    expect(screen.getByText("Searching all mail…")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(60));
    await screen.findByText("2 results");
    expect(engine.callsOf("searchRemote")).toEqual([{ text: "an", accountId: null, folder: null }]);
    expect(engine.callsOf("search").at(-1)).toEqual({ text: "an", accountId: null, folder: null });
  });
});

describe("older mail", () => {
  it.each([
    { loading: true, state: "more" as const, hasMore: true, want: "Loading older mail…" },
    { loading: false, state: "offline" as const, hasMore: true, want: "Older mail will load when you're back online" },
    { loading: false, state: "end" as const, hasMore: true, want: "That's everything in Archive" },
    { loading: false, state: "more" as const, hasMore: false, want: "That's everything in Archive" },
    { loading: false, state: "more" as const, hasMore: true, want: null },
  ])("footer while loading=$loading, state $state, hasMore $hasMore", ({ loading, state, hasMore, want }) => {
    expect(olderFooter(loading, state, hasMore, "archive")).toBe(want);
  });

  it("scrolling near the end loads once; a failure stops until the folder changes", async () => {
    const { engine } = mountPane([msg({ id: "a" })], {
      list: page([msg({ id: "a" })], { hasMore: true }),
      loadOlder: () => {
        throw envelope("offline", "Offline.");
      },
    });
    await screen.findByRole("button", { name: /Ann Lee/ });
    const list = document.querySelector(".kw-list-rows") as HTMLElement;
    Object.defineProperties(list, {
      scrollHeight: { value: 1000 },
      clientHeight: { value: 500 },
      scrollTop: { value: 301, writable: true },
    });
    fireEvent.scroll(list);
    await screen.findByText("Older mail will load when you're back online");
    fireEvent.scroll(list);
    expect(engine.callsOf("loadOlder")).toEqual([{ accountId: null, folder: "inbox" }]);
  });
});

// ---- resize handles -----------------------------------------------------------------------------

describe("resize handles", () => {
  it.each([
    { key: "ArrowRight", shift: false, from: 372, want: 388 },
    { key: "ArrowLeft", shift: false, from: 372, want: 356 },
    { key: "ArrowRight", shift: true, from: 372, want: 420 },
    { key: "ArrowLeft", shift: true, from: 300, want: 280 },
    { key: "Home", shift: false, from: 500, want: 280 },
    { key: "End", shift: false, from: 300, want: 640 },
  ])("$key (shift $shift) from $from gives $want", ({ key, shift, from, want }) => {
    usePaneWidths.setState({ list: from });
    renderScreen(<PaneResizeHandle pane="list" />);
    const handle = screen.getByRole("separator", { name: "Resize the message list" });
    fireEvent.keyDown(handle, { key, shiftKey: shift });
    expect(usePaneWidths.getState().list).toBe(want);
    expect(handle.getAttribute("aria-valuenow")).toBe(String(want));
    expect([handle.getAttribute("aria-valuemin"), handle.getAttribute("aria-valuemax")]).toEqual(["280", "640"]);
  });

  it("the rail's handle: a drag adds the pointer's travel and a double-click resets", () => {
    renderScreen(<PaneResizeHandle pane="rail" />);
    const handle = screen.getByRole("separator", { name: "Resize the sidebar" });
    expect([
      handle.getAttribute("aria-valuemin"),
      handle.getAttribute("aria-valuemax"),
      handle.getAttribute("aria-valuenow"),
    ]).toEqual(["180", "420", "228"]);
    fireEvent.pointerDown(handle, { button: 0, clientX: 100, pointerId: 1 });
    fireEvent.pointerMove(handle, { clientX: 160, pointerId: 1 });
    fireEvent.pointerUp(handle, { pointerId: 1 });
    fireEvent.pointerMove(handle, { clientX: 400, pointerId: 1 });
    expect(usePaneWidths.getState().rail).toBe(288);
    fireEvent.doubleClick(handle);
    expect(usePaneWidths.getState().rail).toBe(228);
    expect(resizeKey("rail", 228, "a", false)).toBeNull();
  });
});
