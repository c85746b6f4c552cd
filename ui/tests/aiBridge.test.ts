import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AssistError } from "../src/workspace/client";
import {
  applyEvent,
  charCount,
  EMPTY_ACTIVITY,
  progressLine,
  stepMark,
  stepsToggle,
  type Activity,
} from "../src/workspace/ai/activity";
import {
  AiBridgeClient,
  BridgeError,
  BRIDGE_PAIRED_KEY,
  BRIDGE_URL_KEY,
  DEFAULT_BRIDGE_URL,
  NOT_LOOPBACK_ADDRESS,
  readBridgeUrl,
  readPaired,
  setPaired,
  storeBridgeUrl,
} from "../src/workspace/ai/bridge";
import { chooseEnrichEngine, type EnrichEngineEnv } from "../src/workspace/ai/chooseEnrichEngine";
import { enrichApplyBody, enrichViaBridge } from "../src/workspace/ai/enrichViaBridge";
import { OPENING_TEXT, OpeningLineWriter, type OpeningRecipient } from "../src/workspace/ai/openingLines";
import {
  bridgeSetupLines,
  defaultSelection,
  MIN_VERSION,
  PROBE_TEXT,
  probeBridge,
  probeFailureText,
  type ProbeState,
} from "../src/workspace/ai/probe";
import { readAssistStream } from "../src/workspace/ai/stream";
import {
  CLAUDE,
  CODEX,
  chunkedResponse,
  fakeBridge,
  ndjson,
  onlineRoutes,
  splitBytes,
  type FakeBridge,
} from "./fakeBridge";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace } from "./fakeWorkspace";

const RESULT = { type: "result", reply: "Hällo ✓", patch: { city: "Zürich" } };

describe("readAssistStream", () => {
  const failures: [string, Response, { message: string; status: number; code: string }][] = [
    [
      "a line that is not JSON",
      chunkedResponse([ndjson({ type: "status", text: "a" }), "not json\n", ndjson(RESULT)]),
      { message: "The assistant sent an answer that could not be read.", status: 502, code: "bad_stream" },
    ],
    ["no body", new Response(null, { status: 200 }), { message: "No answer", status: 502, code: "empty" }],
    [
      "an error answer without a code",
      new Response(JSON.stringify({ message: ["one", "two"] }), { status: 400 }),
      { message: "one, two", status: 400, code: "request_failed" },
    ],
    [
      "an error answer that is not JSON",
      new Response("<html>", { status: 500 }),
      { message: "Request failed (500)", status: 500, code: "request_failed" },
    ],
    [
      "an error answer with a code",
      new Response(JSON.stringify({ error: { code: "quota", message: "Too much" } }), { status: 429 }),
      { message: "Too much", status: 429, code: "quota" },
    ],
    [
      "no result",
      chunkedResponse([ndjson({ type: "status", text: "a" })]),
      { message: "The answer ended before a result arrived.", status: 502, code: "ai_incomplete" },
    ],
    [
      "an error line after a result",
      chunkedResponse([ndjson(RESULT, { type: "error" })]),
      { message: "The assistant failed", status: 502, code: "ai_error" },
    ],
    [
      "an error line with its own facts",
      chunkedResponse([ndjson({ type: "error", message: "Busy", status: 503, code: "busy" })]),
      { message: "Busy", status: 503, code: "busy" },
    ],
  ];
  it.each(failures)("%s fails", async (_, answer, expected) => {
    const e = await readAssistStream(answer).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(AssistError);
    expect({
      message: (e as AssistError).message,
      status: (e as AssistError).status,
      code: (e as AssistError).code,
    }).toEqual(expected);
  });

  const results: [string, (string | Uint8Array)[], unknown][] = [
    [
      "characters split across chunks",
      splitBytes(ndjson({ type: "status", text: "ü" }, RESULT), 3),
      { reply: "Hällo ✓", patch: { city: "Zürich" } },
    ],
    [
      "a last line without a line feed",
      [ndjson({ type: "status", text: "x" }), JSON.stringify(RESULT)],
      { reply: "Hällo ✓", patch: { city: "Zürich" } },
    ],
    [
      "a later result replacing an earlier one",
      [ndjson(RESULT, { type: "result", reply: "second" }), "\n\n"],
      { reply: "second" },
    ],
  ];
  it.each(results)("%s", async (_, chunks, expected) => {
    const events: unknown[] = [];
    expect(await readAssistStream(chunkedResponse(chunks), (e) => events.push(e))).toEqual(expected);
    expect(events.every((e) => (e as { type: string }).type === "status")).toBe(true);
  });
});

