// The seam between page and shell, from both sides: the shell's own page script
// (src/engine/shellScript.js, which the shell embeds and injects) runs in this document, and the
// page's client talks through it to a stand-in of the shell's message handler that reads messages
// the way the shell does (the page load's nonce, then {cmd, args}) and answers {"ok"} or {"err"}
// texts. Events arrive as the shell's evaluated emit text, taken from shell/src/window/bridge.cpp.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import SHELL_SCRIPT from "../src/engine/shellScript.js?raw";
import { invokeCommand, listenEvent, mailClient } from "../src/engine/client";
import { errorText } from "../src/engine/errors";

const BRIDGE_CPP = readFileSync(resolve(__dirname, "../../shell/src/window/bridge.cpp"), "utf8");

/** The shell's way of running an event into the page, with its two placeholders filled. */
function emitText(event: string, payload: unknown): string {
  const format = /"(window\.__KW__[^"]*\.emit\(\{\}, \{\}\);)"/.exec(BRIDGE_CPP)?.[1];
  if (!format) throw new Error("no emit text in shell/src/window/bridge.cpp");
  return format.replace("{}", JSON.stringify(event)).replace("{}", JSON.stringify(payload));
}

/** The shell's reply to a call answered with raw bytes, for the token given. */
function bytesReply(token: string): string {
  const format = /R"\((\{\{"ok":[^)]*"\{\}"[^)]*)\)"/.exec(BRIDGE_CPP)?.[1];
  if (!format) throw new Error("no raw-bytes reply in shell/src/window/bridge.cpp");
  return format.replaceAll("{{", "{").replaceAll("}}", "}").replace("{}", token);
}

const NONCE = "5f".repeat(32);
const ENVELOPE = {
  code: "not_found",
  detail: null,
  fields: [],
  kind: "Refused",
  message: "This message is no longer on this device.",
  retryAfterMs: null,
};
const posted: string[] = [];

/** The shell's message handler: only messages that carry the nonce get an answer. */
function answer(text: string): Promise<string> {
  posted.push(text);
  if (!text.startsWith(NONCE)) return new Promise(() => {});
  const { cmd, args } = JSON.parse(text.slice(NONCE.length)) as { cmd: string; args: { method?: string } };
  const reply = (body: unknown) => Promise.resolve(JSON.stringify(body));
  if (cmd === "mail" && args.method === "settings") return reply({ ok: { theme: "dark" } });
  if (cmd === "mail") return reply({ err: ENVELOPE });
  if (cmd === "attachment_bytes") return Promise.resolve(bytesReply("tok-1"));
  if (cmd === "make_default_mail_app") return reply({ err: "Could not make Kestrelwing Mail the default mail app." });
  return reply({ ok: null });
}

beforeAll(() => {
  Object.assign(window, { webkit: { messageHandlers: { kw: { postMessage: answer } } } });
  // Run as the shell injects it: a script of the page's own window, before the page's code uses it.
  (0, eval)(SHELL_SCRIPT.replace("@KW_NONCE@", NONCE));
});

afterEach(() => {
  posted.length = 0;
  vi.unstubAllGlobals();
});

describe("the shell's user script with the page's client", () => {
  it("installs the bridge for good, with the platform word", () => {
    expect(window.__KW__?.platform).toBe("linux");
    expect(Object.getOwnPropertyDescriptor(window, "__KW__")?.configurable).toBe(false);
  });

  it("an engine call goes out as nonce + {cmd, args} and resolves with the ok value", async () => {
    await expect(mailClient.settings()).resolves.toEqual({ theme: "dark" });
    expect(posted).toEqual([`${NONCE}{"cmd":"mail","args":{"method":"settings","args":{}}}`]);
  });

  it("an error envelope rejects unchanged; a plain-text refusal rejects as its text", async () => {
    await expect(mailClient.openMessage("m1")).rejects.toEqual(ENVELOPE);
    const refusal = await invokeCommand("make_default_mail_app").catch((e: unknown) => e);
    expect(errorText(refusal)).toBe("Could not make Kestrelwing Mail the default mail app.");
  });

  it("a bytes answer is a token whose bytes come once from the page's own origin", async () => {
    const fetch = vi.fn(async (_url: URL) => new Response(new Uint8Array([7, 8, 9])));
    vi.stubGlobal("fetch", fetch);
    expect(await mailClient.attachmentBytes("m1", "2")).toEqual(new Uint8Array([7, 8, 9]));
    expect(fetch.mock.calls.map((c) => String(c[0]))).toEqual([`${window.location.origin}/__bytes/tok-1`]);
  });

  it("arguments JSON cannot carry reject, they do not throw", async () => {
    let pending: Promise<unknown> | undefined;
    expect(() => (pending = mailClient.snooze(["m1"], 1n as unknown as number))).not.toThrow();
    await expect(pending).rejects.toBeDefined();
    expect(posted).toEqual([]);
  });

  it("events reach listeners until they unlisten, and one failing listener keeps none from its event", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const heard = vi.fn();
    const offBroken = await listenEvent("core-event", () => {
      throw new Error("a screen's bug");
    });
    const off = await listenEvent("core-event", heard);
    (0, eval)(emitText("core-event", { type: "accountsChanged" }));
    off();
    offBroken();
    (0, eval)(emitText("core-event", { type: "outboxChanged", item: null }));
    expect(heard.mock.calls).toEqual([[{ type: "accountsChanged" }]]);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });
});
