import { afterEach, describe, expect, it, vi } from "vitest";
import { base64ToBytes, bytesToBase64 } from "../src/engine/base64";
import {
  askDialog,
  callEngine,
  currentWindow,
  ENGINE_MEMBERS,
  files,
  invokeCommand,
  listenEvent,
  mailClient,
  makeWebAppUrl,
  openFilesDialog,
  openUrl,
  partUrlBase,
  revealItemInDir,
  saveFileDialog,
  SHELL_MEMBERS,
  startAtLogin,
  webOrigin,
} from "../src/engine/client";
import type { DraftInput, FlagChange, MailClient } from "../src/engine/contract";
import { detectDesk } from "../src/engine/desk";
import { errorText, isEngineError } from "../src/engine/errors";
import { subscribeAppEvents } from "../src/engine/events";
import { createQueryClient } from "../src/engine/query";
import { installFakeShell } from "./fakeShell";

afterEach(() => vi.unstubAllGlobals());

type AnyMember = (...a: unknown[]) => Promise<unknown>;
const member = (name: string) => (mailClient as unknown as Record<string, AnyMember>)[name];
const code = (e: unknown) => (isEngineError(e) ? e.code : `not an envelope: ${String(e)}`);

/** The page's own origin serving bytes under their tokens, as the shell does. */
function serveBytes(tokens: Record<string, Uint8Array<ArrayBuffer> | Response>) {
  const fetch = vi.fn(async (url: RequestInfo | URL) => {
    const u = new URL(String(url));
    const token = decodeURIComponent(u.pathname.replace(/^\/__bytes\//, ""));
    const found = u.origin === window.location.origin ? tokens[token] : undefined;
    if (found instanceof Response) return found;
    return found ? new Response(found) : new Response("gone", { status: 404 });
  });
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

// One row per member: the call, then exactly what must reach the shell.
const ENGINE_CASES: [string, unknown[], Record<string, unknown>][] = [
  ["accounts", [], {}],
  ["signIn", ["a@x.io", "pw", true], { address: "a@x.io", password: "pw", askPassword: true }],
  [
    "signInAny",
    ["a@x.io", "pw", false, "123456"],
    { email: "a@x.io", password: "pw", askPassword: false, code: "123456" },
  ],
  [
    "signInWorkspace",
    ["a@x.io", "pw", false, null],
    { email: "a@x.io", password: "pw", askPassword: false, code: null },
  ],
  ["googleStart", [], {}],
  ["appleStart", [], {}],
  ["googleFinish", [true], { askPassword: true }],
  ["googleCancel", [], {}],
  ["googleWake", [], {}],
  ["unlock", ["acc", "pw"], { accountId: "acc", password: "pw" }],
  ["signOut", ["acc"], { accountId: "acc" }],
  ["deleteAddress", ["acc", "a@x.io"], { accountId: "acc", confirm: "a@x.io" }],
  ["unsentFor", ["acc"], { accountId: "acc" }],
  ["setAskPassword", ["acc", true], { accountId: "acc", ask: true }],
  ["setNotify", ["acc", false], { accountId: "acc", on: false }],
  ["devices", ["acc"], { accountId: "acc" }],
  ["revokeDevice", ["acc", "d1"], { accountId: "acc", deviceId: "d1" }],
  ["fromOptions", [], {}],
  ["addressSettings", ["acc"], { accountId: "acc" }],
  ["createAlias", ["acc", "sales"], { accountId: "acc", localPart: "sales" }],
  ["removeAlias", ["acc", "al1"], { accountId: "acc", aliasId: "al1" }],
  ["list", [{ folder: "inbox", limit: 500 }], { query: { folder: "inbox", limit: 500 } }],
  ["openMessage", ["m1"], { id: "m1" }],
  ["refresh", [null, "inbox"], { accountId: null, folder: "inbox" }],
  ["loadOlder", ["acc", "sent"], { accountId: "acc", folder: "sent" }],
  [
    "setView",
    [{ focused: true, accountId: null, folder: "inbox" }],
    { view: { focused: true, accountId: null, folder: "inbox" } },
  ],
  ["search", ["q", null, "inbox"], { text: "q", accountId: null, folder: "inbox" }],
  ["searchRemote", ["q", "acc", "inbox"], { text: "q", accountId: "acc", folder: "inbox" }],
  ["setFlags", [["m1"], { read: true }], { ids: ["m1"], change: { read: true } }],
  ["snooze", [["m1"], 1700000000000], { ids: ["m1"], until: 1700000000000 }],
  ["deleteForever", ["m1"], { id: "m1", conversation: false }],
  ["deleteForever", ["m1", true], { id: "m1", conversation: true }],
  ["emptyTrash", ["acc"], { accountId: "acc" }],
  ["allowImages", ["m1", true], { id: "m1", alwaysForSender: true }],
  ["allowedSenders", [], {}],
  ["removeAllowedSender", ["s@x.io"], { sender: "s@x.io" }],
  ["draft", ["d1"], { id: "d1" }],
  ["newDraft", ["acc", "reply", "m1"], { accountId: "acc", mode: "reply", sourceId: "m1" }],
  ["newDraft", ["acc", "new"], { accountId: "acc", mode: "new" }],
  ["saveDraft", [{ id: "d1" }], { draft: { id: "d1" } }],
  ["deleteDraft", ["d1"], { id: "d1" }],
  ["continueDraft", ["d1"], { id: "d1" }],
  ["attach", ["d1", "/tmp/a.pdf"], { draftId: "d1", path: "/tmp/a.pdf" }],
  ["removeAttachment", ["d1", 2], { draftId: "d1", index: 2 }],
  ["send", ["d1", 10000], { draftId: "d1", undoMs: 10000, sendAt: null }],
  ["send", ["d1", 0, 1800000000000], { draftId: "d1", undoMs: 0, sendAt: 1800000000000 }],
  ["cancelScheduled", ["m1"], { messageId: "m1" }],
  ["cancelSend", ["o1"], { outboxId: "o1" }],
  ["retrySend", ["o1"], { outboxId: "o1" }],
  ["outbox", [], {}],
  ["settings", [], {}],
  ["setSetting", ["theme", "dark"], { key: "theme", value: "dark" }],
  ["validateRecipients", [["a"], [], []], { to: ["a"], cc: [], bcc: [] }],
  ["inboxes", ["acc"], { accountId: "acc" }],
  [
    "createInbox",
    ["acc", { localPart: "x", displayName: "X", password: "p", addToApp: true }],
    { accountId: "acc", inbox: { localPart: "x", displayName: "X", password: "p", addToApp: true } },
  ],
  ["templates", ["acc"], { accountId: "acc" }],
  ["template", ["acc", "t1"], { accountId: "acc", id: "t1" }],
  [
    "templatePreview",
    ["acc", "t1", { a: "1" }, "S"],
    { accountId: "acc", id: "t1", variables: { a: "1" }, subject: "S" },
  ],
  ["signaturePreview", ["acc", "a@x.io"], { accountId: "acc", address: "a@x.io" }],
  ["setDraftTemplate", ["d1", "t1"], { draftId: "d1", templateId: "t1" }],
  ["contactsAccount", ["acc"], { accountId: "acc" }],
  ["contactAudiences", ["acc"], { accountId: "acc" }],
  [
    "contacts",
    ["acc", { q: "", page: 1, pageSize: 50 }],
    { accountId: "acc", query: { q: "", page: 1, pageSize: 50 } },
  ],
  ["companies", ["acc", "ac"], { accountId: "acc", q: "ac" }],
  ["company", ["acc", "c1"], { accountId: "acc", id: "c1" }],
  ["recurringList", ["acc"], { accountId: "acc" }],
  ["recurringGet", ["acc", "r1"], { accountId: "acc", id: "r1" }],
  ["recurringPreview", ["acc", { freq: "daily" }], { accountId: "acc", rule: { freq: "daily" } }],
  ["recurringCreate", ["acc", { name: "n" }], { accountId: "acc", input: { name: "n" } }],
  ["recurringUpdate", ["acc", "r1", { name: "m" }], { accountId: "acc", id: "r1", patch: { name: "m" } }],
  ["recurringDelete", ["acc", "r1"], { accountId: "acc", id: "r1" }],
  ["recurringSkip", ["acc", "r1"], { accountId: "acc", id: "r1" }],
  ["recurringRun", ["acc", "r1"], { accountId: "acc", id: "r1" }],
  [
    "filesList",
    ["acc", { kind: "pdf", q: "x", cursor: null, limit: 60 }],
    { accountId: "acc", kind: "pdf", q: "x", cursor: null, limit: 60 },
  ],
  ["filesList", ["acc"], { accountId: "acc" }],
  ["filesTable", ["acc", "p1", "a.xlsx"], { accountId: "acc", partId: "p1", filename: "a.xlsx" }],
  ["filesAttachable", ["acc"], { accountId: "acc" }],
  [
    "attachFromFiles",
    ["d1", [{ id: "f", filename: "a", contentType: "t", sizeBytes: 1 }]],
    { draftId: "d1", files: [{ id: "f", filename: "a", contentType: "t", sizeBytes: 1 }] },
  ],
  [
    "workspaceRequest",
    ["acc", { method: "GET", path: "/workspace" }],
    { accountId: "acc", request: { method: "GET", path: "/workspace" } },
  ],
  ["diagnostics", [], {}],
  ["saveLogs", ["/home/u/logs.txt"], { path: "/home/u/logs.txt" }],
  ["reportError", ["window", "boom", "at x"], { source: "window", message: "boom", stack: "at x" }],
];

const SHELL_CASES: [string, unknown[], string, Record<string, unknown>][] = [
  ["openAttachment", ["m1", "2"], "open_attachment", { messageId: "m1", partId: "2" }],
  ["revealAttachment", ["m1", "2"], "reveal_attachment", { messageId: "m1", partId: "2" }],
  ["attachmentBytes", ["m1", "2"], "attachment_bytes", { messageId: "m1", partId: "2" }],
  ["saveAttachment", ["m1", "2"], "save_attachment", { messageId: "m1", partId: "2" }],
  ["saveBytes", ["/tmp/x", new Uint8Array([104, 105])], "save_bytes", { dest: "/tmp/x", data: "aGk=" }],
  ["setKeepInTray", [true], "set_keep_in_tray", { on: true }],
  ["makeDefaultMailApp", [], "make_default_mail_app", {}],
];

describe("MailClient", () => {
  it("covers each engine member and each shell member here", () => {
    const engine = new Set([...Object.keys(ENGINE_MEMBERS), "filesList"]);
    expect(new Set(ENGINE_CASES.map((c) => c[0]))).toEqual(engine);
    expect(new Set(SHELL_CASES.map((c) => c[0]))).toEqual(new Set(Object.keys(SHELL_MEMBERS)));
  });

  it.each(ENGINE_CASES)("%s sends its method and exact arguments through mail", async (name, args, sent) => {
    const { calls } = installFakeShell();
    await member(name)(...args);
    expect(calls).toHaveLength(1);
    expect(calls[0].cmd).toBe("mail");
    expect(calls[0].args).toStrictEqual({ method: name, args: sent });
  });

  it.each(SHELL_CASES)("%s invokes the shell command %s", async (name, args, command, sent) => {
    const { calls } = installFakeShell((cmd) => (cmd === "attachment_bytes" ? { bytesToken: "t" } : null));
    serveBytes({ t: new Uint8Array([1]) });
    await member(name)(...args);
    expect(calls).toStrictEqual([{ cmd: command, args: sent }]);
  });

  it("rejects with the engine's envelope untouched", async () => {
    const envelope = {
      kind: "Validation",
      code: "bad_id",
      message: "That id is not valid.",
      fields: ["id"],
      detail: null,
      retryAfterMs: null,
    };
    installFakeShell(() => {
      throw envelope;
    });
    await expect(mailClient.openMessage("x")).rejects.toBe(envelope);
  });
});

describe("raw bytes", () => {
  it("are fetched once, from the page's own origin, under the token the shell answers with", async () => {
    installFakeShell((cmd) => (cmd === "attachment_bytes" ? { bytesToken: "a/b c" } : { bytesToken: "f1" }));
    const fetch = serveBytes({ "a/b c": new Uint8Array([1, 2, 3]), f1: new Uint8Array([9]) });
    expect(await mailClient.attachmentBytes("m", "p")).toEqual(new Uint8Array([1, 2, 3]));
    expect(await files.bytes({ accountId: "a", partId: "p", filename: "x.pdf" })).toEqual(new Uint8Array([9]));
    expect(fetch.mock.calls.map((c) => String(c[0]))).toEqual([
      `${window.location.origin}/__bytes/a%2Fb%20c`,
      `${window.location.origin}/__bytes/f1`,
    ]);
  });

  it.each<[string, unknown]>([
    ["an ArrayBuffer", new Uint8Array([1]).buffer],
    ["bytes", new Uint8Array([1])],
    ["an empty object", {}],
    ["null", null],
    ["a list of numbers", [1, 2]],
    ["an empty token", { bytesToken: "" }],
    ["a token that is not text", { bytesToken: 7 }],
    ["a text", "AQID"],
  ])("an answer of %s is refused, never read as an empty file", async (_, answer) => {
    installFakeShell(() => answer);
    const fetch = serveBytes({});
    await expect(mailClient.attachmentBytes("m", "p").catch(code)).resolves.toBe("bad_answer");
    await expect(files.bytes({ accountId: "a", partId: "p", filename: null }).catch(code)).resolves.toBe("bad_answer");
    expect(fetch).not.toHaveBeenCalled();
  });

  it("a token the origin no longer serves rejects with its envelope, or with a coded failure", async () => {
    const spent = {
      kind: "Refused",
      code: "bytes_gone",
      message: "Gone.",
      fields: [],
      detail: null,
      retryAfterMs: null,
    };
    installFakeShell((_, args) => ({ bytesToken: String(args.partId) }));
    serveBytes({ json: new Response(JSON.stringify(spent), { status: 410 }) });
    await expect(mailClient.attachmentBytes("m", "json")).rejects.toEqual(spent);
    await expect(mailClient.attachmentBytes("m", "html").catch(code)).resolves.toBe("bytes_unavailable");
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("network down")));
    await expect(mailClient.attachmentBytes("m", "x").catch(code)).resolves.toBe("bytes_unavailable");
  });

  it("outside the webview come straight from DevBridge, and a command it does not serve is refused", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response(new Uint8Array([4, 2]))),
    );
    expect(await files.bytes({ accountId: "a", partId: "p", filename: "f" })).toEqual(new Uint8Array([4, 2]));
    await expect(mailClient.attachmentBytes("m", "p").catch(code)).resolves.toBe("bad_answer");
  });
});