describe("the bridge client", () => {
  let bridge: FakeBridge;
  let remove: () => void;
  beforeEach(() => {
    localStorage.clear();
    bridge = fakeBridge();
    remove = bridge.install();
  });
  afterEach(() => {
    remove();
    vi.useRealTimers();
  });

  it.each([
    ["quiet ping", "GET /ping", (c: AiBridgeClient) => c.ping(true), 2500],
    ["ping", "GET /ping", (c: AiBridgeClient) => c.ping(false), 90000],
    ["pair", "POST /pair", (c: AiBridgeClient) => c.pair(), 130000],
    ["providers", "GET /providers", (c: AiBridgeClient) => c.providers(), 15000],
  ] as const)("gives up a %s after its time-out", async (_, key, call, ms) => {
    vi.useFakeTimers();
    bridge.route(key, { hang: true });
    let settled: unknown = "pending";
    void call(new AiBridgeClient()).then(
      () => (settled = "resolved"),
      (e: unknown) => (settled = e),
    );
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(settled).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toMatchObject({ name: "BridgeError", timedOut: true });
  });

  it("sends no credentials and marks each call for the loopback space", async () => {
    for (const [k, v] of Object.entries(onlineRoutes())) bridge.route(k, v);
    document.cookie = "kw_token=secret-token; path=/";
    await new AiBridgeClient().providers();
    const { init } = bridge.calls[0];
    expect(init).toMatchObject({ credentials: "omit", targetAddressSpace: "loopback", referrerPolicy: "no-referrer" });
    expect(JSON.stringify(init.headers ?? {})).not.toContain("secret-token");
    document.cookie = "kw_token=; path=/; max-age=0";
  });

  it("reads a failure's message and code, else the status", async () => {
    bridge.route("GET /ping", { status: 403, json: { error: { code: "denied", message: "No." } } });
    bridge.route("GET /providers", { status: 500, json: {} });
    await expect(new AiBridgeClient().ping()).rejects.toMatchObject({ message: "No.", code: "denied" });
    await expect(new AiBridgeClient().providers()).rejects.toMatchObject({
      message: "Bridge answered 500",
      code: null,
    });
  });

  it("keeps only loopback addresses, typed or stored", () => {
    expect(storeBridgeUrl(" http://127.0.0.1:5151/// ")).toEqual({ address: "http://127.0.0.1:5151", refused: null });
    expect(localStorage.getItem(BRIDGE_URL_KEY)).toBe("http://127.0.0.1:5151");
    expect(storeBridgeUrl("http://localhost:4141/")).toEqual({ address: DEFAULT_BRIDGE_URL, refused: null });
    expect(localStorage.getItem(BRIDGE_URL_KEY)).toBeNull();
    for (const bad of [
      "http://evil.test:4141",
      "https://localhost:4141",
      "http://localhost",
      "http://localhost.evil.test:1",
      "http://127.0.0.1:99999",
      "http://user@localhost:4141",
    ]) {
      expect(storeBridgeUrl(bad)).toEqual({ address: DEFAULT_BRIDGE_URL, refused: NOT_LOOPBACK_ADDRESS });
    }
    localStorage.setItem(BRIDGE_URL_KEY, "http://192.168.1.5:4141");
    expect(readBridgeUrl()).toBe(DEFAULT_BRIDGE_URL);
    expect(new AiBridgeClient("http://evil.test:80").address).toBe(DEFAULT_BRIDGE_URL);
  });

  it("uses the default and reads unpaired when storage fails", () => {
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const set = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readBridgeUrl()).toBe(DEFAULT_BRIDGE_URL);
    expect(readPaired()).toBe(false);
    expect(() => setPaired(true)).not.toThrow();
    expect(storeBridgeUrl("http://127.0.0.1:5000").address).toBe("http://127.0.0.1:5000");
    get.mockRestore();
    set.mockRestore();
  });

  it("names the web app's origin in the set-up line", () => {
    expect(bridgeSetupLines("https://app.kestrelwing.com/ai-bridge.js")).toEqual([
      "curl -fsSL https://app.kestrelwing.com/ai-bridge.js -o kestrelwing-ai-bridge.js",
      "node kestrelwing-ai-bridge.js",
    ]);
  });
});

