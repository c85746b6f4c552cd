import { describe, expect, it, vi } from "vitest";
import { DevBridge, type DevBridgeEnv } from "../src/engine/devbridge";
import { callEngine, invokeCommand, listenEvent, partUrlBase } from "../src/engine/client";

function response(status: number, body: string | Uint8Array<ArrayBuffer>) {
  return new Response(body, { status });
}

class FakeEventSource {
  static made: FakeEventSource[] = [];
  onmessage: ((e: MessageEvent) => void) | null = null;
  constructor(readonly url: string) {
    FakeEventSource.made.push(this);
  }
  close() {}
  send(data: string) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

function bridge(fetchAnswer: (url: string, init?: RequestInit) => Response, storage: Record<string, string> = {}) {
  FakeEventSource.made = [];
  const target = new EventTarget();
  const env: DevBridgeEnv = {
    fetch: vi.fn(async (url: RequestInfo | URL, init?: RequestInit) =>
      fetchAnswer(String(url), init),
    ) as unknown as typeof fetch,
    EventSource: FakeEventSource as unknown as DevBridgeEnv["EventSource"],
    storage: { getItem: (k: string) => storage[k] ?? null },
    target: target as unknown as DevBridgeEnv["target"],
    confirm: vi.fn(() => true),
    open: vi.fn(),
  };
  return { dev: new DevBridge(env), env, target };
}

describe("DevBridge: mail", () => {
  it("POSTs {method, args} as JSON to /call and resolves with ok", async () => {
    const { dev, env } = bridge(() => response(200, JSON.stringify({ ok: { theme: "dark" } })));
    await expect(dev.invoke("mail", { method: "settings", args: {} })).resolves.toEqual({ theme: "dark" });
    expect(env.fetch).toHaveBeenCalledWith("http://127.0.0.1:1430/call", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ method: "settings", args: {} }),
    });
  });

  it.each<[string, number, string, unknown]>([
    [
      "an err key rejects with its value",
      200,
      JSON.stringify({ err: { code: "bad", message: "No." } }),
      { code: "bad", message: "No." },
    ],
    ["an err key wins on any status", 400, JSON.stringify({ err: "plain text" }), "plain text"],
    [
      "a status other than 200 rejects with the whole answer",
      502,
      JSON.stringify({ ok: 1, why: "proxy" }),
      { ok: 1, why: "proxy" },
    ],
  ])("%s", async (_, status, body, rejection) => {
    const { dev } = bridge(() => response(status, body));
    await expect(dev.invoke("mail", { method: "x", args: {} })).rejects.toEqual(rejection);
  });
});

describe("DevBridge: other commands", () => {
  it.each<[string, unknown]>([
    ["save_file", false],
    ["open_file", null],
    ["reveal_file", null],
    ["update_restart", null],
    ["set_keep_in_tray", null],
    ["pollenroom_status", null],
    ["api_origin", "http://localhost:4000/v1"],
    ["notification_status", { state: "unknown", banners: true, sound: true, error: null }],
    ["notification_test", { state: "unknown", banners: true, sound: true, error: null }],
  ])("%s answers %j without a request", async (cmd, answer) => {
    const { dev, env } = bridge(() => response(500, ""));
    await expect(dev.invoke(cmd, {})).resolves.toEqual(answer);
    expect(env.fetch).not.toHaveBeenCalled();
  });

  const DEFAULT = { support: { mode: "off", install: "dev" }, currentVersion: "0.1.0", state: { state: "idle" } };
  it.each<[string | undefined, unknown]>([
    [undefined, DEFAULT],
    ['{"state":{"state":"ready","version":"0.2.0"}}', { ...DEFAULT, state: { state: "ready", version: "0.2.0" } }],
    ['{"support":{"mode":"inApp"},"extra":1}', { ...DEFAULT, support: { mode: "inApp" }, extra: 1 }],
    ["{not json", DEFAULT],
    ["[1,2]", DEFAULT],
    ["null", DEFAULT],
  ])("update_status with kw-update %s", async (stored, answer) => {
    const { dev } = bridge(() => response(500, ""), stored === undefined ? {} : { "kw-update": stored });
    await expect(dev.invoke("update_status", {})).resolves.toEqual(answer);
    await expect(dev.invoke("update_check", {})).resolves.toEqual(answer);
  });

  it("file_bytes GETs each part encoded and resolves with the bytes", async () => {
    const { dev, env } = bridge(() => response(200, new Uint8Array([9, 8, 7])));
    const bytes = await dev.invoke("file_bytes", { accountId: "a/b", partId: "1 2", filename: "r&d?.pdf" });
    expect(bytes).toEqual(new Uint8Array([9, 8, 7]));
    expect(vi.mocked(env.fetch).mock.calls[0][0]).toBe("http://127.0.0.1:1430/file/a%2Fb/1%202?filename=r%26d%3F.pdf");
  });

  it.each<[number, string, unknown]>([
    [404, JSON.stringify({ code: "not_found", message: "Gone." }), { code: "not_found", message: "Gone." }],
    [500, "<html>oops</html>", { code: "network", message: "The file could not be read (500)." }],
  ])("file_bytes with status %d rejects with %j", async (status, body, rejection) => {
    const { dev } = bridge(() => response(status, body));
    await expect(dev.invoke("file_bytes", { accountId: "a", partId: "p", filename: "f" })).rejects.toEqual(rejection);
  });
});