describe("the built page without its shell", () => {
  it("never falls back to the test bridge: every road fails with one coded error and nothing leaves the page", async () => {
    vi.stubGlobal("__KW_DEV_BRIDGE__", false);
    const fetch = vi.fn();
    const EventSource = vi.fn();
    vi.stubGlobal("fetch", fetch);
    vi.stubGlobal("EventSource", EventSource);
    const attempts: [string, () => Promise<unknown>][] = [
      ["invokeCommand", () => invokeCommand("notification_status")],
      ["callEngine", () => callEngine("settings")],
      ["a member", () => mailClient.signInAny("a@x.io", "secret", false)],
      ["a shell member", () => mailClient.attachmentBytes("m", "p")],
      ["file bytes", () => files.bytes({ accountId: "a", partId: "p", filename: "f" })],
      ["listenEvent", () => listenEvent("core-event", () => {})],
      ["a dialog", () => askDialog("Sure?")],
      ["the open dialog", () => openFilesDialog()],
      ["a window control", () => currentWindow.close()],
      ["the root's subscriptions", () => subscribeAppEvents(createQueryClient())],
    ];
    for (const [what, attempt] of attempts)
      expect([what, await attempt().then(() => "resolved", code)]).toEqual([what, "bridge_missing"]);
    expect(fetch).not.toHaveBeenCalled();
    expect(EventSource).not.toHaveBeenCalled();
    expect(partUrlBase("linux")).toBe("kw-part://");
  });
});

