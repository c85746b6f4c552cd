// The page's start against the fake engine: a signed-in start asks for the first list before the
// desk's code is there and not again when the desk shows it; the marks the start-up benchmark
// reads are set once what they name is on the screen; the slides load their later pictures only
// once the first is there. The desk is left to load lazily here, as it does in the window.
import { QueryClientProvider } from "@tanstack/react-query";
import { configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { AppRoot } from "../src/app/AppRoot";
import { FIRST_ROWS_MARK, FIRST_SCREEN_MARK } from "../src/app/paintMarks";
import { appStore } from "../src/app/store";
import type { MessageListPage } from "../src/engine/contract";
import { createQueryClient } from "../src/engine/query";
import { account, installFakeEngine, summary } from "./fakeEngine";

// The desk's chunk is transformed on its first load, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 30000 });

const page = (ids: string[]): MessageListPage => ({
  rows: ids.map((id) => summary({ id, accountId: "a-ana", accountAddress: "ana@example.com", to: "ana@example.com" })),
  total: ids.length,
  unread: 0,
  hasMore: false,
  counts: [],
  labels: [],
});

function renderApp() {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <AppRoot />
    </QueryClientProvider>,
  );
}

const marked = (name: string) => performance.getEntriesByName(name, "mark").length > 0;

beforeEach(() => appStore.reset());

describe("a signed-in start", () => {
  it("asks for the list before the desk shows, once, and marks the rows after they are on the screen", async () => {
    let answer: (p: MessageListPage) => void = () => {};
    const deskAtCall: boolean[] = [];
    const engine = installFakeEngine({
      accounts: [account({ id: "a-ana", address: "ana@example.com" })],
      settings: { onboarded: "1" },
      outbox: [],
      list: () => {
        deskAtCall.push(document.querySelector('[role="tablist"]') !== null);
        return new Promise<MessageListPage>((resolve) => (answer = resolve));
      },
    });
    renderApp();
    await screen.findByRole("tablist", { name: "Tabs" });
    expect(deskAtCall).toEqual([false]);
    // The list is still on its way: nothing to mark yet.
    await new Promise((r) => setTimeout(r, 50));
    expect(marked(FIRST_ROWS_MARK)).toBe(false);

    answer(page(["m1", "m2"]));
    await waitFor(() => expect(marked(FIRST_ROWS_MARK)).toBe(true));
    expect(document.querySelectorAll("[data-row-id]").length).toBe(2);
    expect(engine.callsOf("list")).toEqual([
      { query: { folder: "inbox", accountId: null, filter: "all", label: null, limit: 500 } },
    ]);
  });

  it("paints a screenful of rows first and the rest of the page right after", async () => {
    const ids = Array.from({ length: 120 }, (_, i) => `m${i}`);
    installFakeEngine({
      accounts: [account({ id: "a-ana", address: "ana@example.com" })],
      settings: { onboarded: "1" },
      outbox: [],
      list: page(ids),
    });
    // The rows of the first commit that shows any (the first-rows mark is set once per page, and
    // an earlier case set it): an observer reads them before any later task runs.
    let firstDrawn = 0;
    const observer = new MutationObserver(() => {
      if (firstDrawn === 0) firstDrawn = document.querySelectorAll("[data-row-id]").length;
    });
    observer.observe(document.body, { childList: true, subtree: true });
    try {
      renderApp();
      await waitFor(() => expect(firstDrawn).toBeGreaterThan(0));
    } finally {
      observer.disconnect();
    }
    // Enough to fill the window with the shortest rows, and no whole page.
    expect(firstDrawn * 40).toBeGreaterThanOrEqual(window.innerHeight);
    expect(firstDrawn).toBeLessThan(ids.length);
    await waitFor(() => expect(document.querySelectorAll("[data-row-id]").length).toBe(ids.length));
    const shown = [...document.querySelectorAll("[data-row-id]")].map((e) => e.getAttribute("data-row-id"));
    expect(shown).toEqual(ids);
  });

  it("takes an answer that came before the desk as it is, and later views ask as usual", async () => {
    // The desk waits for the settings too: holding them back lets the list's answer come first.
    let settingsCame: () => void = () => {};
    const engine = installFakeEngine({
      accounts: [account({ id: "a-ana", address: "ana@example.com" })],
      settings: () => new Promise((resolve) => (settingsCame = () => resolve({ onboarded: "1" }))),
      outbox: [],
      list: page(["m1"]),
    });
    renderApp();
    await waitFor(() => expect(engine.callsOf("list").length).toBe(1));
    await new Promise((r) => setTimeout(r, 50));
    settingsCame();
    await waitFor(() => expect(document.querySelectorAll("[data-row-id]").length).toBe(1));
    await new Promise((r) => setTimeout(r, 50));
    expect(engine.callsOf("list").length).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: /^Sent/ }));
    await waitFor(() =>
      expect(engine.callsOf("list").map((c) => (c as { query: { folder: string } }).query.folder)).toEqual([
        "inbox",
        "sent",
      ]),
    );
  });
});

