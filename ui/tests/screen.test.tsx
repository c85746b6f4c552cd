// The shared screen layer: event hooks, the action helper and the query-option factories.
import { QueryClientProvider, useQuery } from "@tanstack/react-query";
import { act, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { FlashContext, runEngineAction, useEngineAction, type ActionEnv } from "../src/engine/actions";
import { clientError } from "../src/engine/errors";
import { CORE_EVENT_INVALIDATIONS, handleCoreEvent } from "../src/engine/events";
import { useEngineEvent, useShellEvent } from "../src/engine/hooks";
import { engineQueries } from "../src/engine/queries";
import { createQueryClient } from "../src/engine/query";
import { installFakeShell } from "./fakeShell";

function Listener({ onMenu }: { onMenu: (p: unknown) => void }) {
  useShellEvent("menu", onMenu);
  return null;
}

describe("useShellEvent", () => {
  it("hears events while mounted, with the newest handler, and unsubscribes on unmount", async () => {
    const { emit, listeners } = installFakeShell();
    const first = vi.fn();
    const second = vi.fn();
    const view = render(<Listener onMenu={first} />);
    await vi.waitFor(() => expect(listeners.get("menu")?.size).toBe(1));
    emit("menu", "refresh");
    view.rerender(<Listener onMenu={second} />);
    emit("menu", "settings");
    view.unmount();
    await vi.waitFor(() => expect(listeners.get("menu")?.size).toBe(0));
    emit("menu", "star");
    expect(first.mock.calls).toEqual([["refresh"]]);
    expect(second.mock.calls).toEqual([["settings"]]);
  });

  it("a screen gone before its subscription resolved still ends it and hears nothing", async () => {
    const { emit, listeners } = installFakeShell();
    const got = vi.fn();
    render(<Listener onMenu={got} />).unmount();
    await Promise.resolve();
    await Promise.resolve();
    emit("menu", "refresh");
    expect(got).not.toHaveBeenCalled();
    expect(listeners.get("menu")?.size ?? 0).toBe(0);
  });
});

describe("useEngineEvent", () => {
  function Drafts({ onEvent }: { onEvent: (draftId: string) => void }) {
    useEngineEvent("draftReplaced", (e) => onEvent(e.draftId));
    return null;
  }

  it("hands over only the engine events of its types", async () => {
    const { emit, listeners } = installFakeShell();
    const got = vi.fn();
    render(<Drafts onEvent={got} />);
    await vi.waitFor(() => expect(listeners.get("core-event")?.size).toBe(1));
    emit("core-event", { type: "messagesChanged", accountId: null });
    emit("core-event", { type: "draftReplaced", draftId: "d7" });
    emit("core-event", "garbage");
    emit("core-event", null);
    expect(got.mock.calls).toEqual([["d7"]]);
  });
});

describe("the action helper", () => {
  function env(): ActionEnv & { flashes: string[] } {
    const flashes: string[] = [];
    return { queryClient: createQueryClient(), flash: (t) => flashes.push(t), flashes };
  }
  const envelope = (code: string, message: string) => ({
    kind: "Refused",
    code,
    message,
    fields: [],
    detail: null,
    retryAfterMs: null,
  });

  it("gives the result and applies what the action changes in the cache", async () => {
    installFakeShell((_, args) =>
      args.method === "createAlias" ? { accountId: "a1", aliases: [{ id: "al1" }] } : null,
    );
    const e = env();
    for (const key of [["settings"], ["fromOptions"], ["accounts"]]) e.queryClient.setQueryData(key, 1);
    expect(await runEngineAction(e, "setSetting", ["theme", "dark"])).toEqual({ ok: true, value: null });
    const alias = await runEngineAction(e, "createAlias", ["a1", "sales"]);
    expect(alias.ok && alias.value.accountId).toBe("a1");
    const stale = (key: string) => e.queryClient.getQueryState([key])?.isInvalidated;
    expect([stale("settings"), stale("fromOptions"), stale("accounts")]).toEqual([true, true, false]);
    expect(e.queryClient.getQueryData(["aliases", "a1"])).toEqual({ accountId: "a1", aliases: [{ id: "al1" }] });
    expect(e.flashes).toEqual([]);
  });

  it("shows a failure as an error flash of its message and leaves the cache alone", async () => {
    installFakeShell(() => {
      throw envelope("storage", "The mail database on this device could not be read (disk I/O error).");
    });
    const e = env();
    e.queryClient.setQueryData(["settings"], 1);
    const result = await runEngineAction(e, "setSetting", ["theme", "dark"]);
    expect(result.ok).toBe(false);
    expect(e.flashes).toEqual(["!The mail database on this device could not be read (disk I/O error)."]);
    expect(e.queryClient.getQueryState(["settings"])?.isInvalidated).toBe(false);
  });

  it("stays silent for the failures a screen handles itself, and says a missing bridge once per page", async () => {
    installFakeShell(() => {
      throw envelope("google_cancelled", "Cancelled.");
    });
    const e = env();
    await runEngineAction(e, "googleFinish", [false], {
      silent: (err) => (err as { code: string }).code.endsWith("_cancelled"),
    });
    expect(e.flashes).toEqual([]);
    installFakeShell(() => {
      throw clientError("bridge_missing");
    });
    await runEngineAction(e, "settings", []);
    await runEngineAction(e, "accounts", []);
    expect(e.flashes).toEqual([`!${clientError("bridge_missing").message}`]);
  });

  it("reaches screens through the flash context", async () => {
    installFakeShell(() => {
      throw envelope("alias_empty", "Type the part before the @.");
    });
    function AddAlias() {
      const [flash, setFlash] = useState("");
      return (
        <FlashContext value={setFlash}>
          <Adder />
          <output>{flash}</output>
        </FlashContext>
      );
    }
    function Adder() {
      const create = useEngineAction("createAlias");
      return <button onClick={() => void create("a1", "")}>Add</button>;
    }
    const qc = createQueryClient();
    render(
      <QueryClientProvider client={qc}>
        <AddAlias />
      </QueryClientProvider>,
    );
    await act(async () => screen.getByRole("button", { name: "Add" }).click());
    expect(screen.getByRole("status").textContent).toBe("!Type the part before the @.");
  });
});

describe("query-option factories", () => {
  it("fetch through the engine under the keys the engine events invalidate", async () => {
    const { calls } = installFakeShell((_, args) => (args.method === "list" ? { rows: [], total: 0 } : []));
    const qc = createQueryClient();
    function List() {
      const q = useQuery(
        engineQueries.list({ folder: "inbox", accountId: null, filter: "all", label: null, limit: 500 }),
      );
      return <span>{q.isSuccess ? "loaded" : "…"}</span>;
    }
    render(
      <QueryClientProvider client={qc}>
        <List />
      </QueryClientProvider>,
    );
    await screen.findByText("loaded");
    expect(calls[0].args).toEqual({
      method: "list",
      args: { query: { folder: "inbox", accountId: null, filter: "all", label: null, limit: 500 } },
    });
    handleCoreEvent(qc, { type: "messagesChanged", accountId: null });
    await vi.waitFor(() => expect(calls).toHaveLength(2));
  });

  it("every prefix an engine event invalidates is the key of some read", () => {
    const keys = new Set(
      Object.values(engineQueries).map(
        (make) => (make as (...a: unknown[]) => { queryKey: readonly unknown[] })("x", "y", "z").queryKey[0],
      ),
    );
    for (const prefixes of Object.values(CORE_EVENT_INVALIDATIONS))
      for (const p of prefixes!) expect(keys).toContain(p);
  });
});
