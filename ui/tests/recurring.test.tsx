// The recurring tab against the fake engine: the list and its filters, the detail's polling while
// a run runs, the actions' flashes, delete, the account switch, and the editor's save.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../src/app/store";
import type { AccountView, RecurringRun, RecurringSend } from "../src/engine/contract";
import { RecurringPane, RecurringRail } from "../src/recurring/RecurringTab";
import { useRecurringScreen } from "../src/recurring/store";
import { account, envelope, installFakeEngine } from "./fakeEngine";
import { renderScreen } from "./screenEnv";

const NOW = Date.parse("2025-03-10T08:00:00Z");

function send(fields: Partial<RecurringSend> = {}): RecurringSend {
  return {
    id: "r1",
    name: "Monthly update",
    status: "active",
    pausedReason: null,
    sender: { mailboxId: "m1", address: "demo@kestrelwing.test", displayName: "Demo" },
    template: { id: "t1", name: "Monthly update", subject: "Our month", available: true },
    subject: null,
    variables: { month: "March" },
    recipients: [{ email: "bo@b.co", name: "Bo", contactId: null }],
    rule: {
      frequency: "month_end",
      weekday: null,
      time: "09:00",
      timezone: "America/New_York",
      startsOn: "2025-01-01",
      businessDaysOnly: false,
    },
    end: { kind: "never", afterCount: null, onDate: null },
    summary: "Last day of every month at 09:00",
    nextRunAt: "2025-03-31T13:00:00Z",
    upcoming: ["2025-03-31T13:00:00Z"],
    runCount: 2,
    lastRunAt: null,
    lastRunStatus: "sent",
    createdVia: "app",
    createdAt: "2025-01-01T00:00:00Z",
    updatedAt: "2025-01-01T00:00:00Z",
    ...fields,
  };
}

const run = (status: string): RecurringRun => ({
  id: "run1",
  trigger: "manual",
  occurrenceAt: "2025-03-10T08:00:00Z",
  status,
  recipientCount: 2,
  sentCount: 1,
  failedCount: status === "running" ? 0 : 1,
  error: null,
  startedAt: "2025-03-10T08:00:00Z",
  finishedAt: null,
  results: [
    { email: "bo@b.co", status: "sent" },
    { email: "cy@c.co", status: "failed", error: "Mailbox full" },
  ],
});

let accounts: AccountView[];

function mount() {
  return renderScreen(
    <>
      <RecurringRail accounts={accounts} />
      <RecurringPane accounts={accounts} now={() => NOW} />
    </>,
  );
}

beforeEach(() => {
  appStore.reset();
  useRecurringScreen.setState({ filter: "all", selectedId: null, editor: null, flash: null });
  accounts = [
    account({ id: "a1", address: "demo@kestrelwing.test" }),
    account({ id: "a2", address: "ops@kestrelwing.test" }),
  ];
});
afterEach(() => vi.useRealTimers());

describe("the list", () => {
  it("orders ended sends last, counts each filter and says when each goes", async () => {
    installFakeEngine({
      recurringList: [
        send({ id: "e", name: "Old", status: "ended", nextRunAt: null }),
        send({ id: "p", name: "Held", status: "paused" }),
        send(),
      ],
    });
    mount();
    const list = await screen.findByRole("region", { name: "Recurring" });
    const rows = await within(list).findAllByRole("button");
    expect(rows.map((r) => r.querySelector("strong")?.textContent)).toEqual(["Held", "Monthly update", "Old"]);
    expect(rows.map((r) => r.querySelector(".kw-rec-when")?.textContent)).toEqual([
      "Paused",
      "in 21 days",
      "No more sends",
    ]);
    expect(within(list).getByText("3 schedules")).toBeTruthy();
    const paused = screen.getByRole("button", { name: /^Paused/ });
    expect(paused.textContent).toBe("Paused1");
    fireEvent.click(paused);
    expect(within(screen.getByRole("region", { name: "Paused" })).getByText("1 schedule")).toBeTruthy();
  });

  it("shows the first-run panel when the address has none, and the sign-in panel on Auth", async () => {
    const engine = installFakeEngine({ recurringList: [] });
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "Create your first" }));
    expect(await screen.findByRole("heading", { name: "New recurring email" })).toBeTruthy();
    engine.answer("recurringList", () => {
      throw envelope("expired", "Sign in again", "Auth");
    });
    act(() => appStore.get().setAccount("a2"));
    expect(await screen.findByText(/Sign in to this address to see them/)).toBeTruthy();
  });
});

