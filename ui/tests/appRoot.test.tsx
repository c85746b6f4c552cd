// The page's frame against the fake engine: which screen the root shows, the theme, the view
// reported to the engine, the events, the desk's layout, rail, menu actions, keys and dialogs.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "../src/app/AppRoot";
import { registerDeskActions, type DeskActions } from "../src/app/deskActions";
import { appStore, useAppStore } from "../src/app/store";
import { bytesToBase64 } from "../src/engine/base64";
import type { AccountView } from "../src/engine/contract";
import { createQueryClient } from "../src/engine/query";
import { account, envelope, installFakeEngine } from "./fakeEngine";

// The screens load as chunks of their own; on a busy machine the first load of each takes a while.
configure({ asyncUtilTimeout: 10000 });
// The desk is a chunk of its own that the app loads lazily; loading it once up front (its first
// transform is slow on a cold, busy machine) keeps that out of the waits below.
beforeAll(() => import("../src/app/MailDesk"), 120000);

function renderApp() {
  const queryClient = createQueryClient();
  const view = render(
    <QueryClientProvider client={queryClient}>
      <AppRoot />
    </QueryClientProvider>,
  );
  return { queryClient, ...view };
}

/** The desktop's colour preference, as the page asks for it. */
function stubColorScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const media = {
    matches: dark,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  vi.stubGlobal("matchMedia", () => media);
  return {
    change(next: boolean) {
      media.matches = next;
      listeners.forEach((l) => l());
    },
  };
}

const SLIDES_TITLE = "Every address, one inbox";
const SIGN_IN_TITLE = "Sign in to Kestrelwing";

beforeEach(() => {
  appStore.reset();
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
  document.documentElement.classList.remove("dark");
});

