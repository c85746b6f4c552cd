// The calendar tab against the fake engine: one list read per source, the grid and day panel,
// Fetch older mail's states (reset by an account change), and Open in Mail.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { appStore } from "../src/app/store";
import { CalendarRail } from "../src/calendar/CalendarRail";
import { CalendarPane } from "../src/calendar/CalendarTab";
import { DEFAULT_PREFS } from "../src/calendar/days";
import { useCalendar } from "../src/calendar/store";
import type { AccountView, MessageSummary } from "../src/engine/contract";
import { account, envelope, installFakeEngine, summary } from "./fakeEngine";
import { renderScreen } from "./screenEnv";

const NOW = new Date(2025, 2, 12, 12).getTime();
let n = 0;
function row(fields: Partial<MessageSummary>): MessageSummary {
  return summary({
    id: `m${n++}`,
    accountId: "a1",
    from: "bo@x.co",
    fromName: "Bo",
    subject: "Hi",
    receivedAt: new Date(2025, 2, 10, 9).getTime(),
    ...fields,
  });
}
const page = (rows: MessageSummary[]) => ({
  rows,
  total: rows.length,
  unread: 0,
  hasMore: false,
  counts: [],
  labels: [],
});

let accounts: AccountView[];
beforeEach(() => {
  appStore.reset();
  appStore.get().set({ tab: "calendar" });
  useCalendar.setState({
    ...DEFAULT_PREFS,
    anchor: new Date(2025, 2, 12).getTime(),
    openDay: null,
    focusId: null,
    readId: null,
    older: "idle",
  });
  accounts = [account({ id: "a1", address: "demo@kestrelwing.test" })];
});

const mount = () =>
  renderScreen(
    <>
      <CalendarRail accounts={accounts} now={() => NOW} />
      <CalendarPane desk="linux" accounts={accounts} now={() => NOW} />
    </>,
  );