describe("calls that cannot be made", () => {
  /** A shell that, like the real user script, writes the message as JSON inside invoke. */
  function jsonShell() {
    const fake = installFakeShell();
    const invoke = fake.shell.invoke;
    fake.shell.invoke = (cmd, args) => {
      JSON.stringify({ cmd, args });
      return invoke(cmd, args);
    };
    return fake;
  }
  const cycle: Record<string, unknown> = {};
  cycle.self = cycle;

  it.each<[string, (c: MailClient) => Promise<unknown>]>([
    ["a BigInt in a draft", (c) => c.saveDraft({ id: "d1", accountId: "a", updatedAt: 1n } as unknown as DraftInput)],
    ["a cycle in a flag change", (c) => c.setFlags(["m1"], cycle as FlagChange)],
    ["bytes that are not bytes", (c) => c.saveBytes("/tmp/x", undefined as unknown as Uint8Array)],
  ])("%s rejects with bad_arguments instead of throwing", async (_, call) => {
    const { calls } = jsonShell();
    let pending: Promise<unknown> | undefined;
    expect(() => (pending = call(mailClient))).not.toThrow();
    await expect(pending!.catch(code)).resolves.toBe("bad_arguments");
    expect(calls).toEqual([]);
  });

  it("a shell that throws for another reason rejects with bridge_failed", async () => {
    const { shell } = installFakeShell();
    shell.invoke = () => {
      throw new Error("handler gone");
    };
    await expect(mailClient.settings().catch(code)).resolves.toBe("bridge_failed");
  });

  it("a listen that throws, or gives no way to unsubscribe, rejects with listen_failed", async () => {
    const { shell } = installFakeShell();
    shell.listen = () => {
      throw new Error("no listeners here");
    };
    await expect(listenEvent("menu", () => {}).catch(code)).resolves.toBe("listen_failed");
    shell.listen = () => undefined as unknown as () => void;
    await expect(listenEvent("menu", () => {}).catch(code)).resolves.toBe("listen_failed");
  });
});