describe("a first sync that ends while the desk loads", () => {
  // The start's list is answered empty (the inbox is not stored yet); the sync's messagesChanged
  // comes while that answer is on its way, or after it, in both cases before the desk shows. The
  // desk must show the stored rows, not keep the empty answer until the next sync.
  it.each([
    ["while the start's list call is on its way", true],
    ["after the start's empty answer", false],
  ])("shows the stored rows when the change comes %s", async (_when, inFlight) => {
    let settingsCame: () => void = () => {};
    let firstAnswer: (p: MessageListPage) => void = () => {};
    const engine = installFakeEngine({
      accounts: [account({ id: "a-ana", address: "ana@example.com" })],
      settings: () => new Promise((resolve) => (settingsCame = () => resolve({ onboarded: "1" }))),
      outbox: [],
      // The first call is answered by the test; the sync has stored the inbox for every later one.
      list: () =>
        engine.callsOf("list").length === 1
          ? new Promise<MessageListPage>((resolve) => (firstAnswer = resolve))
          : page(["m1", "m2"]),
    });
    renderApp();
    await waitFor(() => expect(engine.callsOf("list").length).toBe(1));
    if (!inFlight) {
      firstAnswer(page([]));
      await new Promise((r) => setTimeout(r, 50));
    }
    engine.core({ type: "messagesChanged", accountId: "a-ana" });
    if (inFlight) firstAnswer(page([]));
    await new Promise((r) => setTimeout(r, 50));
    settingsCame();
    await screen.findByRole("tablist", { name: "Tabs" });
    await waitFor(() => expect(document.querySelectorAll("[data-row-id]").length).toBe(2), { timeout: 5000 });
    await new Promise((r) => setTimeout(r, 50));
    expect(engine.callsOf("list").length).toBe(2);
  });
});

describe("a first launch", () => {
  it("loads the later slides' pictures once the first is there, and marks the screen then", async () => {
    installFakeEngine({ accounts: [], settings: {} });
    const { container } = renderApp();
    await screen.findByRole("button", { name: "Skip" });
    const pictures = () => [...container.querySelectorAll<HTMLImageElement>(".kw-onboarding-image")];
    expect(pictures().map((p) => p.getAttribute("src"))).toEqual(["/onboarding/welcome.webp", null, null, null]);
    await new Promise((r) => setTimeout(r, 50));
    expect(marked(FIRST_SCREEN_MARK)).toBe(false);

    fireEvent.load(pictures()[0]);
    await waitFor(() => expect(marked(FIRST_SCREEN_MARK)).toBe(true));
    expect(pictures().map((p) => p.getAttribute("src"))).toEqual([
      "/onboarding/welcome.webp",
      "/onboarding/anywhere.webp",
      "/onboarding/later.webp",
      "/onboarding/private.webp",
    ]);
  });
});
