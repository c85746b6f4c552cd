// The page-side fake of the engine for screen tests: answers per engine method (a value, or a
// function of the call's arguments that may throw an error envelope), the log of calls, and core
// events sent as the shell would. A method without an answer fails as the engine's unknown
// methods do. Shell and framework commands answer through `commands` (null when absent). With
// `outside` the page runs as in an ordinary browser: `mail` goes through DevBridge's /call to the
// same answers, and DevBridge answers every other command itself.
import { vi } from "vitest";
import type { AccountView, EngineEvent, EngineMember, ErrorEnvelope, MessageSummary } from "../src/engine/contract";
import { installFakeShell } from "./fakeShell";

type Args = Record<string, unknown>;
export type FakeAnswer = unknown | ((args: Args) => unknown);

export function envelope(code: string, message: string, kind: ErrorEnvelope["kind"] = "Refused"): ErrorEnvelope {
  return { kind, code, message, fields: [], detail: null, retryAfterMs: null };
}

export interface FakeEngineOptions {
  commands?: Record<string, FakeAnswer>;
  platform?: string;
  outside?: boolean;
}

export function installFakeEngine(
  answers: Partial<Record<EngineMember, FakeAnswer>> = {},
  options: FakeEngineOptions = {},
) {
  const table: Partial<Record<string, FakeAnswer>> = { ...answers };
  const commands: Record<string, FakeAnswer> = { ...options.commands };
  const respond = (answer: FakeAnswer, args: Args) =>
    typeof answer === "function" ? (answer as (a: Args) => unknown)(args) : answer;
  const fake = installFakeShell((cmd, args) => {
    if (cmd === "mail") {
      const method = String(args.method);
      const answer = table[method];
      if (answer === undefined) throw envelope("unknown_method", `No such call: ${method}`);
      return respond(answer, (args.args ?? {}) as Args);
    }
    return cmd in commands ? respond(commands[cmd], args) : null;
  });
  if (options.platform) Object.assign(fake.shell, { platform: options.platform });
  if (options.outside) {
    Reflect.deleteProperty(window, "__KW__");
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
      const { method, args } = JSON.parse(String(init.body)) as { method: string; args: Args };
      try {
        return Response.json({ ok: (await fake.shell.invoke("mail", { method, args })) ?? null });
      } catch (err) {
        return Response.json({ err });
      }
    });
  }
  return {
    ...fake,
    /** Replaces (or adds) the answer of one method. */
    answer(method: EngineMember, value: FakeAnswer) {
      table[method] = value;
    },
    /** The arguments of each call of the method, in order. */
    callsOf(method: EngineMember): Args[] {
      return fake.calls
        .filter((c) => c.cmd === "mail" && c.args.method === method)
        .map((c) => (c.args.args ?? {}) as Args);
    },
    commandCalls(cmd: string): Args[] {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    core(event: EngineEvent) {
      fake.emit("core-event", event);
    },
  };
}

export type FakeEngine = ReturnType<typeof installFakeEngine>;

let nextId = 1;

/** An account as the engine lists it; fields given replace the defaults. */
/** A list row: an ordinary received message, an hour old; `fields` override. */
export function summary(fields: Partial<MessageSummary> & { id: string }): MessageSummary {
  return {
    accountId: "acc-1",
    accountAddress: "demo@kestrelwing.test",
    folder: "inbox",
    threadId: null,
    threadCount: 1,
    threadHasMe: false,
    from: "ann@outside.test",
    fromName: "Ann Lee",
    to: "demo@kestrelwing.test",
    toName: null,
    subject: `Subject ${fields.id}`,
    snippet: "",
    label: null,
    labelColor: null,
    avatarColor: null,
    unread: false,
    starred: false,
    hasAttachments: false,
    receivedAt: Date.now() - 3600000,
    status: null,
    outgoing: false,
    authSummary: null,
    authFailChip: null,
    pending: false,
    source: "server",
    scheduledAt: null,
    scheduleError: null,
    snoozedUntil: null,
    resurfacedAt: null,
    ...fields,
  };
}

export function account(fields: Partial<AccountView> & { address: string }): AccountView {
  return {
    id: `acc-${nextId++}`,
    displayName: "",
    color: "#1795cf",
    state: "active",
    lockedSince: null,
    askPassword: false,
    notify: true,
    unread: 0,
    lastSyncAt: null,
    aliases: [],
    lockMessage: null,
    viaAccount: null,
    viaGoogle: false,
    viaApple: false,
    ...fields,
  };
}
