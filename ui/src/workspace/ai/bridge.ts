// The local AI bridge: a small program the user runs on this computer, reached over loopback HTTP
// straight from the page. Its address and whether it was paired live in local storage. Only a
// loopback address is ever used, so company context, drafts and recipients stay on this computer,
// and no credential of any kind goes with a bridge call.
import { readServerProviders, type ServerProvider } from "../agent/settings";

export const BRIDGE_URL_KEY = "kestrelwing-ai-bridge-url";
export const BRIDGE_PAIRED_KEY = "kestrelwing-ai-bridge-paired";
export const DEFAULT_BRIDGE_URL = "http://localhost:4141";

export const PING_MS = 90000;
export const QUIET_PING_MS = 2500;
export const PAIR_MS = 130000;
export const PROVIDERS_MS = 15000;

export const NOT_LOOPBACK_ADDRESS =
  "The AI bridge runs on this computer: use http://localhost or http://127.0.0.1 with its port.";

const LOOPBACK_PAGE = /^https?:\/\/(localhost|127\.0\.0\.1)(:\d+)?$/i;
const BRIDGE_ADDRESS = /^http:\/\/(localhost|127\.0\.0\.1):(\d{1,5})$/i;

/** Whether the page's own origin is a loopback one (the panels then probe by themselves). */
export function isLoopbackPage(origin: string = typeof window === "undefined" ? "" : window.location.origin): boolean {
  return LOOPBACK_PAGE.test(origin);
}

/** The address as the bridge client uses it, or null when it is not http on a loopback host with a port. */
export function loopbackAddress(text: string): string | null {
  const m = BRIDGE_ADDRESS.exec(text.trim().replace(/\/+$/, ""));
  if (m === null) return null;
  const port = Number(m[2]);
  if (port < 1 || port > 65535) return null;
  return `http://${m[1].toLowerCase()}:${port}`;
}

function storage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

/** The stored bridge address; the default when none, unreadable or not a loopback address. */
export function readBridgeUrl(): string {
  try {
    const stored = storage()?.getItem(BRIDGE_URL_KEY);
    return (stored && loopbackAddress(stored)) || DEFAULT_BRIDGE_URL;
  } catch {
    return DEFAULT_BRIDGE_URL;
  }
}

/**
 * Stores a typed address: trimmed, trailing slashes dropped, empty meaning the default. The default
 * removes the key; an address off this computer is refused (the default is used, and `refused`
 * says why). Gives the address now in use.
 */
export function storeBridgeUrl(typed: string): { address: string; refused: string | null } {
  const text = typed.trim().replace(/\/+$/, "");
  const address = text === "" ? DEFAULT_BRIDGE_URL : loopbackAddress(text);
  try {
    if (address === null || address === DEFAULT_BRIDGE_URL) storage()?.removeItem(BRIDGE_URL_KEY);
    else storage()?.setItem(BRIDGE_URL_KEY, address);
  } catch {
    // storage refused: the address still holds for this page
  }
  return address === null ? { address: DEFAULT_BRIDGE_URL, refused: NOT_LOOPBACK_ADDRESS } : { address, refused: null };
}

export function readPaired(): boolean {
  try {
    return storage()?.getItem(BRIDGE_PAIRED_KEY) === "1";
  } catch {
    return false;
  }
}

export function setPaired(paired: boolean): void {
  try {
    if (paired) storage()?.setItem(BRIDGE_PAIRED_KEY, "1");
    else storage()?.removeItem(BRIDGE_PAIRED_KEY);
  } catch {
    // storage refused: the flag reads false next time
  }
}

/** An AI the bridge or the service can run (both send the same record). */
export type Provider = ServerProvider;

export interface BridgeFacts {
  bridge: { version: number; machine: string };
  providers: Provider[];
}

const text = (v: unknown, fallback = "") => (typeof v === "string" ? v : fallback);
const objectOr = (v: unknown): Record<string, unknown> | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** A failed bridge call: the answer's message and code (code "denied": refused in the terminal). */
export class BridgeError extends Error {
  readonly code: string | null;
  readonly status: number | null;
  readonly timedOut: boolean;
  constructor(message: string, code: string | null, status: number | null, timedOut = false) {
    super(message);
    this.name = "BridgeError";
    this.code = code;
    this.status = status;
    this.timedOut = timedOut;
  }
}

