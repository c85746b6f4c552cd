import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { describe, expect, it, vi } from "vitest";
import {
  applyUpdateState,
  handleCoreEvent,
  handleMenu,
  INITIAL_SYNC_INDICATOR,
  MENU_ACTIONS,
  nextSyncIndicator,
  noticeFlash,
  subscribeAppEvents,
  subscribeUpdateState,
  type SyncIndicator,
} from "../src/engine/events";
import type { EngineEvent, EngineEventOf, UpdateStatus } from "../src/engine/contract";
import { createQueryClient, queryKeys } from "../src/engine/query";
import { installFakeShell } from "./fakeShell";

/** A cache holding one query under each prefix the events can touch, plus one they never touch. */
function seeded(): QueryClient {
  const qc = createQueryClient();
  for (const key of [
    ["list", "inbox", null, "all", null],
    ["search", "local", "x", null],
    ["accounts"],
    ["message", "m1"],
    ["contactsAccount", "a"],
    ["fromOptions"],
    ["outbox"],
    ["settings"],
  ]) {
    qc.setQueryData(key, 1);
  }
  return qc;
}

const stale = (qc: QueryClient) =>
  qc
    .getQueryCache()
    .getAll()
    .filter((q) => q.state.isInvalidated)
    .map((q) => q.queryKey[0])
    .sort();

describe("core-event invalidations", () => {
  it.each<[string, string[]]>([
    ["messagesChanged", ["accounts", "list", "message", "search"]],
    ["accountsChanged", ["accounts", "contactsAccount", "fromOptions"]],
    ["outboxChanged", ["list", "outbox"]],
    ["syncStatus", []],
    ["notice", []],
    ["draftReplaced", []],
    ["newMail", []],
    ["sent", []],
    ["somethingNew", []],
  ])("%s makes stale exactly %j", (type, prefixes) => {
    const qc = seeded();
    handleCoreEvent(qc, { type, ok: true, at: 1, offline: false, code: "x", message: "m" } as unknown as EngineEvent);
    expect(stale(qc)).toEqual(prefixes);
  });

  it("invalidation refetches a query a screen is showing", async () => {
    const qc = createQueryClient();
    const fetcher = vi.fn(async () => "fresh");
    const observer = new QueryObserver(qc, { queryKey: queryKeys.outbox(), queryFn: fetcher });
    const unsubscribe = observer.subscribe(() => {});
    await vi.waitFor(() => expect(observer.getCurrentResult().status).toBe("success"));
    handleCoreEvent(qc, { type: "outboxChanged", item: null });
    await vi.waitFor(() => expect(fetcher).toHaveBeenCalledTimes(2));
    unsubscribe();
  });

  // The cache reuses a first fetch under way instead of asking again: its answer, made before the
  // change, would stay, and the screen keep showing an empty list until the next change.
  it("drops a first answer on its way when the change comes, and asks again", async () => {
    const qc = createQueryClient();
    let first: (rows: string) => void = () => {};
    const fetcher = vi.fn((): Promise<string> =>
      fetcher.mock.calls.length === 1 ? new Promise((r) => (first = r)) : Promise.resolve("stored"),
    );
    const observer = new QueryObserver(qc, { queryKey: queryKeys.list("inbox", null, "all", null), queryFn: fetcher });
    const unsubscribe = observer.subscribe(() => {});
    await vi.waitFor(() => expect(fetcher).toHaveBeenCalledTimes(1));
    handleCoreEvent(qc, { type: "messagesChanged", accountId: "a" });
    first("empty");
    await vi.waitFor(() => expect(observer.getCurrentResult().data).toBe("stored"));
    await new Promise((r) => setTimeout(r, 20));
    expect(observer.getCurrentResult().data).toBe("stored");
    expect(fetcher).toHaveBeenCalledTimes(2);
    unsubscribe();
  });
});

describe("syncStatus and notice", () => {
  it.each<[SyncIndicator, Record<string, unknown>, SyncIndicator]>([
    [INITIAL_SYNC_INDICATOR, { ok: true, at: 1000, offline: false }, { at: 1000, offline: false }],
    [
      { at: 1000, offline: false },
      { ok: false, at: 2000, offline: true },
      { at: 1000, offline: true },
    ],
    [
      { at: 1000, offline: true },
      { ok: true, at: 3000, offline: false },
      { at: 3000, offline: false },
    ],
    [INITIAL_SYNC_INDICATOR, { ok: false, at: 5, offline: false }, { at: null, offline: false }],
  ])("from %j, %j gives %j", (prev, event, next) => {
    const sync = { type: "syncStatus", accountId: "a1", ...event } as EngineEventOf<"syncStatus">;
    expect(nextSyncIndicator(prev, sync)).toEqual(next);
    let state = prev;
    handleCoreEvent(createQueryClient(), sync, { onSyncStatus: (f) => (state = f(state)) });
    expect(state).toEqual(next);
  });

  it.each([
    ["draft_conflict", "Draft changed elsewhere.", "Draft changed elsewhere."],
    ["send_failed", "Could not send.", "!Could not send."],
    ["drafts", "Odd.", "!Odd."],
  ])("notice %s flashes %j", (code, message, flash) => {
    expect(noticeFlash({ type: "notice", code, message })).toBe(flash);
    const onFlash = vi.fn();
    handleCoreEvent(createQueryClient(), { type: "notice", code, message }, { onFlash });
    expect(onFlash).toHaveBeenCalledWith(flash);
  });
});