describe("DevBridge: events", () => {
  it("shares one EventSource on /events among core-event listeners and parses each message", () => {
    const { dev } = bridge(() => response(500, ""));
    const a = vi.fn();
    const b = vi.fn();
    const offA = dev.listen("core-event", a);
    dev.listen("core-event", b);
    expect(FakeEventSource.made.map((s) => s.url)).toEqual(["http://127.0.0.1:1430/events"]);
    FakeEventSource.made[0].send('{"type":"messagesChanged"}');
    offA();
    FakeEventSource.made[0].send("not json");
    FakeEventSource.made[0].send('{"type":"outboxChanged"}');
    expect(a.mock.calls).toEqual([[{ type: "messagesChanged" }]]);
    expect(b.mock.calls).toEqual([[{ type: "messagesChanged" }], [{ type: "outboxChanged" }]]);
  });

  it("a listener that throws keeps the event from no other listener", () => {
    const { dev } = bridge(() => response(500, ""));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const heard = vi.fn();
    dev.listen("core-event", () => {
      throw new Error("one screen's bug");
    });
    dev.listen("core-event", heard);
    FakeEventSource.made[0].send('{"type":"accountsChanged"}');
    expect(heard).toHaveBeenCalledWith({ type: "accountsChanged" });
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it("hears other events as kw-host: window events, and focus from focus and blur", () => {
    const { dev, target } = bridge(() => response(500, ""));
    const menu = vi.fn();
    const focus = vi.fn();
    const off = dev.listen("menu", menu);
    dev.listen("focus-changed", focus);
    target.dispatchEvent(new CustomEvent("kw-host:menu", { detail: "refresh" }));
    off();
    target.dispatchEvent(new CustomEvent("kw-host:menu", { detail: "settings" }));
    target.dispatchEvent(new Event("blur"));
    target.dispatchEvent(new Event("focus"));
    expect(menu.mock.calls).toEqual([["refresh"]]);
    expect(focus.mock.calls).toEqual([[false], [true]]);
  });

  it("asks with confirm, opens URLs in a new tab without opener, serves parts from /part/", async () => {
    const { dev, env } = bridge(() => response(500, ""));
    await expect(dev.ask("Sure?")).resolves.toBe(true);
    await dev.openUrl("https://example.com/");
    expect(env.confirm).toHaveBeenCalledWith("Sure?");
    expect(env.open).toHaveBeenCalledWith("https://example.com/", "_blank", "noopener");
    expect(dev.partUrlBase()).toBe("http://127.0.0.1:1430/part/");
  });
});

describe("the client without a shell", () => {
  it("goes through DevBridge: mail to /call, other commands null, parts from the test server", async () => {
    const fetch = vi.fn(async () => response(200, JSON.stringify({ ok: { appVersion: "0.1.0" } })));
    vi.stubGlobal("fetch", fetch);
    try {
      await expect(callEngine("diagnostics")).resolves.toEqual({ appVersion: "0.1.0" });
      await expect(invokeCommand("open_attachment", { messageId: "m", partId: "p" })).resolves.toBeNull();
      expect(fetch).toHaveBeenCalledTimes(1);
      expect(partUrlBase("win")).toBe("http://127.0.0.1:1430/part/");
      const off = await listenEvent("update-state", () => {});
      expect(typeof off).toBe("function");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
