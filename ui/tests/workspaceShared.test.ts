import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { permissionGate, PERMISSION_LOADING } from "../src/workspace/permissions";
import { cleanUntrustedHtml } from "../src/workspace/purify";
import { RealtimeSocket, realtimeUrl, type RealtimeEnv } from "../src/workspace/realtime";
import {
  codecs,
  ContactsRouter,
  readParam,
  setRouterEnv,
  useContactsRouterState,
  writeParam,
} from "../src/workspace/router";

class FakeSocket {
  sent: unknown[] = [];
  closedWith: number | null = null;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: ((e: { code: number }) => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close(code = 1005) {
    this.closedWith = code;
  }
  // The service's side.
  open() {
    this.onopen?.();
  }
  message(m: unknown) {
    this.onmessage?.({ data: typeof m === "string" ? m : JSON.stringify(m) });
  }
  drop(code: number) {
    this.onclose?.({ code });
  }
}

describe("RealtimeSocket", () => {
  let sockets: FakeSocket[];
  let token: string | null;
  let random: number;
  let wake: () => void;
  let socket: RealtimeSocket;
  const last = () => sockets[sockets.length - 1];

  beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
    token = "tok";
    random = 0;
    const env: RealtimeEnv = {
      createSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s as unknown as WebSocket;
      },
      token: () => token,
      random: () => random,
      onWake: (w) => (wake = w),
    };
    socket = new RealtimeSocket("https://api.example.test/", env);
  });
  afterEach(() => vi.useRealTimers());

  it("builds its address from the base and sends the token first", () => {
    expect(realtimeUrl("http://h.test//")).toBe("ws://h.test/v1/realtime");
    socket.subscribe(() => {});
    expect(last().url).toBe("wss://api.example.test/v1/realtime");
    last().open();
    expect(last().sent).toEqual([{ type: "auth", token: "tok" }]);
  });

  it("reads ready's flags, closes after 2.5 heartbeats of silence and backs off within [e/2, e]", () => {
    const status: boolean[] = [];
    const seen: unknown[] = [];
    socket.subscribe(
      (m) => seen.push(m.type),
      (c) => status.push(c),
    );
    last().open();
    last().message("not json");
    last().message({ type: "ready", heartbeatMs: 1000, sandboxes: true, inbox: "yes" });
    expect([socket.isConnected(), socket.isSandboxesLive(), socket.isInboxLive(), socket.isMailboxLive()]).toEqual([
      true,
      true,
      false,
      false,
    ]);
    vi.advanceTimersByTime(2000);
    last().message({ type: "sandbox.changed" });
    vi.advanceTimersByTime(2499);
    expect(last().closedWith).toBeNull();
    vi.advanceTimersByTime(1);
    expect(last().closedWith).not.toBeNull();
    last().drop(1006);
    expect(status).toEqual([true, false]);
    expect(socket.isSandboxesLive()).toBe(false);
    expect(seen).toEqual(["ready", "sandbox.changed"]);
    // attempt 0 was reset by ready: e = 1000, random 0 → 500 ms.
    vi.advanceTimersByTime(499);
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(2);
    // attempt 1: e = 2000, random 1 → 2000 ms.
    random = 1;
    last().drop(1006);
    vi.advanceTimersByTime(1999);
    expect(sockets).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(3);
  });

  it.each([4000, 4001, 4401])("waits 60000 ms after close code %i", (code) => {
    socket.subscribe(() => {});
    last().drop(code);
    vi.advanceTimersByTime(59999);
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(2);
  });

  it("without a token tries again after 60000 ms; online reconnects at once", () => {
    token = null;
    socket.subscribe(() => {});
    expect(sockets).toHaveLength(0);
    token = "later";
    vi.advanceTimersByTime(59999);
    expect(sockets).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(1);
    last().drop(4001);
    wake();
    expect(sockets).toHaveLength(2);
  });

  it("closes with 1000 two seconds after the last subscriber, unless one comes back", () => {
    const off = socket.subscribe(() => {});
    off();
    vi.advanceTimersByTime(1999);
    const back = socket.subscribe(() => {});
    vi.advanceTimersByTime(5000);
    expect(last().closedWith).toBeNull();
    back();
    vi.advanceTimersByTime(2000);
    expect(last().closedWith).toBe(1000);
  });

  it("lets a listener unsubscribe while called, and swallows a listener's failure", () => {
    const calls: string[] = [];
    const offA = socket.subscribe(() => {
      calls.push("a");
      offA();
    });
    socket.subscribe(() => {
      calls.push("b");
      throw new Error("listener broke");
    });
    socket.subscribe(() => calls.push("c"));
    last().message({ type: "x" });
    last().message({ type: "y" });
    expect(calls).toEqual(["a", "b", "c", "b", "c"]);
  });

  it("tells a late status listener it is connected on the next microtask", async () => {
    socket.subscribe(() => {});
    last().message({ type: "ready" });
    const status = vi.fn();
    socket.subscribe(() => {}, status);
    expect(status).not.toHaveBeenCalled();
    await Promise.resolve();
    expect(status).toHaveBeenCalledWith(true);
  });
});

describe("permissionGate", () => {
  it.each([
    ["Viewer", "manage:contacts", "add a contact", "Only Owners and Admins can add a contact. Your role is Viewer."],
    [
      "Viewer",
      "manage:sandboxes",
      "change a sandbox",
      "Only Owners, Admins and Developers can change a sandbox. Your role is Viewer.",
    ],
    [
      "Developer",
      "manage:backups",
      "restore a backup",
      "Only Owners and Admins can restore a backup. Your role is Developer.",
    ],
    [null, "manage:contacts", "add a contact", PERMISSION_LOADING],
    ["Owner", "manage:contacts", "add a contact", null],
    ["Developer", "manage:sandboxes", "change a sandbox", null],
    ["Viewer", "read", "read", null],
    ["Guest", "read", "read", "Only Owners, Admins, Developers and Viewers can read. Your role is Guest."],
  ] as const)("%s / %s", (role, permission, action, reason) => {
    expect(permissionGate(role, permission, action)).toBe(reason);
  });
});