describe("probeBridge", () => {
  let bridge: FakeBridge;
  let remove: () => void;
  beforeEach(() => {
    localStorage.clear();
    bridge = fakeBridge("http://localhost:4141", onlineRoutes(13));
    remove = bridge.install();
  });
  afterEach(() => remove());

  it("pairs an unpaired bridge, goes online and remembers the pairing", async () => {
    bridge.route("GET /ping", { json: { paired: false, version: 13 } });
    const states: string[] = [];
    const end = await probeBridge({ quiet: true, minVersion: 6, onState: (s) => states.push(s.kind) });
    expect(states).toEqual(["probing", "pairing", "online"]);
    expect(end).toEqual({ kind: "online", machine: "desk", providers: [CLAUDE, CODEX], version: 13 });
    expect(localStorage.getItem(BRIDGE_PAIRED_KEY)).toBe("1");
  });

  it("runs one probe at a time", async () => {
    const [a, b] = await Promise.all([
      probeBridge({ quiet: true, minVersion: 6 }),
      probeBridge({ quiet: false, minVersion: 6 }),
    ]);
    expect(a).toEqual(b);
    expect(bridge.callsTo("GET /ping")).toHaveLength(1);
    await probeBridge({ quiet: true, minVersion: 6 });
    expect(bridge.callsTo("GET /ping")).toHaveLength(2);
  });

  it("a version 12 bridge is too old for Email AI but serves Company AI", async () => {
    bridge.route("GET /providers", { json: { bridge: { version: 12, machine: "desk" }, providers: [CLAUDE] } });
    expect(await probeBridge({ quiet: true, minVersion: MIN_VERSION.emailAi })).toEqual({
      kind: "offline",
      reason: PROBE_TEXT.old,
      denied: false,
    });
    expect((await probeBridge({ quiet: true, minVersion: MIN_VERSION.companyAi })).kind).toBe("online");
  });

  it("a refusal in the terminal clears the paired flag", async () => {
    setPaired(true);
    bridge.route("GET /ping", { json: { paired: false, version: 13 } });
    bridge.route("POST /pair", { status: 403, json: { error: { code: "denied", message: "User said no" } } });
    expect(await probeBridge({ quiet: false, minVersion: 6 })).toEqual({
      kind: "offline",
      reason: "Not allowed. The answer in the terminal was no.",
      denied: true,
    });
    expect(readPaired()).toBe(false);
  });

  const timeout = new BridgeError("The bridge did not answer in time.", "timeout", null, true);
  const abort = new DOMException("The operation was aborted.", "AbortError");
  const network = new TypeError("Failed to fetch");
  const other = new Error("Bridge answered 500");
  it.each([
    [network, true, "common", PROBE_TEXT.notRunning],
    [network, false, "common", PROBE_TEXT.noBridge],
    [abort, false, "common", PROBE_TEXT.notRunning],
    [other, false, "common", PROBE_TEXT.noBridge],
    [abort, false, "companyAi", PROBE_TEXT.companyTimeout],
    [abort, true, "companyAi", PROBE_TEXT.notRunning],
    [timeout, false, "companyAi", PROBE_TEXT.companyTimeout],
    [new TypeError("NetworkError when attempting to fetch resource."), false, "companyAi", PROBE_TEXT.noBridge],
    [network, true, "companyAi", PROBE_TEXT.notRunning],
    [other, false, "companyAi", "Bridge answered 500"],
  ] as const)("%s (quiet %s, %s wording) reads as the right failure", (e, quiet, wording, text) => {
    expect(probeFailureText(e, quiet, wording)).toBe(text);
  });

  it("picks the bridge's first installed AI, else the server's, else none", () => {
    const online: ProbeState = {
      kind: "online",
      machine: "m",
      version: 13,
      providers: [CODEX, { ...CLAUDE, defaultModel: null }],
    };
    const server = [
      {
        id: "claude",
        label: "Claude",
        installed: true,
        defaultModel: null,
        models: [{ id: "haiku", label: "Haiku", note: "" }],
      },
    ];
    expect(defaultSelection(online, server)).toEqual({ source: "bridge", provider: "claude", model: "sonnet" });
    expect(defaultSelection({ kind: "offline", reason: "", denied: false }, server)).toEqual({
      source: "server",
      provider: "claude",
      model: "haiku",
    });
    expect(defaultSelection({ kind: "online", machine: "m", version: 13, providers: [CODEX] }, [])).toBeNull();
  });
});