describe("the root screen", () => {
  it("shows an empty area while the first answers are on their way", async () => {
    installFakeEngine({ accounts: () => new Promise(() => {}), settings: {} });
    const { container } = renderApp();
    await waitFor(() => expect(container.querySelector(".kw-blank")).not.toBeNull());
    expect(screen.queryByRole("heading")).toBeNull();
  });

  it.each<[string, unknown, Record<string, string>, string]>([
    [
      "a failed accounts list shows the slides",
      () => {
        throw envelope("storage", "The mail database on this device could not be read (locked).");
      },
      {},
      SLIDES_TITLE,
    ],
    ["no accounts and never onboarded shows the slides", [], { theme: "light" }, SLIDES_TITLE],
    ["no accounts once onboarded shows the sign-in", [], { onboarded: "1" }, SIGN_IN_TITLE],
    [
      "a failed accounts list once onboarded shows the sign-in",
      () => {
        throw envelope("storage", "x");
      },
      { onboarded: "1" },
      SIGN_IN_TITLE,
    ],
  ])("%s", async (_, accounts, settings, heading) => {
    installFakeEngine({ accounts, settings });
    renderApp();
    expect(await screen.findByRole("heading", { name: heading })).toBeTruthy();
  });

  it("finishing the slides shows the sign-in at once, even when storing the mark fails", async () => {
    const engine = installFakeEngine({
      accounts: [],
      settings: {},
      setSetting: () => {
        throw envelope("storage", "The mail database on this device could not be read (full).");
      },
    });
    renderApp();
    fireEvent.click(await screen.findByRole("button", { name: "Skip" }));
    expect(await screen.findByRole("heading", { name: SIGN_IN_TITLE })).toBeTruthy();
    expect(engine.callsOf("setSetting")).toEqual([{ key: "onboarded", value: "1" }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("after the last sign-out the sign-in comes back, not the slides", async () => {
    const engine = installFakeEngine({
      accounts: [account({ address: "ana@example.com" })],
      settings: { onboarded: "1" },
    });
    renderApp();
    expect(await screen.findByRole("tablist", { name: "Tabs" })).toBeTruthy();
    engine.answer("accounts", []);
    act(() => engine.core({ type: "accountsChanged" }));
    expect(await screen.findByRole("heading", { name: SIGN_IN_TITLE })).toBeTruthy();
  });
});

describe("theme", () => {
  const dark = () => document.documentElement.classList.contains("dark");

  it.each<[string | undefined, boolean, boolean]>([
    ["dark", false, true],
    ["light", true, false],
    ["system", true, true],
    ["system", false, false],
    [undefined, true, true],
  ])("theme %s with the desktop preferring dark %s: dark %s", async (theme, prefersDark, expected) => {
    stubColorScheme(prefersDark);
    installFakeEngine({ accounts: [], settings: theme ? { theme, onboarded: "1" } : { onboarded: "1" } });
    renderApp();
    await screen.findByRole("heading", { name: SIGN_IN_TITLE });
    expect(dark()).toBe(expected);
  });

  it("follows desktop changes only while the theme is system", async () => {
    const desktop = stubColorScheme(false);
    const engine = installFakeEngine({ accounts: [], settings: { theme: "system", onboarded: "1" } });
    const { queryClient } = renderApp();
    await screen.findByRole("heading", { name: SIGN_IN_TITLE });
    act(() => desktop.change(true));
    expect(dark()).toBe(true);
    engine.answer("settings", { theme: "light", onboarded: "1" });
    await act(() => queryClient.invalidateQueries());
    await waitFor(() => expect(dark()).toBe(false));
    act(() => desktop.change(false));
    act(() => desktop.change(true));
    expect(dark()).toBe(false);
  });
});

describe("view reporting", () => {
  it("sends setView on each folder, account and focus change, on the sign-in screen too; failures change nothing", async () => {
    const engine = installFakeEngine({ accounts: [], settings: { onboarded: "1" } });
    renderApp();
    await screen.findByRole("heading", { name: SIGN_IN_TITLE });
    act(() => appStore.get().setFolder("sent"));
    act(() => appStore.get().setAccount("a1"));
    act(() => void window.dispatchEvent(new Event("blur")));
    act(() => void window.dispatchEvent(new Event("blur")));
    act(() => void window.dispatchEvent(new Event("focus")));
    act(() => engine.emit("focus-changed", false));
    await waitFor(() =>
      expect(engine.callsOf("setView").map((a) => a.view)).toEqual([
        { focused: true, accountId: null, folder: "inbox" },
        { focused: true, accountId: null, folder: "sent" },
        { focused: true, accountId: "a1", folder: "sent" },
        { focused: false, accountId: "a1", folder: "sent" },
        { focused: true, accountId: "a1", folder: "sent" },
        { focused: false, accountId: "a1", folder: "sent" },
      ]),
    );
    // setView is not built in this fake: every call failed, and nothing shows it.
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("events heard by the root", () => {
  it.each([
    ["draft_conflict", "status"],
    ["sync_failed", "alert"],
  ])("a notice %s shows as %s", async (code, role) => {
    const engine = installFakeEngine({ accounts: [], settings: { onboarded: "1" } });
    renderApp();
    await screen.findByRole("heading", { name: SIGN_IN_TITLE });
    act(() => engine.core({ type: "notice", code, message: "Heard from the engine." }));
    expect(within(await screen.findByRole(role)).getByText("Heard from the engine.")).toBeTruthy();
  });

  it("notification-open sets its fields in one step", async () => {
    const engine = installFakeEngine({ accounts: [], settings: { onboarded: "1" } });
    renderApp();
    await screen.findByRole("heading", { name: SIGN_IN_TITLE });
    act(() =>
      appStore.get().set({
        tab: "files",
        folder: "spam",
        accountId: "a1",
        query: "q",
        checked: ["x"],
        settingsOpen: true,
        mode: "compose",
        draftId: "d1",
      }),
    );
    let changes = 0;
    const stop = useAppStore.subscribe(() => changes++);
    act(() => engine.emit("notification-open", { messageId: "m42" }));
    stop();
    expect(changes).toBe(1);
    expect(appStore.get()).toMatchObject({
      tab: "mail",
      folder: "inbox",
      accountId: null,
      filter: "all",
      label: null,
      sandboxId: null,
      query: "",
      selectedId: "m42",
      mode: "read",
      draftId: null,
      flash: null,
      checked: [],
      settingsOpen: false,
      addAccountOpen: false,
      shortcutsOpen: false,
    });
  });
});

// ---- the desk ----

const ANA = account({ id: "a-ana", address: "ana@example.com", displayName: "Ana Lima", unread: 3 });

async function openDesk(
  accounts: AccountView[] = [ANA],
  answers: Parameters<typeof installFakeEngine>[0] = {},
  desk?: "mac" | "win" | "linux",
) {
  if (desk) localStorage.setItem("kw-platform", desk);
  const engine = installFakeEngine({ accounts, settings: { onboarded: "1" }, ...answers });
  const app = renderApp();
  await screen.findByRole("tablist", { name: "Tabs" });
  return { engine, ...app };
}

describe("the desk", () => {
  it.each([
    ["linux", "Mail (Ctrl+1)", "Files (Ctrl+5)"],
    ["win", "Mail (Ctrl+1)", "Files (Ctrl+5)"],
    ["mac", "Mail (⌘1)", "Files (⌘5)"],
  ] as const)("tab tooltips on %s", async (desk, mail, files) => {
    await openDesk([ANA], {}, desk);
    const describedBy = (name: string) =>
      document.getElementById(screen.getByRole("tab", { name }).getAttribute("aria-describedby")!)?.textContent;
    expect([describedBy("Mail"), describedBy("Files")]).toEqual([mail, files]);
  });

  it.each([
    ["linux", ["Show sidebar", "New message", "Search", "Main menu", "Close"]],
    ["win", ["Minimise", "Maximise", "Close"]],
    ["mac", []],
  ] as const)(
    "the %s title area: its buttons by their texts, and a press on the area moves the window",
    async (desk, buttons) => {
      const { engine, container } = await openDesk([ANA], {}, desk);
      const bar = container.querySelector(".kw-titlebar")!;
      expect(
        within(bar as HTMLElement)
          .queryAllByRole("button")
          .map((b) => b.getAttribute("aria-label") ?? b.getAttribute("title")),
      ).toEqual(buttons);
      fireEvent.mouseDown(bar, { button: 0 });
      for (const b of within(bar as HTMLElement).queryAllByRole("button")) fireEvent.mouseDown(b, { button: 0 });
      fireEvent.mouseDown(bar, { button: 2 });
      await waitFor(() => expect(engine.commandCalls("plugin:window|start_dragging")).toEqual([{ label: "main" }]));
    },
  );

  it("the mail badge counts active accounts' unread mail; the rail shows folders, counts, groups and labels", async () => {
    const team = "team@kestrelwing.test";
    const accounts = [
      account({ id: "w1", address: "info@shop.test", viaAccount: team, unread: 5 }),
      account({ id: "w2", address: "sales@shop.test", viaAccount: team, unread: 2, state: "locked" }),
    ];
    const list = {
      rows: [],
      total: 0,
      unread: 0,
      hasMore: false,
      counts: [
        { folder: "inbox", count: 7 },
        { folder: "drafts", count: 0 },
      ],
      labels: [{ name: "Travel", color: "#46a758" }],
    };
    const name = {
      status: 200,
      contentType: "application/json",
      contentDisposition: null,
      retryAfter: null,
      body: bytesToBase64(new TextEncoder().encode('{"name":" Shop Team "}')),
    };
    const { engine } = await openDesk(accounts, { list, workspaceRequest: name });
    const mail = screen.getByRole("tab", { name: "Mail" });
    expect(within(mail).getByText("5")).toBeTruthy();
    const folders = screen.getByRole("group", { name: "Folders" });
    await waitFor(() => expect(within(folders).getByRole("button", { name: /Inbox/ }).textContent).toBe("Inbox7"));
    expect(within(folders).getByRole("button", { name: /Drafts/ }).textContent).toBe("Drafts");
    expect(engine.callsOf("list")[0]).toEqual({
      query: { folder: "inbox", accountId: null, filter: "all", label: null, limit: 500 },
    });
    // One workspace account: its header, named once the workspace answers, for its first active mailbox.
    const group = screen.getByRole("group", { name: team });
    await waitFor(() => expect(within(group).getByText("Shop Team")).toBeTruthy());
    expect(engine.callsOf("workspaceRequest")).toEqual([
      { accountId: "w1", request: { method: "GET", path: "/workspace", accept: "application/json" } },
    ]);
    // Domains start collapsed; opening one shows its mailboxes and remembers it.
    fireEvent.click(within(group).getByRole("button", { name: /^@shop\.test/ }));
    expect(within(group).getByRole("button", { name: /^sales@/ }).textContent).toBe("sales@Locked");
    expect(JSON.parse(localStorage.getItem("kestrelwing-mail:expanded-domains")!)).toEqual(["shop.test"]);
    fireEvent.click(within(group).getByRole("button", { name: /^info@/ }));
    expect(appStore.get().accountId).toBe("w1");
    // A label filters the list, and a second press clears it.
    fireEvent.click(await screen.findByRole("button", { name: "Travel" }));
    expect(appStore.get().label).toBe("Travel");
    fireEvent.click(screen.getByRole("button", { name: "Travel" }));
    expect(appStore.get().label).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add address" }));
    expect(appStore.get().addAccountOpen).toBe(true);
  });

  it("the outbox is polled every 15000 ms while the desk shows", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { engine } = await openDesk([ANA], { outbox: [] });
    await waitFor(() => expect(engine.callsOf("outbox").length).toBe(1));
    await act(() => vi.advanceTimersByTimeAsync(15000));
    await act(() => vi.advanceTimersByTimeAsync(15000));
    expect(engine.callsOf("outbox").length).toBe(3);
  });
});

describe("the menu event", () => {
  const ACTIONS: (keyof DeskActions)[] = [
    "newMessage",
    "reply",
    "replyAll",
    "forward",
    "archive",
    "trash",
    "markUnread",
    "toggleStar",
    "focusSearch",
  ];

  it("runs each payload's action and ignores the rest", async () => {
    const { engine } = await openDesk();
    const ran: string[] = [];
    const off = registerDeskActions(Object.fromEntries(ACTIONS.map((a) => [a, () => ran.push(a)])));
    act(() => appStore.get().setFolder("archive"));
    const send = (payload: unknown) => act(() => engine.emit("menu", payload));
    for (const p of [
      "new_message",
      "reply",
      "reply_all",
      "forward",
      "archive",
      "trash",
      "unread",
      "star",
      "search",
      "bogus",
      7,
      null,
    ])
      send(p);
    expect(ran).toEqual(ACTIONS);
    send("refresh");
    await waitFor(() => expect(engine.callsOf("refresh")).toEqual([{ accountId: null, folder: "archive" }]));
    send("settings");
    send("shortcuts");
    expect(appStore.get()).toMatchObject({ settingsOpen: true, shortcutsOpen: true });
    const tabs: [string, string][] = [
      ["tab_contacts", "contacts"],
      ["tab_calendar", "calendar"],
      ["tab_recurring", "recurring"],
      ["tab_files", "files"],
      ["pollenroom", "agents"],
      ["tab_mail", "mail"],
    ];
    for (const [payload, tab] of tabs) {
      send(payload);
      expect(appStore.get().tab).toBe(tab);
    }
    off();
  });
});

describe("keys and focus on the desk", () => {
  const key = (key: string, init: KeyboardEventInit = {}) =>
    act(() => void fireEvent.keyDown(window, { key, ...init }));

  it('"?" opens the shortcuts dialog; Escape closes it and gives focus back', async () => {
    await openDesk();
    const mailTab = screen.getByRole("tab", { name: "Mail" });
    mailTab.focus();
    key("?", { shiftKey: true });
    const dialog = await screen.findByRole("dialog", { name: "Keyboard shortcuts" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(
      within(dialog)
        .getAllByRole("heading", { level: 3 })
        .map((h) => h.textContent),
    ).toEqual(["Move around", "Act on a message", "Write", "Go to a folder"]);
    expect(within(dialog).getByText("Show these shortcuts")).toBeTruthy();
    // A letter pressed inside the dialog is the dialog's, not the desk's.
    fireEvent.keyDown(document.activeElement!, { key: "g" });
    fireEvent.keyDown(document.activeElement!, { key: "t" });
    expect(appStore.get().folder).toBe("inbox");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(appStore.get().shortcutsOpen).toBe(false));
    await waitFor(() => expect(document.activeElement).toBe(mailTab));
  });

  it("Ctrl+2 then Ctrl+1 keeps the folder; g then t goes to the trash", async () => {
    await openDesk();
    fireEvent.click(within(screen.getByRole("group", { name: "Folders" })).getByRole("button", { name: "Sent" }));
    key("2", { ctrlKey: true });
    expect(appStore.get().tab).toBe("contacts");
    key("e");
    key("1", { ctrlKey: true });
    expect(appStore.get()).toMatchObject({ tab: "mail", folder: "sent" });
    expect(
      within(screen.getByRole("group", { name: "Folders" }))
        .getByRole("button", { name: "Sent" })
        .getAttribute("aria-current"),
    ).toBe("true");
    key("g");
    key("t");
    expect(appStore.get().folder).toBe("trash");
  });

  it("the g prefix lasts 1500 ms; a second g ends it", async () => {
    await openDesk();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    key("g");
    vi.advanceTimersByTime(1501);
    key("a");
    expect(appStore.get().folder).toBe("inbox");
    key("g");
    key("g");
    key("s");
    expect(appStore.get().folder).toBe("inbox");
    key("g");
    vi.advanceTimersByTime(1400);
    key("s");
    expect(appStore.get().folder).toBe("starred");
  });

  it("row keys go to the mounted list's actions; a key typed in a field stays there", async () => {
    await openDesk();
    const ran: string[] = [];
    const off = registerDeskActions({
      nextRow: () => ran.push("next"),
      prevRow: () => ran.push("prev"),
      archive: () => ran.push("archive"),
      toggleChecked: () => ran.push("x"),
    });
    key("j");
    key("ArrowDown");
    key("k");
    key("x");
    act(() => appStore.get().set({ selectedId: "m1", checked: ["m1"] }));
    key("u");
    expect(appStore.get().selectedId).toBeNull();
    key("Escape");
    expect(appStore.get().checked).toEqual([]);
    const input = document.createElement("input");
    document.body.append(input);
    input.focus();
    fireEvent.keyDown(input, { key: "e" });
    fireEvent.keyDown(input, { key: "Escape" });
    expect(document.activeElement).not.toBe(input);
    expect(ran).toEqual(["next", "next", "prev", "x"]);
    off();
  });

  it("Add address opens a dialog that traps focus and gives it back", async () => {
    await openDesk();
    const add = screen.getByRole("button", { name: "Add address" });
    add.focus();
    fireEvent.click(add);
    const dialog = await screen.findByRole("dialog", { name: "Add an address" });
    await waitFor(() => expect(document.activeElement).toBe(within(dialog).getByLabelText("E-mail")));
    // One active account with a domain: the tabs show, sign-in first.
    expect(within(dialog).getByRole("tab", { name: "Sign in" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(appStore.get().addAccountOpen).toBe(false));
    await waitFor(() => expect(document.activeElement).toBe(add));
  });
});
