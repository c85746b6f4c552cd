import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { base64ToBytes } from "../src/engine/base64";
import type { WorkspaceAnswer, WorkspaceRequest } from "../src/engine/contract";
import {
  checkSession,
  retryAfterMs,
  setSessionSink,
  workspaceApi,
  WorkspaceApiError,
  WORKSPACE_API_BASE,
} from "../src/workspace/client";
import {
  engineFailureResponse,
  installWorkspaceFetchBridge,
  routeWorkspaceFetch,
  uninstallWorkspaceFetchBridgeForTests,
  WORKSPACE_CHANGED,
} from "../src/workspace/fetchBridge";
import { envelope } from "./fakeEngine";
import { replyAnswer } from "./fakeWorkspace";

const BASE = WORKSPACE_API_BASE;
const realFetch = globalThis.fetch;

/** An engine call that records its requests and answers from a queue (or a function). */
function engine(answers: (WorkspaceAnswer | ((r: WorkspaceRequest) => Promise<WorkspaceAnswer>))[] = []) {
  const requests: WorkspaceRequest[] = [];
  const call = vi.fn(async (_account: string | null, r: WorkspaceRequest) => {
    requests.push(r);
    const next = answers.length > 1 ? answers.shift()! : answers[0];
    if (next === undefined) return replyAnswer({ json: {} });
    return typeof next === "function" ? next(r) : next;
  });
  return { requests, call };
}