describe("the detail", () => {
  it("polls every 1.5 s while a run runs and stops when it has ended", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const reads = [run("running"), run("running"), run("partial")];
    const engine = installFakeEngine({
      recurringList: [send()],
      recurringGet: () => ({ ...send(), runs: [reads.shift() ?? run("partial")] }),
    });
    useRecurringScreen.setState({ selectedId: "r1" });
    mount();
    expect(await screen.findByText(/Sent now · Sending now…/)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Send now" }) as HTMLButtonElement).disabled).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1500));
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(await screen.findByText(/Sent now · Last send missed some people/)).toBeTruthy();
    const after = engine.callsOf("recurringGet").length;
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(engine.callsOf("recurringGet").length).toBe(after);
    fireEvent.click(screen.getByText("1 of 2 sent"));
    expect(screen.getByText("Mailbox full")).toBeTruthy();
  });

  it("flashes each action's text with {when} in the rule's zone, and Send now whatever the run answers", async () => {
    const engine = installFakeEngine({
      recurringList: [send()],
      recurringGet: () => ({ ...send(), runs: [] }),
      recurringUpdate: (args: Record<string, unknown>) =>
        (args.patch as { status: string }).status === "paused" ? send({ status: "paused" }) : send(),
      recurringSkip: send({ nextRunAt: "2025-04-30T13:00:00Z" }),
      recurringRun: { runId: "x" },
    });
    useRecurringScreen.setState({ selectedId: "r1" });
    mount();
    const flash = () => useRecurringScreen.getState().flash;
    fireEvent.click(await screen.findByRole("button", { name: "Pause" }));
    await waitFor(() => expect(flash()).toBe("Paused. Nothing goes until you resume."));
    fireEvent.click(screen.getByRole("button", { name: "Skip next" }));
    await waitFor(() => expect(flash()).toBe("Skipped. Next send Wed, Apr 30, 09:00."));
    fireEvent.click(screen.getByRole("button", { name: "Send now" }));
    await waitFor(() => expect(flash()).toBe("Sending to everyone now."));
    engine.answer("recurringSkip", { ...send(), nextRunAt: null });
    fireEvent.click(screen.getByRole("button", { name: "Skip next" }));
    await waitFor(() => expect(flash()).toBe("Skipped. Next send No more sends."));
    engine.answer("recurringSkip", () => {
      throw envelope("conflict", "It is sending now");
    });
    fireEvent.click(screen.getByRole("button", { name: "Skip next" }));
    await waitFor(() => expect(flash()).toBe("!It is sending now"));
  });

  it("deletes after the question, drops the detail's entry and refreshes the list", async () => {
    const engine = installFakeEngine(
      { recurringList: [send()], recurringGet: () => ({ ...send(), runs: [] }), recurringDelete: { deleted: true } },
      { commands: { "plugin:dialog|message": true } },
    );
    useRecurringScreen.setState({ selectedId: "r1" });
    const { queryClient } = mount();
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    await waitFor(() => expect(useRecurringScreen.getState().flash).toBe("Deleted."));
    expect(engine.commandCalls("plugin:dialog|message")[0]).toMatchObject({
      message: "Delete “Monthly update”? Nothing more will be sent. Messages already sent stay in Sent.",
      title: "Delete",
    });
    expect(useRecurringScreen.getState().selectedId).toBeNull();
    expect(queryClient.getQueryData(["recurring", "a1", "r1"])).toBeUndefined();
    await waitFor(() => expect(engine.callsOf("recurringList").length).toBe(2));
  });

  it("clears selection, editor and flash when the account changes", async () => {
    installFakeEngine({ recurringList: [send()], recurringGet: () => ({ ...send(), runs: [] }) });
    useRecurringScreen.setState({ selectedId: "r1", flash: "Paused.", editor: { mode: "new" } });
    mount();
    await screen.findByRole("region", { name: "Recurring" });
    fireEvent.change(screen.getByRole("combobox", { name: "Address" }), { target: { value: "a2" } });
    expect(useRecurringScreen.getState()).toMatchObject({ selectedId: null, editor: null, flash: null });
    expect(appStore.get().accountId).toBe("a2");
  });
});