describe("chooseEnrichEngine", () => {
  const ok = (version: number, paired = true, installed = true): AiBridgeClient => {
    const client = new AiBridgeClient();
    vi.spyOn(client, "ping").mockResolvedValue({ paired, version });
    vi.spyOn(client, "pair").mockResolvedValue({});
    vi.spyOn(client, "providers").mockResolvedValue({
      bridge: { version, machine: "m" },
      providers: [{ ...CLAUDE, installed }],
    });
    return client;
  };
  const base = (): EnrichEngineEnv => ({
    agentSettings: async () => ({ useAi: true }),
    serverProviders: async () => [],
    loopbackPage: () => false,
    paired: () => true,
    bridge: () => ok(6),
  });
  beforeEach(() => localStorage.clear());

  it.each([
    ["every condition holding", "bridge", {}],
    ["settings that cannot be read", "bridge", { agentSettings: () => Promise.reject(new Error("x")) }],
    ["settings saying no AI", "server", { agentSettings: async () => ({ useAi: false }) }],
    ["a server provider installed", "server", { serverProviders: async () => [{ installed: true }] }],
    ["server providers that fail", "server", { serverProviders: () => Promise.reject(new Error("x")) }],
    ["neither a loopback page nor a pairing", "server", { paired: (): boolean => false }],
    ["a bridge below version 6", "server", { bridge: () => ok(5) }],
    ["an unpaired bridge on a page that is not loopback", "server", { bridge: () => ok(7, false) }],
    [
      "an unpaired bridge on a loopback page",
      "bridge",
      { paired: (): boolean => false, loopbackPage: () => true, bridge: () => ok(7, false) },
    ],
    ["a bridge with no AI installed", "server", { bridge: () => ok(7, true, false) }],
  ] as const)("%s gives %s", async (_, expected, env) => {
    expect(await chooseEnrichEngine({ ...base(), ...env })).toBe(expected);
  });
});

describe("enrichment through the bridge", () => {
  const selection = { source: "bridge" as const, provider: "claude", model: "sonnet" };
  it.each([
    [
      "logo null when the key holds null, social ids, rounded duration",
      { patch: { city: "Rome" }, logo: null, social: [{ id: "s1" }, { id: "s2" }], durationMs: 1234.6, people: [] },
      {
        token: "t",
        patch: { city: "Rome" },
        provider: "claude",
        reply: "",
        durationMs: 1235,
        logo: null,
        social: ["s1", "s2"],
      },
    ],
    [
      "no social with socialPartial, the answer's provider and model, a logo's url",
      {
        provider: "codex",
        model: "o4",
        reply: "r",
        logo: { url: "https://x.test/l.png" },
        social: [{ id: "s1" }],
        socialPartial: true,
        people: [{ name: "A" }],
        sources: ["/"],
        categories: { main: "food" },
      },
      {
        token: "t",
        patch: {},
        provider: "codex",
        model: "o4",
        reply: "r",
        durationMs: 0,
        logo: "https://x.test/l.png",
        people: [{ name: "A" }],
        sources: ["/"],
        categories: { main: "food" },
      },
    ],
    [
      "a logo that is not http(s) as null",
      { logo: { url: "javascript:alert(1)" } },
      { token: "t", patch: {}, provider: "claude", reply: "", durationMs: 0, logo: null },
    ],
  ])("%s", (_, answer, expected) => {
    expect(enrichApplyBody("t", answer, selection)).toEqual(expected);
  });

  it("runs context, bridge and apply in turn", async () => {
    const engine = installFakeEngine();
    const ws: FakeWorkspace = fakeWorkspace({
      "POST /companies/:id/ai/context": {
        text: ndjson(
          { type: "status", text: "Reading the profile" },
          { type: "result", context: { c: 1 }, message: "Enrich it", token: "tok" },
        ),
        contentType: "application/x-ndjson",
      },
      "POST /companies/:id/enrich/apply": (call) => ({ json: { id: call.params.id, applied: call.json } }),
    });
    const unhook = hookWorkspace(engine, ws);
    const bridge = fakeBridge("http://localhost:4141", {
      "POST /company-assist": {
        chunks: splitBytes(
          ndjson(
            { type: "tool", id: "1", name: "Reading /", input: "" },
            { type: "result", reply: "done", patch: { city: "Köln" } },
          ),
          5,
        ),
      },
    });
    const remove = bridge.install();
    const events: string[] = [];
    const company = await enrichViaBridge({ id: "co/1" }, selection, {
      onEvent: (e) => events.push(e.type === "status" ? String(e.text) : e.type),
    });
    remove();
    unhook();
    expect(events).toEqual(["Reading the profile", "tool", "Saving what it found"]);
    expect(ws.callsTo("POST", "/companies/co%2F1/ai/context")[0].json).toEqual({
      message: "Enrich from website",
      mode: "enrich",
    });
    expect(bridge.calls[0].json).toEqual({
      provider: "claude",
      model: "sonnet",
      message: "Enrich it",
      context: { c: 1 },
    });
    expect(company).toMatchObject({ id: "co/1", applied: { token: "tok", patch: { city: "Köln" }, reply: "done" } });
  });
});