describe("framework facilities inside the webview", () => {
  it("send the shapes the shell's command layer expects", async () => {
    const { calls } = installFakeShell((cmd) =>
      cmd === "plugin:dialog|message"
        ? true
        : cmd === "plugin:dialog|open"
          ? "/one/file"
          : cmd === "plugin:dialog|save"
            ? "/a/b.txt"
            : cmd === "plugin:autostart|is_enabled"
              ? true
              : null,
    );
    expect(await askDialog("Sure?")).toBe(true);
    expect(await openFilesDialog({ images: true })).toEqual(["/one/file"]); // one path is normalised to a list
    expect(await saveFileDialog("logs.txt")).toBe("/a/b.txt");
    await openUrl("https://example.com/");
    await revealItemInDir("/a/b.txt");
    expect(await startAtLogin.isEnabled()).toBe(true);
    await startAtLogin.setEnabled(true);
    await startAtLogin.setEnabled(false);
    await currentWindow.minimize();
    await currentWindow.toggleMaximize();
    await currentWindow.close();
    expect(calls).toStrictEqual([
      { cmd: "plugin:dialog|message", args: { message: "Sure?", title: null, kind: "warning", buttons: "YesNo" } },
      {
        cmd: "plugin:dialog|open",
        args: {
          multiple: true,
          directory: false,
          filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp", "heic"] }],
        },
      },
      { cmd: "plugin:dialog|save", args: { defaultPath: "logs.txt" } },
      { cmd: "plugin:opener|open_url", args: { url: "https://example.com/" } },
      { cmd: "plugin:opener|reveal_item_in_dir", args: { path: "/a/b.txt" } },
      { cmd: "plugin:autostart|is_enabled", args: {} },
      { cmd: "plugin:autostart|enable", args: {} },
      { cmd: "plugin:autostart|disable", args: {} },
      { cmd: "plugin:window|minimize", args: { label: "main" } },
      { cmd: "plugin:window|toggle_maximize", args: { label: "main" } },
      { cmd: "plugin:window|close", args: { label: "main" } },
    ]);
  });

  it("a cancelled open dialog gives an empty list; focus changes arrive as a flag", async () => {
    const { emit } = installFakeShell(() => null);
    expect(await openFilesDialog()).toEqual([]);
    const seen: boolean[] = [];
    const off = await currentWindow.onFocusChanged((f) => seen.push(f));
    emit("focus-changed", false);
    emit("focus-changed", true);
    off();
    emit("focus-changed", false);
    expect(seen).toEqual([false, true]);
  });

  it("listenEvent resolves to an unsubscribe function", async () => {
    const { emit } = installFakeShell();
    const got = vi.fn();
    const off = await listenEvent("menu", got);
    emit("menu", "refresh");
    off();
    emit("menu", "settings");
    expect(got.mock.calls).toEqual([["refresh"]]);
  });
});

