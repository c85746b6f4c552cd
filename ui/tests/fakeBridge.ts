// A fake of the local AI bridge in front of the page's fetch: routes by "METHOD /path" on the
// bridge's address, each a JSON answer, a stream of chunks, or a function of the request. Calls
// are recorded with their init, so tests see time-outs, credentials and the address space.
export interface BridgeCall {
  method: string;
  path: string;
  json: unknown;
  init: RequestInit & { targetAddressSpace?: string };
}

export type BridgeReply =
  | { status?: number; json: unknown }
  | { status?: number; chunks: (string | Uint8Array)[] }
  | { hang: true }
  | { fail: string };

export type BridgeHandler = BridgeReply | ((call: BridgeCall) => BridgeReply | Promise<BridgeReply>);

const enc = new TextEncoder();

/** A streamed body of the given chunks (texts are UTF-8 encoded, byte arrays sent as they are). */
export function chunkedResponse(chunks: (string | Uint8Array)[], status = 200): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(typeof chunk === "string" ? enc.encode(chunk) : chunk);
      c.close();
    },
  });
  return new Response(body, { status, headers: { "Content-Type": "application/x-ndjson" } });
}

/** NDJSON lines of the events. */
export const ndjson = (...events: unknown[]) => events.map((e) => `${JSON.stringify(e)}\n`).join("");

/** Splits bytes of a text into pieces of `size` bytes (cutting inside characters on purpose). */
export function splitBytes(text: string, size: number): Uint8Array[] {
  const bytes = enc.encode(text);
  const out: Uint8Array[] = [];
  for (let i = 0; i < bytes.length; i += size) out.push(bytes.slice(i, i + size));
  return out;
}

export function fakeBridge(address = "http://localhost:4141", routes: Record<string, BridgeHandler> = {}) {
  const table: Record<string, BridgeHandler> = { ...routes };
  const calls: BridgeCall[] = [];
  const handle = async (url: string, init: RequestInit = {}): Promise<Response> => {
    const method = (init.method ?? "GET").toUpperCase();
    const path = url.slice(address.length);
    let json: unknown;
    try {
      json = typeof init.body === "string" ? JSON.parse(init.body) : undefined;
    } catch {
      json = undefined;
    }
    const call: BridgeCall = { method, path, json, init };
    calls.push(call);
    const handler = table[`${method} ${path}`];
    if (handler === undefined) throw new TypeError("Failed to fetch");
    const reply = typeof handler === "function" ? await handler(call) : handler;
    if ("fail" in reply) throw new TypeError(reply.fail);
    if ("hang" in reply) {
      return new Promise<Response>((_, reject) => {
        const signal = init.signal;
        signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")), {
          once: true,
        });
      });
    }
    if ("chunks" in reply) return chunkedResponse(reply.chunks, reply.status ?? 200);
    return new Response(JSON.stringify(reply.json), {
      status: reply.status ?? 200,
      headers: { "Content-Type": "application/json" },
    });
  };
  let previous: typeof fetch | null = null;
  return {
    calls,
    route(key: string, handler: BridgeHandler) {
      table[key] = handler;
    },
    callsTo: (key: string) => calls.filter((c) => `${c.method} ${c.path}` === key),
    /** Puts the fake in front of the current fetch (install after the workspace hook). */
    install() {
      previous = globalThis.fetch;
      const inner = previous;
      globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
        const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
        return url.startsWith(`${address}/`) ? handle(url, init) : inner(input, init);
      };
      return () => {
        if (previous) globalThis.fetch = previous;
      };
    },
  };
}

export type FakeBridge = ReturnType<typeof fakeBridge>;

export const CLAUDE = {
  id: "claude",
  label: "Claude",
  installed: true,
  defaultModel: "sonnet",
  models: [
    { id: "sonnet", label: "Sonnet", note: "Fast" },
    { id: "opus", label: "Opus", note: "Careful" },
  ],
};
export const CODEX = { id: "codex", label: "Codex", installed: false, defaultModel: null, models: [] };

/** A bridge that is paired, at `version`, on machine "desk", with Claude installed. */
export function onlineRoutes(version = 13): Record<string, BridgeHandler> {
  return {
    "GET /ping": { json: { paired: true, version } },
    "POST /pair": { json: { ok: true } },
    "GET /providers": { json: { bridge: { version, machine: "desk" }, providers: [CLAUDE, CODEX] } },
  };
}