describe("OpeningLineWriter", () => {
  let engine: ReturnType<typeof installFakeEngine>;
  let ws: FakeWorkspace;
  let unhook: () => void;
  let bridge: FakeBridge;
  let remove: () => void;
  beforeEach(() => {
    localStorage.clear();
    engine = installFakeEngine();
    ws = fakeWorkspace();
    unhook = hookWorkspace(engine, ws);
    bridge = fakeBridge("http://localhost:4141", {
      ...onlineRoutes(4),
      "POST /opening-line": (c) => ({ json: { line: `Hi ${(c.json as { facts: { n: string } }).facts.n}` } }),
    });
    remove = bridge.install();
  });
  afterEach(() => {
    remove();
    unhook();
  });
  const writer = async () => {
    const w = new OpeningLineWriter({ serverProviders: async () => [], loopbackPage: () => true });
    expect(await w.open()).toBe("bridge");
    return w;
  };

  it("takes a 503 with facts to the bridge, and reads one without as no AI", async () => {
    ws.route("POST /companies/:id/opening-line", (c) =>
      c.params.id === "a"
        ? { status: 503, json: { error: { code: "no_ai", detail: { facts: { n: "Ada" } } } } }
        : { status: 503, json: { error: { code: "no_ai" } } },
    );
    const w = await writer();
    expect(await w.write("a", "c1", null, [])).toBe("Hi Ada");
    await expect(w.write("b", "c1", null, [])).rejects.toThrow(OPENING_TEXT.noAi);
    expect(bridge.callsTo("POST /opening-line")[0].json).toEqual({
      provider: "claude",
      model: "sonnet",
      facts: { n: "Ada" },
      avoid: [],
    });
  });

  it("is the server when it has an AI, and none when the bridge is too old", async () => {
    expect(await new OpeningLineWriter({ serverProviders: async () => [{ installed: true }] }).open()).toBe("server");
    bridge.route("GET /providers", { json: { bridge: { version: 3, machine: "m" }, providers: [CLAUDE] } });
    expect(await new OpeningLineWriter({ serverProviders: async () => [], loopbackPage: () => true }).open()).toBe(
      "none",
    );
    await expect(new OpeningLineWriter({ serverProviders: async () => [] }).connect(false)).rejects.toThrow(
      OPENING_TEXT.old,
    );
    bridge.route("GET /providers", { json: { bridge: { version: 9, machine: "m" }, providers: [CODEX] } });
    await expect(new OpeningLineWriter().connect(false)).rejects.toThrow(OPENING_TEXT.noProvider);
    bridge.route("GET /ping", { fail: "Failed to fetch" });
    await expect(new OpeningLineWriter().connect(false)).rejects.toThrow(OPENING_TEXT.noBridge);
  });

  it("writes two at a time, skips failures and its counts, and Stop aborts both", async () => {
    let open = 0;
    let most = 0;
    const waiting: (() => void)[] = [];
    ws.route("POST /companies/:id/opening-line", async (c) => {
      open++;
      most = Math.max(most, open);
      await new Promise<void>((r) => waiting.push(r));
      open--;
      return c.params.id === "bad"
        ? { status: 500, json: { message: "x" } }
        : { json: { line: `Line ${c.params.id}` } };
    });
    const w = await writer();
    const who = (id: string, extra: Partial<OpeningRecipient> = {}): OpeningRecipient => ({
      id,
      contactId: `c-${id}`,
      companyId: id,
      sendable: true,
      leftOut: false,
      editedByHand: false,
      ...extra,
    });
    const recipients = [
      who("a"),
      who("bad"),
      who("b"),
      who("x", { companyId: null }),
      who("y", { leftOut: true }),
      who("z", { editedByHand: true }),
      who("w", { sendable: false }),
    ];
    const lines: string[] = [];
    const progress: number[] = [];
    const all = w.writeAll(
      recipients,
      [],
      (id, line) => lines.push(`${id}:${line}`),
      (d) => progress.push(d),
    );
    for (let i = 0; i < 3; i++) {
      await vi.waitFor(() => expect(waiting.length).toBeGreaterThan(0));
      waiting.shift()!();
    }
    await all;
    expect(most).toBe(2);
    expect(lines).toEqual(["a:Line a", "b:Line b"]);
    expect(progress).toEqual([1, 2, 3]);

    const stopped = w.writeAll([who("a"), who("b"), who("c")], [], (id) => lines.push(id));
    await vi.waitFor(() => expect(waiting.length).toBe(2));
    w.stop();
    await stopped;
    waiting.splice(0).forEach((r) => r());
    expect(lines).toHaveLength(2);
    expect(ws.callsTo("POST", "/companies/c/opening-line")).toHaveLength(0);
  });
});