describe("update-state", () => {
  it("replaces an update_status answer that is still on its way", async () => {
    const qc = createQueryClient();
    let answer: (v: unknown) => void = () => {};
    const fetching = qc
      .fetchQuery({ queryKey: queryKeys.update(), queryFn: () => new Promise((r) => (answer = r)) })
      .catch(() => "cancelled");
    await applyUpdateState(qc, { state: { state: "ready" } } as UpdateStatus);
    answer({ state: { state: "idle" } });
    await fetching;
    expect(qc.getQueryData(queryKeys.update())).toEqual({ state: { state: "ready" } });
  });

  it("follows pushed states through the shell", async () => {
    const { emit } = installFakeShell();
    const qc = createQueryClient();
    const off = await subscribeUpdateState(qc);
    emit("update-state", { state: { state: "downloading" } });
    await vi.waitFor(() => expect(qc.getQueryData(["update"])).toEqual({ state: { state: "downloading" } }));
    off();
  });
});

describe("menu", () => {
  it.each(Object.entries(MENU_ACTIONS))("%s runs %s", (payload, action) => {
    const actions = Object.fromEntries(Object.values(MENU_ACTIONS).map((a) => [a, vi.fn()]));
    handleMenu(payload, actions);
    expect(
      Object.entries(actions)
        .filter(([, f]) => f.mock.calls.length)
        .map(([a]) => a),
    ).toEqual([action]);
  });

  it.each([["toString"], ["unknown"], [42], [null]])("ignores %j", (payload) => {
    const newMessage = vi.fn();
    expect(() => handleMenu(payload, { newMessage })).not.toThrow();
    expect(newMessage).not.toHaveBeenCalled();
  });
});

describe("the root screen's subscriptions", () => {
  it("wire core-event, open-url and notification-open, and end together", async () => {
    const { emit, listeners } = installFakeShell();
    const qc = seeded();
    const hooks = { onMailto: vi.fn(), onNotificationOpen: vi.fn(), onFlash: vi.fn() };
    const off = await subscribeAppEvents(qc, hooks);
    emit("core-event", { type: "accountsChanged" });
    emit("core-event", { type: "notice", code: "draft_saved", message: "Saved." });
    emit("core-event", "garbage");
    emit("open-url", "mailto:a@x.io?subject=Hi");
    emit("open-url", "kestrelwing-mail://open");
    emit("open-url", "https://example.com");
    emit("notification-open", { messageId: "m9" });
    emit("notification-open", null);
    expect(stale(qc)).toEqual(["accounts", "contactsAccount", "fromOptions"]);
    expect(hooks.onFlash).toHaveBeenCalledWith("Saved.");
    expect(hooks.onMailto.mock.calls).toEqual([["mailto:a@x.io?subject=Hi"]]);
    expect(hooks.onNotificationOpen.mock.calls.map((c) => c[0].selectedId)).toEqual(["m9", null]);
    expect(hooks.onNotificationOpen.mock.calls[0][0]).toEqual({
      tab: "mail",
      folder: "inbox",
      accountId: null,
      filter: "all",
      label: null,
      sandboxId: null,
      query: "",
      selectedId: "m9",
      mode: "read",
      draftId: null,
      flash: null,
      checked: [],
      settingsOpen: false,
      addAccountOpen: false,
      shortcutsOpen: false,
    });
    off();
    expect([...listeners.values()].every((s) => s.size === 0)).toBe(true);
  });

  it("are made all or none: when one subscription fails, those already made are ended", async () => {
    const { shell, listeners } = installFakeShell();
    const listen = shell.listen;
    shell.listen = (event, handler) => {
      if (event === "notification-open") throw new Error("not now");
      return listen(event, handler);
    };
    await expect(subscribeAppEvents(seeded())).rejects.toMatchObject({ code: "listen_failed" });
    expect([...listeners.keys()].sort()).toEqual(["core-event", "open-url"]);
    expect([...listeners.values()].every((s) => s.size === 0)).toBe(true);
  });
});

describe("query cache defaults", () => {
  it("never retries and never refetches on focus; data is stale at once", () => {
    const d = createQueryClient().getDefaultOptions().queries!;
    expect([d.retry, d.refetchOnWindowFocus, d.staleTime]).toEqual([false, false, 0]);
  });
});