describe("ContactsRouter and URL-backed state", () => {
  const opened: string[] = [];
  beforeEach(() => {
    opened.length = 0;
    setRouterEnv({ openUrl: async (u) => void opened.push(u), webAppUrl: async (p) => `https://app.example.test${p}` });
    ContactsRouter.reset();
    window.history.replaceState(null, "", "/index.html");
  });
  afterEach(() => setRouterEnv(null));
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it.each([
    ["/backups#x", "/contacts/backup", []],
    ["/settings?x=1&tab=enrichment", "/contacts/enrichment-agent", []],
    ["/domains", "/contacts", ["https://app.example.test/domains"]],
    ["HTTPS://example.com/a", "/contacts", ["HTTPS://example.com/a"]],
    ["mailto:a@b.test", "/contacts", ["mailto:a@b.test"]],
    ["javascript:alert(1)", "/contacts", []],
    ["/contacts?tab=companies#top", "/contacts?tab=companies#top", []],
  ])("%s lands on %s", async (path, href, outside) => {
    ContactsRouter.push(path);
    await settle();
    expect(ContactsRouter.href()).toBe(href);
    expect(opened).toEqual(outside);
  });

  it("mirrors the query in the window without its hash, keeps the last 50 hrefs and goes back", () => {
    ContactsRouter.push("/contacts?tab=companies#x");
    expect(window.location.pathname + window.location.search + window.location.hash).toBe("/index.html?tab=companies");
    for (let i = 1; i <= 51; i++) ContactsRouter.push(`/contacts/companies/c${i}`);
    const { history } = useContactsRouterState.getState();
    expect(history).toHaveLength(50);
    expect(history[0]).toBe("/contacts/companies/c1");
    ContactsRouter.replace("/contacts/backup");
    expect(useContactsRouterState.getState().history).toHaveLength(50);
    ContactsRouter.back();
    expect(ContactsRouter.href()).toBe("/contacts/companies/c50");
    expect(window.location.search).toBe("");
  });

  it("reads parameters through their codecs and writes them in place", () => {
    const cases: [string, string, unknown][] = [
      ["page", "0", 1],
      ["page", "1.5", 1],
      ["page", "100001", 1],
      ["page", "7", 7],
      ["q", "x".repeat(300), "x".repeat(200)],
      ["id", "   ", "none"],
      ["id", ` ${"a".repeat(129)}`, "none"],
      ["id", " c1 ", "c1"],
      ["tab", "bogus", "people"],
      ["tab", "companies", "companies"],
    ];
    const codecOf = {
      page: codecs.page,
      q: codecs.search,
      id: codecs.id,
      tab: codecs.oneOf(["people", "companies"]),
    } as const;
    const fallback = { page: 1, q: "", id: "none", tab: "people" } as const;
    for (const [key, text, value] of cases) {
      ContactsRouter.replace(`/contacts?${new URLSearchParams({ [key]: text })}`);
      const k = key as keyof typeof codecOf;
      expect(readParam(k, fallback[k] as never, codecOf[k] as never)).toEqual(value);
    }
    window.history.replaceState({ webAppKey: 1 }, "", "/index.html?page=3&keep=1");
    writeParam("page", 1, 1, codecs.page);
    expect(window.location.search).toBe("?keep=1");
    expect(window.history.state).toBeNull();
    writeParam("page", 4, 1, codecs.page);
    expect(window.location.search).toBe("?keep=1&page=4");
  });
});

describe("the untrusted-HTML clean-up", () => {
  it.each([
    ["<p>hi</p><script>window.__pwned = 1</script>", /<script/i],
    ['<img src="x" onerror="window.__pwned = 1">', /onerror/i],
    ['<iframe src="https://evil.test"></iframe>', /<iframe/i],
    ['<form action="https://evil.test"><input name="p"></form>', /<form/i],
    ['<base href="https://evil.test/">', /<base/i],
    ['<meta http-equiv="refresh" content="0;url=https://evil.test">', /<meta/i],
    ['<link rel="stylesheet" href="https://evil.test/x.css">', /<link/i],
    ['<object data="x.swf"></object><embed src="x.swf">', /<object|<embed/i],
    ['<a href="javascript:alert(1)">x</a>', /javascript:/i],
    ['<a href=" JaVaScRiPt:alert(1)">x</a>', /javascript:/i],
    ['<img src="kw-part:acc/msg/1">', /kw-part:/i],
    ['<svg><a xlink:href="javascript:alert(1)"><text>x</text></a></svg>', /javascript:/i],
  ])("%s", (hostile, gone) => {
    const clean = cleanUntrustedHtml(hostile);
    expect(clean).not.toMatch(gone);
  });

  it("keeps ordinary mail: text, styles, https links and images", () => {
    const clean = cleanUntrustedHtml(
      '<style>p{color:red}</style><p>Hi <a href="https://example.com/a">there</a><img src="https://img.test/a.png" alt="a"></p>',
    );
    expect(clean).toContain('href="https://example.com/a"');
    expect(clean).toContain('src="https://img.test/a.png"');
    expect(clean).toContain("Hi ");
    expect(clean).toContain("<style>");
  });
});