describe("the activity", () => {
  const run = (events: Record<string, unknown>[], lastOpen = false): Activity =>
    events.reduce<Activity>((a, e) => applyEvent(a, e as never, lastOpen), EMPTY_ACTIVITY);

  it("updates thinking in place and marks tools by id", () => {
    const a = run([
      { type: "status", text: "Start" },
      { type: "thinking", tokens: 10 },
      { type: "tool", id: "t1", name: "Reading /about", input: "https://x.test/about" },
      { type: "thinking", tokens: 250 },
      { type: "log", text: "warn" },
      { type: "tool", id: "t2", name: "Reading /jobs", input: "" },
      { type: "tool_end", id: "t1", ok: true, note: "HTTP 200" },
      { type: "tool_end", id: "t2", ok: false, note: "HTTP 404" },
      { type: "progress", chars: 1234 },
    ]);
    expect(a.steps.map((s) => `${stepMark(s)} ${s.text}`)).toEqual([
      "· Start",
      "∿ Thinking · ~250 tokens",
      "✓ Reading /about",
      "! warn",
      "✗ Reading /jobs",
    ]);
    expect(a.steps[2].detail).toBe("https://x.test/about");
    expect(progressLine("Writing the answer", a.chars!)).toBe("Writing the answer · 1.2k characters");
  });

  it("in Company AI takes the last open tool and appends the note", () => {
    const a = run(
      [
        { type: "tool", id: "t1", name: "Reading /", input: "home" },
        { type: "tool", id: "t2", name: "Reading /a", input: "" },
        { type: "tool_end", id: "zz", ok: true, note: "HTTP 200" },
        { type: "tool", id: "t3", name: "Reading /b", input: "b" },
      ],
      true,
    );
    expect(a.steps.map((s) => [stepMark(s), s.detail])).toEqual([
      ["…", "home"],
      ["✓", "→ HTTP 200"],
      ["…", "b"],
    ]);
    expect(
      run([
        { type: "tool", id: "t1", name: "x", input: "" },
        { type: "tool_end", id: "zz", ok: true, note: "n" },
      ]).steps[0].ok,
    ).toBeUndefined();
  });

  it.each([
    [999, "999"],
    [1000, "1000"],
    [1234, "1.2k"],
    [15678, "15.7k"],
  ])("counts %i characters as %s", (n, text) => {
    expect(charCount(n)).toBe(text);
  });

  it("offers to show and hide the steps", () => {
    expect([stepsToggle(false, 3), stepsToggle(true, 3)]).toEqual([
      "Show what it did · 3 steps",
      "Hide what it did · 3 steps",
    ]);
  });
});