describe("the editor", () => {
  it("creates a send from a template, a typed and a pasted person, and flashes its next send", async () => {
    const engine = installFakeEngine({
      recurringList: [send()],
      templates: [{ id: "t1", publicId: "p1", name: "Monthly update", updatedAt: null, madeBy: null }],
      template: {
        id: "t1",
        publicId: "p1",
        name: "Monthly update",
        subject: "Our month",
        sourceHtml: "",
        required: ["month", "first_name"],
        optional: [],
      },
      contactsAccount: null,
      recurringCreate: (args: Record<string, unknown>) =>
        send({ id: "new", name: (args.input as { name: string }).name, nextRunAt: "2025-03-17T13:00:00Z" }),
    });
    useRecurringScreen.setState({ editor: { mode: "new" } });
    mount();
    const footer = () => document.querySelector(".kw-rec-missing")?.textContent;
    await waitFor(() => expect(footer()).toBe("Give it a name."));
    fireEvent.change(await screen.findByRole("combobox", { name: "Template" }, { timeout: 3000 }), {
      target: { value: "t1" },
    });
    expect((screen.getByRole("textbox", { name: "Name" }) as HTMLInputElement).value).toBe("Monthly update");
    const people = screen.getByRole("combobox", { name: "To" });
    fireEvent.change(people, { target: { value: '"Ann B" <ann@b.co>' } });
    fireEvent.keyDown(people, { key: "Enter" });
    fireEvent.paste(people, { clipboardData: { getData: () => "cy@c.co\nnope" } });
    expect(screen.getByRole("alert").textContent).toBe("“nope” is not an email address.");
    expect((people as HTMLInputElement).value).toBe("nope");
    fireEvent.click(screen.getByRole("radio", { name: /Every week/ }));
    fireEvent.click(screen.getByRole("radio", { name: "Monday" }));
    await waitFor(() => expect(footer()).toBe("Fill in {{month}}."));
    expect(screen.getByText("1 without a name — the first-name greeting stays blank for them.")).toBeTruthy();
    fireEvent.change(screen.getByText("{{month}}").parentElement!.querySelector("input")!, {
      target: { value: "March" },
    });
    fireEvent.click(screen.getByRole("button", { name: "Start sending" }));
    await waitFor(() =>
      expect(useRecurringScreen.getState().flash).toBe("“Monthly update” is set — next send Mon, Mar 17, 09:00."),
    );
    expect(engine.callsOf("recurringCreate")[0].input).toMatchObject({
      name: "Monthly update",
      templateId: "t1",
      variables: { month: "March" },
      recipients: [
        { email: "ann@b.co", name: "Ann B", contactId: null },
        { email: "cy@c.co", name: null, contactId: null },
      ],
      frequency: "weekly",
      weekday: 1,
      status: "active",
    });
    expect(useRecurringScreen.getState()).toMatchObject({ editor: null, selectedId: "new" });
  });

  it("suggests contacts 200 ms after typing", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const engine = installFakeEngine({
      recurringList: [send()],
      templates: [],
      contactsAccount: { email: "ws@kestrelwing.test" },
      contacts: {
        items: [
          {
            id: "c1",
            name: "Dana Lee",
            email: "dana@x.co",
            role: null,
            phone: null,
            status: "active",
            audiences: [],
            company: null,
            createdAt: null,
          },
        ],
        total: 1,
        page: 1,
        totalPages: 1,
        totalAll: 1,
      },
    });
    useRecurringScreen.setState({ editor: { mode: "new" } });
    mount();
    const people = await screen.findByRole("combobox", { name: "To" });
    fireEvent.focus(people);
    fireEvent.change(people, { target: { value: "da" } });
    await act(() => vi.advanceTimersByTimeAsync(150));
    expect(engine.callsOf("contacts")).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(100));
    await waitFor(() =>
      expect(engine.callsOf("contacts")).toEqual([{ accountId: "a1", query: { q: "da", page: 1, pageSize: 6 } }]),
    );
    fireEvent.keyDown(people, { key: "ArrowDown" });
    fireEvent.keyDown(people, { key: "Enter" });
    expect(screen.getByText("Dana Lee")).toBeTruthy();
  });
});