describe("addresses", () => {
  it.each([
    ["https://api.kestrelwing.com/v1", "https://api.kestrelwing.com"],
    ["https://api.kestrelwing.com/v1/", "https://api.kestrelwing.com"],
    ["http://localhost:4000/v1", "http://localhost:3000"],
    ["https://127.0.0.1:8443/v1/", "https://127.0.0.1:3000"],
    ["http://localhost/v1", "http://localhost"],
    ["http://localhost:4000/api/v1", "http://localhost:4000/api"],
    ["https://example.com:4000/v1", "https://example.com:4000"],
    ["https://x.io/v10", "https://x.io/v10"],
  ])("webOrigin(%s) is %s", (api, web) => expect(webOrigin(api)).toBe(web));

  it("webAppUrl asks the origin once and puts a slash before the path", async () => {
    const ask = vi.fn(async () => "http://localhost:4000/v1");
    const url = makeWebAppUrl(ask);
    expect(await url("billing")).toBe("http://localhost:3000/billing");
    expect(await url("/team")).toBe("http://localhost:3000/team");
    expect(ask).toHaveBeenCalledTimes(1);
  });

  it("partUrlBase follows the desk inside the webview", () => {
    installFakeShell();
    expect(partUrlBase("win")).toBe("http://kw-part.localhost/");
    expect(partUrlBase("linux")).toBe("kw-part://");
    expect(partUrlBase("mac")).toBe("kw-part://");
  });
});