describe("the calendar", () => {
  it("reads each source once with limit 5000 and lays the mail by day", async () => {
    const engine = installFakeEngine({
      list: (args: Record<string, unknown>) => {
        const folder = (args.query as { folder: string }).folder;
        return page(
          folder === "sent"
            ? [row({ id: "s1", folder: "sent", toName: "Cy", subject: "Plan" })]
            : folder === "inbox"
              ? [row({ id: "i1", subject: "Hello", unread: true })]
              : [],
        );
      },
    });
    mount();
    expect(await screen.findByText("1 received · 1 sent", {}, { timeout: 10000 })).toBeTruthy();
    expect(engine.callsOf("list").map((c) => c.query)).toEqual([
      { accountId: null, folder: "inbox", filter: "all", limit: 5000 },
      { accountId: null, folder: "archive", filter: "all", limit: 5000 },
      { accountId: null, folder: "sent", filter: "all", limit: 5000 },
    ]);
    const cell = document.querySelector<HTMLElement>('.kw-cal-cells [data-day="10"]')!;
    expect(within(cell).getByText("To Cy")).toBeTruthy();
    // The day's counts, each kind only when it has mail; a day without mail shows none; the
    // grid's first cell (24 February) is outside the month and dimmed, the 10th is not.
    expect(cell.querySelector(".kw-cal-counts")?.textContent).toBe("↓1↑1");
    expect(document.querySelector('.kw-cal-cells [data-day="11"] .kw-cal-counts')).toBeNull();
    const cells = document.querySelectorAll<HTMLElement>(".kw-cal-cells [role=gridcell]");
    expect([
      cells[0].dataset.day,
      cells[0].classList.contains("kw-cal-outside"),
      cell.classList.contains("kw-cal-outside"),
    ]).toEqual(["24", true, false]);
    fireEvent.click(within(cell).getByText("Hello"));
    expect(useCalendar.getState()).toMatchObject({
      openDay: new Date(2025, 2, 10).getTime(),
      readId: "i1",
      focusId: "i1",
    });
    expect(screen.getByRole("complementary", { name: /Monday, March 10, 2025/ })).toBeTruthy();
  });

  it("draws a row that a refetch changed beside the unchanged ones, and the reader finds it", async () => {
    let subject = "Hello";
    installFakeEngine({
      list: (args: Record<string, unknown>) =>
        page(
          (args.query as { folder: string }).folder === "inbox"
            ? [
                row({ id: "i1", subject }),
                row({ id: "i2", subject: "Other", receivedAt: new Date(2025, 2, 11, 9).getTime() }),
              ]
            : [],
        ),
    });
    const { queryClient } = mount();
    expect(await screen.findByText("Hello", {}, { timeout: 10000 })).toBeTruthy();
    subject = "Changed";
    await act(() => queryClient.invalidateQueries({ queryKey: ["list"] }));
    expect(await screen.findByText("Changed")).toBeTruthy();
    expect(screen.queryByText("Hello")).toBeNull();
    expect(screen.getByText("Other")).toBeTruthy();
    fireEvent.click(screen.getByText("Changed"));
    expect(await screen.findByRole("dialog")).toBeTruthy();
  });

  it("fetches older mail per source: idle while more may follow, done, offline, and idle again on an account change", async () => {
    const engine = installFakeEngine({ list: page([]), loadOlder: true });
    // The button lives in the rail: the grid is left out, which keeps the test quick.
    renderScreen(<CalendarRail accounts={accounts} now={() => NOW} />);
    const button = () => screen.getByRole("button", { name: /older mail|All mail is|Offline/ });
    fireEvent.click(button());
    await waitFor(() => expect(engine.callsOf("loadOlder")).toHaveLength(3));
    expect(engine.callsOf("loadOlder").map((c) => c.folder)).toEqual(["inbox", "archive", "sent"]);
    await waitFor(() => expect(button().textContent).toBe("Fetch older mail"));
    engine.answer("loadOlder", false);
    fireEvent.click(button());
    await waitFor(() => expect(button().textContent).toBe("All mail is on this computer"));
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    act(() => appStore.get().setAccount("a1"));
    await waitFor(() => expect(button().textContent).toBe("Fetch older mail"));
    engine.answer("loadOlder", () => {
      throw envelope("offline", "No network", "Network");
    });
    fireEvent.click(button());
    await waitFor(() => expect(button().textContent).toBe("Offline — try again later"));
    // Four rounds of loadOlder and list reads: on a busy machine this takes a while.
  }, 60000);

  it("opens a message in the mail tab from the reader", async () => {
    const r = row({ id: "i1", folder: "archive", subject: "Hello" });
    installFakeEngine({
      list: page([r]),
      openMessage: { row: r, subject: "Hello", items: [], replyFrom: null, bounced: false },
    });
    useCalendar.setState({ readId: "i1", openDay: new Date(2025, 2, 10).getTime() });
    appStore.get().set({ query: "x", checked: ["z"], flash: "hi" });
    mount();
    await screen.findByRole("dialog", { name: "Hello" }, { timeout: 10000 });
    fireEvent.click(screen.getByRole("button", { name: "Open in Mail" }));
    expect(appStore.get()).toMatchObject({
      tab: "mail",
      folder: "archive",
      selectedId: "i1",
      mode: "read",
      query: "",
      checked: [],
      flash: null,
      filter: "all",
    });
    expect(useCalendar.getState().readId).toBeNull();
  });

  it("moves with the keys, not while typing", async () => {
    installFakeEngine({ list: page([]) });
    mount();
    await screen.findByText("0 received · 0 sent", {}, { timeout: 10000 });
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(useCalendar.getState().anchor).toBe(new Date(2025, 3, 1).getTime());
    fireEvent.keyDown(window, { key: "w" });
    expect(useCalendar.getState().view).toBe("week");
    const select = screen.getAllByRole("combobox")[0];
    select.focus();
    fireEvent.keyDown(select, { key: "m" });
    expect(useCalendar.getState().view).toBe("week");
  });
});