/** Whether a failure is an abort (a time-out or Stop). */
export const isAbort = (e: unknown) =>
  (e instanceof DOMException && e.name === "AbortError") ||
  (e instanceof BridgeError && e.timedOut) ||
  (e instanceof Error && e.name === "AbortError");

async function decoded(answer: Response): Promise<Record<string, unknown> | null> {
  try {
    return objectOr(await answer.json());
  } catch {
    return null;
  }
}

export interface BridgeCallOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
}

/** The bridge's calls, each to `{address}{path}`, with no credentials and marked for the loopback space. */
export class AiBridgeClient {
  readonly address: string;
  constructor(address: string = readBridgeUrl()) {
    this.address = (loopbackAddress(address) ?? DEFAULT_BRIDGE_URL).replace(/\/+$/, "");
  }

  /** The raw answer; the time-out (if any) aborts it, and a time-out rejects as a timed-out BridgeError. */
  async send(path: string, method: "GET" | "POST", body: unknown, options: BridgeCallOptions = {}): Promise<Response> {
    const controller = new AbortController();
    const onAbort = () => controller.abort();
    options.signal?.addEventListener("abort", onAbort, { once: true });
    if (options.signal?.aborted) controller.abort();
    let timedOut = false;
    const timer =
      options.timeoutMs === undefined
        ? null
        : setTimeout(() => {
            timedOut = true;
            controller.abort();
          }, options.timeoutMs);
    const init: RequestInit & { targetAddressSpace?: string } = {
      method,
      credentials: "omit",
      referrerPolicy: "no-referrer",
      signal: controller.signal,
      targetAddressSpace: "loopback",
      ...(body === undefined ? {} : { headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) }),
    };
    try {
      return await fetch(`${this.address}${path}`, init);
    } catch (e) {
      if (timedOut) throw new BridgeError("The bridge did not answer in time.", "timeout", null, true);
      throw e;
    } finally {
      if (timer !== null) clearTimeout(timer);
      options.signal?.removeEventListener("abort", onAbort);
    }
  }

  private async call(
    path: string,
    method: "GET" | "POST",
    timeoutMs: number,
    body?: unknown,
  ): Promise<Record<string, unknown>> {
    const answer = await this.send(path, method, body, { timeoutMs });
    const json = await decoded(answer);
    if (!answer.ok) {
      const error = objectOr(json?.error);
      throw new BridgeError(
        text(error?.message) || `Bridge answered ${answer.status}`,
        typeof error?.code === "string" ? error.code : null,
        answer.status,
      );
    }
    return json ?? {};
  }

  ping(quiet = false): Promise<{ paired: boolean; version: number }> {
    return this.call("/ping", "GET", quiet ? QUIET_PING_MS : PING_MS).then((j) => ({
      paired: j.paired === true,
      version: typeof j.version === "number" ? j.version : 0,
    }));
  }

  pair(): Promise<unknown> {
    return this.call("/pair", "POST", PAIR_MS, {});
  }

  async providers(): Promise<BridgeFacts> {
    const j = await this.call("/providers", "GET", PROVIDERS_MS);
    const bridge = objectOr(j.bridge);
    return {
      bridge: { version: typeof bridge?.version === "number" ? bridge.version : 0, machine: text(bridge?.machine) },
      providers: readServerProviders(j.providers ?? []),
    };
  }

  async openingLine(
    request: { provider: string; model: string; facts: unknown; avoid: unknown },
    signal?: AbortSignal,
  ): Promise<{ line: string; provider: string; model: string }> {
    const answer = await this.send("/opening-line", "POST", request, { signal });
    const j = await decoded(answer);
    if (!answer.ok)
      throw new BridgeError(
        text(objectOr(j?.error)?.message) || `The AI bridge answered ${answer.status}`,
        text(objectOr(j?.error)?.code) || null,
        answer.status,
      );
    const line = text(j?.line).trim();
    if (line === "") throw new BridgeError("The AI bridge answered without a line.", "empty", answer.status);
    return { line, provider: text(j?.provider, request.provider), model: text(j?.model, request.model) };
  }

  companyAssist(
    request: { provider: string; model: string; message: string; history?: unknown; context: unknown },
    signal?: AbortSignal,
  ): Promise<Response> {
    return this.send("/company-assist", "POST", request, { signal });
  }

  emailAssist(
    request: { provider: string; model: string; message: string; history: unknown; context: unknown },
    signal?: AbortSignal,
  ): Promise<Response> {
    return this.send("/email-assist", "POST", request, { signal });
  }
}