describe("errors", () => {
  it.each<[unknown, boolean, string]>([
    [{ code: "x", message: "Nope." }, true, "Nope."],
    [{ code: "x" }, false, "[object Object]"],
    ["Update failed: disk full", false, "Update failed: disk full"],
    [null, false, "null"],
    [{ code: "x", message: 7 }, true, "7"],
  ])("%j: engine error %s, text %s", (value, engine, text) => {
    expect(isEngineError(value)).toBe(engine);
    expect(errorText(value)).toBe(text);
  });
});

describe("detectDesk", () => {
  const storage = (v: string | null) => ({ getItem: () => v });
  it.each<[string | null, string | undefined, string]>([
    ["linux", "windows", "linux"],
    ["win", "linux", "win"],
    ["mac", "linux", "mac"],
    ["Linux", "windows", "win"],
    ["windows", "linux", "linux"],
    [null, "windows", "win"],
    [null, "linux", "linux"],
    [null, "freebsd", "mac"],
    [null, undefined, "mac"],
  ])("override %s on %s is %s", (override, platform, desk) =>
    expect(detectDesk(storage(override), platform)).toBe(desk),
  );

  it("reads the shell's platform word by default", () => {
    installFakeShell();
    expect(detectDesk()).toBe("linux");
  });
});

describe("base64", () => {
  it("round-trips bytes past one chunk, with every byte value", () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7) % 256);
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString("base64"));
    // Compared as buffers: element-wise deep equality of large arrays is needlessly slow.
    expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(bytes))).toBe(true);
    expect(bytesToBase64(new Uint8Array())).toBe("");
  });
});