describe("the fetch hook", () => {
  afterEach(() => uninstallWorkspaceFetchBridgeForTests(realFetch));

  it("keeps a multipart boundary and sends every byte of a large body as one strict base64 text", async () => {
    const e = engine();
    const form = new FormData();
    form.append("file", new Blob(["a,b\n1,2\n"], { type: "text/csv" }), "people.csv");
    await routeWorkspaceFetch(`${BASE}/v1/contacts/import`, { method: "post", body: form }, "acc-1", e.call);
    const sent = e.requests[0];
    expect(sent.method).toBe("POST");
    expect(sent.path).toBe("/contacts/import");
    const boundary = /boundary=(.+)$/.exec(sent.contentType ?? "")?.[1];
    expect(boundary).toBeTruthy();
    expect(new TextDecoder().decode(base64ToBytes(sent.body!))).toContain(`--${boundary}`);

    const bytes = new Uint8Array(100000).map((_, i) => i % 256);
    await routeWorkspaceFetch(
      `${BASE}/v1/contacts`,
      { method: "PUT", body: bytes, headers: { "Content-Type": "application/octet-stream" } },
      null,
      e.call,
    );
    const big = e.requests[1].body!;
    expect(big).toMatch(/^[A-Za-z0-9+/]*={0,2}$/);
    expect(base64ToBytes(big)).toEqual(bytes);
  });

  it("sends a POST with an empty body as null, and Accept and Idempotency-Key as given", async () => {
    const e = engine();
    await routeWorkspaceFetch(
      `${BASE}/v1/sandboxes/s1/read-all`,
      { method: "POST", headers: { Accept: "application/json", "Idempotency-Key": "k1" } },
      null,
      e.call,
    );
    expect(e.requests[0]).toEqual({
      method: "POST",
      path: "/sandboxes/s1/read-all",
      contentType: null,
      accept: "application/json",
      idempotencyKey: "k1",
      body: null,
    });
  });

  it("rejects an abort before or during the call with AbortError and drops the late answer", async () => {
    const before = new AbortController();
    before.abort();
    const e = engine();
    await expect(
      routeWorkspaceFetch(`${BASE}/v1/contacts`, { signal: before.signal }, null, e.call),
    ).rejects.toMatchObject({ name: "AbortError", message: "The operation was aborted." });
    expect(e.call).not.toHaveBeenCalled();

    let finish: (a: WorkspaceAnswer) => void = () => {};
    const slow = engine([() => new Promise<WorkspaceAnswer>((r) => (finish = r))]);
    const during = new AbortController();
    const changed = vi.fn();
    window.addEventListener(WORKSPACE_CHANGED, changed);
    const pending = routeWorkspaceFetch(
      `${BASE}/v1/contacts`,
      { method: "POST", body: "{}", signal: during.signal },
      null,
      slow.call,
    );
    await vi.waitFor(() => expect(slow.call).toHaveBeenCalled());
    during.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    finish(replyAnswer({ json: { ok: true } }));
    await new Promise((r) => setTimeout(r, 0));
    expect(changed).not.toHaveBeenCalled();
    window.removeEventListener(WORKSPACE_CHANGED, changed);
  });

  it("turns engine failures into HTTP answers by kind", async () => {
    const cases: [unknown, number, string, string][] = [
      [envelope("expired", "Sign in again.", "Auth"), 401, "expired", "Sign in again."],
      [envelope("offline", "No network.", "Network"), 503, "offline", "No network."],
      [envelope("slow_down", "Too many.", "RateLimited"), 429, "slow_down", "Too many."],
      [envelope("bad_argument", "body: not base64", "Validation"), 403, "bad_argument", "body: not base64"],
      [
        envelope("workspace_route_not_allowed", "Kestrelwing Mail can't do that here. Open the dashboard to do it."),
        403,
        "workspace_route_not_allowed",
        "Kestrelwing Mail can't do that here. Open the dashboard to do it.",
      ],
      ["boom", 500, "desktop_error", "boom"],
    ];
    for (const [failure, status, code, message] of cases) {
      const r = engineFailureResponse(failure);
      expect(r.status).toBe(status);
      expect(r.headers.get("Content-Type")).toBe("application/json");
      expect(r.headers.get("Retry-After")).toBeNull();
      expect(await r.json()).toEqual({ message, error: { code, message } });
    }
  });

  it("sends the change event after a changing request below 400 only, and gives 204 and HEAD empty bodies", async () => {
    const changed = vi.fn();
    window.addEventListener(WORKSPACE_CHANGED, changed);
    const run = async (method: string, answer: WorkspaceAnswer) =>
      routeWorkspaceFetch(`${BASE}/v1/sandboxes/s1`, { method }, null, engine([answer]).call);
    const gone = await run("DELETE", { ...replyAnswer({ text: "ignored" }), status: 204 });
    expect(gone.status).toBe(204);
    expect(await gone.text()).toBe("");
    expect(changed).toHaveBeenCalledTimes(1);
    await run("GET", replyAnswer({ json: [] }));
    await run("POST", replyAnswer({ status: 400, json: { message: "bad" } }));
    expect(changed).toHaveBeenCalledTimes(1);
    const head = await run("HEAD", replyAnswer({ text: "body" }));
    expect(await head.text()).toBe("");
    window.removeEventListener(WORKSPACE_CHANGED, changed);
  });

  it("passes other origins untouched, and a second install does nothing", async () => {
    const outside = vi.fn(async () => new Response("outside"));
    globalThis.fetch = outside as unknown as typeof fetch;
    const e = engine([replyAnswer({ json: { user: { role: "Owner" } } })]);
    expect(installWorkspaceFetchBridge(() => "acc-9", e.call)).toBe(true);
    expect(installWorkspaceFetchBridge(() => "other", engine().call)).toBe(false);
    expect(await (await fetch("http://127.0.0.1:8765/v1/assist")).text()).toBe("outside");
    expect(await (await fetch(`${BASE}/v2/x`)).text()).toBe("outside");
    expect(await (await fetch(new Request(`${BASE}/v1/auth/me`))).json()).toEqual({ user: { role: "Owner" } });
    expect(e.call).toHaveBeenCalledWith(
      "acc-9",
      expect.objectContaining({ method: "GET", path: "/auth/me", body: null }),
    );
    expect(outside).toHaveBeenCalledTimes(2);
  });
});

describe("the workspace client", () => {
  let e: ReturnType<typeof engine>;
  const install = (answers: Parameters<typeof engine>[0]) => {
    e = engine(answers);
    uninstallWorkspaceFetchBridgeForTests(realFetch);
    installWorkspaceFetchBridge(() => null, e.call);
  };
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] }));
  afterEach(() => {
    vi.useRealTimers();
    uninstallWorkspaceFetchBridgeForTests(realFetch);
    setSessionSink(() => {});
    document.cookie = "kw_token=; path=/; max-age=0";
  });

  const tooMany = (retryAfter?: string) => replyAnswer({ status: 429, json: { message: "slow down" }, retryAfter });

  /** Runs the request with its waits elapsed. */
  const settled = async <T>(p: Promise<T>) => {
    p.catch(() => {});
    await vi.runAllTimersAsync();
    return p;
  };

  it("retries a GET and an idempotent POST at most twice, and never a plain POST", async () => {
    install([tooMany("0")]);
    await expect(settled(workspaceApi("/contacts"))).rejects.toMatchObject({ status: 429, message: "slow down" });
    expect(e.requests).toHaveLength(3);
    install([tooMany("0")]);
    await expect(
      settled(workspaceApi("/contacts", { method: "POST", json: {}, headers: { "Idempotency-Key": "k" } })),
    ).rejects.toBeInstanceOf(WorkspaceApiError);
    expect(e.requests).toHaveLength(3);
    install([tooMany("0")]);
    await expect(settled(workspaceApi("/contacts", { method: "POST", json: { a: 1 } }))).rejects.toMatchObject({
      status: 429,
    });
    expect(e.requests).toHaveLength(1);
    expect(e.requests[0].contentType).toBe("application/json");
  });

  it("waits what Retry-After asks, gives up over 5000 ms, and backs off 300 to 600 ms without it", async () => {
    vi.setSystemTime(new Date("2026-03-01T10:00:00Z"));
    expect(retryAfterMs("3")).toBe(3000);
    expect(retryAfterMs("Sun, 01 Mar 2026 10:00:02 GMT")).toBe(2000);
    expect(retryAfterMs("Sun, 01 Mar 2026 09:00:00 GMT")).toBe(0);
    expect(retryAfterMs("soon")).toBeNull();

    install([tooMany("10")]);
    await expect(workspaceApi("/contacts")).rejects.toMatchObject({ status: 429 });
    expect(e.requests).toHaveLength(1);

    install([tooMany("3"), replyAnswer({ json: { ok: 1 } })]);
    const waited = workspaceApi("/contacts");
    await vi.advanceTimersByTimeAsync(2999);
    expect(e.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(waited).resolves.toEqual({ ok: 1 });

    vi.spyOn(Math, "random").mockReturnValue(0.999);
    install([tooMany(), replyAnswer({ json: [] })]);
    const backoff = workspaceApi("/contacts");
    await vi.advanceTimersByTimeAsync(299);
    expect(e.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(300);
    await expect(backoff).resolves.toEqual([]);
    vi.restoreAllMocks();
  });

  it("reads the failure's message and resolves 204 with nothing", async () => {
    const cases: [WorkspaceAnswer, string][] = [
      [
        replyAnswer({ status: 400, json: { message: ["name is required", "color is bad"] } }),
        "name is required, color is bad",
      ],
      [replyAnswer({ status: 403, json: { error: { code: "forbidden", message: "Not for you." } } }), "Not for you."],
      [replyAnswer({ status: 502, text: "<html>bad gateway</html>" }), "Request failed (502)"],
    ];
    for (const [answer, message] of cases) {
      install([answer]);
      await expect(workspaceApi("/contacts")).rejects.toMatchObject({
        name: "ApiError",
        status: answer.status,
        message,
      });
    }
    install([{ ...replyAnswer({}), status: 204 }]);
    await expect(workspaceApi("/contacts/c1", { method: "DELETE" })).resolves.toBeUndefined();
  });

  it("the session check clears the cookie and names both reasons; other 401s leave it", async () => {
    const ended: string[] = [];
    setSessionSink((r) => ended.push(r));
    const revoked = (message: string) => ({ message, error: { code: "session_revoked", message } });
    document.cookie = "kw_token=t1; path=/";
    expect(checkSession(401, revoked("Your session needs to be renewed. Please sign in again."))).toBe("session_renew");
    expect(document.cookie).not.toContain("kw_token=t1");
    expect(checkSession(401, revoked("Signed out elsewhere."))).toBe("session_revoked");
    expect(checkSession(401, { error: { code: "expired" } })).toBeNull();
    expect(checkSession(403, revoked("x"))).toBeNull();
    expect(ended).toEqual(["session_renew", "session_revoked"]);
    install([replyAnswer({ status: 401, json: revoked("Gone.") })]);
    await expect(workspaceApi("/auth/me")).rejects.toMatchObject({ status: 401, message: "Gone." });
    expect(ended).toEqual(["session_renew", "session_revoked", "session_revoked"]);
  });
});
