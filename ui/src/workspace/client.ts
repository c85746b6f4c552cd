// The workspace screens' web client: requests against the workspace API base with the token
// cookie (if any), retries of 429 answers for requests that may be sent twice, the error type, and
// the session check of a revoked sign-in. In the desktop every "{base}/v1/" request is taken by the
// fetch hook (fetchBridge.ts) and sent by the engine, which holds the workspace sign-in.

/** The workspace web API's origin; every route is this, then "/v1", then the route's path. */
export const WORKSPACE_API_BASE: string =
  typeof __KW_WORKSPACE_API__ === "string" ? __KW_WORKSPACE_API__ : "https://api.kestrelwing.com";

/** The base the raw fetches of the screens build on (the hook routes them too). */
export const workspaceApiUrl = (path: string) => `${WORKSPACE_API_BASE}/v1${path}`;

export const TOKEN_COOKIE = "kw_token";
export const MAX_RETRIES = 2;
export const MAX_RETRY_WAIT_MS = 5000;

/** The client's failure; its name is "ApiError" (unrelated to the engine's error envelope). */
export class WorkspaceApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, message: string, body?: unknown) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
}

/** The failure of a streamed AI request. */
export class AssistError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(message: string, status: number, code: string) {
    super(message);
    this.name = "AssistError";
    this.status = status;
    this.code = code;
  }
}

/** The token cookie's value, or null (the desktop page never sets it). */
export function workspaceToken(cookies: string = document.cookie): string | null {
  const prefix = `${TOKEN_COOKIE}=`;
  const entry = cookies.split("; ").find((c) => c.startsWith(prefix));
  if (entry === undefined) return null;
  try {
    return decodeURIComponent(entry.slice(prefix.length)) || null;
  } catch {
    return null;
  }
}

export function clearWorkspaceToken(): void {
  document.cookie = `${TOKEN_COOKIE}=; path=/; max-age=0; samesite=lax`;
}

export type SessionEndReason = "session_renew" | "session_revoked";

const RENEW_MESSAGE = "Your session needs to be renewed. Please sign in again.";

type SessionSink = (reason: SessionEndReason) => void;
let sessionSink: SessionSink = () => {};

/**
 * Where an ended session goes. The desktop serves no sign-in page and leaving the page would lose
 * unsaved work, so the start step hands in a sink that drops the cached workspace answers instead.
 */
export function setSessionSink(sink: SessionSink): void {
  sessionSink = sink;
}

const objectOr = (v: unknown): Record<string, unknown> | null =>
  typeof v === "object" && v !== null ? (v as Record<string, unknown>) : null;

/**
 * For a 401 whose body says "session_revoked": clears the token cookie and tells the sink why.
 * Returns the reason when it acted, else null.
 */
export function checkSession(status: number, body: unknown): SessionEndReason | null {
  if (typeof window === "undefined" || status !== 401) return null;
  const error = objectOr(objectOr(body)?.error);
  if (error?.code !== "session_revoked") return null;
  clearWorkspaceToken();
  const top = objectOr(body)?.message;
  const message = typeof top === "string" ? top : error.message;
  const reason: SessionEndReason = message === RENEW_MESSAGE ? "session_renew" : "session_revoked";
  sessionSink(reason);
  return reason;
}

/** The wait a Retry-After value asks for, in ms, or null when absent or unreadable. */
export function retryAfterMs(value: string | null, now: number = Date.now()): number | null {
  if (value === null) return null;
  const text = value.trim();
  if (/^\d+$/.test(text)) return Math.max(0, Number(text) * 1000);
  const at = Date.parse(text);
  return Number.isNaN(at) ? null : Math.max(0, at - now);
}

/** The message of a failed answer's body: its message (an array joined), else error.message. */
export function failureMessage(status: number, body: unknown): string {
  const b = objectOr(body);
  const m = b?.message;
  if (Array.isArray(m)) return m.join(", ");
  if (typeof m === "string" && m !== "") return m;
  const inner = objectOr(b?.error)?.message;
  if (typeof inner === "string" && inner !== "") return inner;
  return `Request failed (${status})`;
}

export interface RequestOptions {
  json?: unknown;
  headers?: Record<string, string>;
  method?: string;
  body?: BodyInit | null;
  signal?: AbortSignal;
}

const abortError = () => new DOMException("The operation was aborted.", "AbortError");

/** Waits ms, or until the signal aborts (then resolves false). */
function pause(ms: number, signal?: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve(false);
    const onAbort = () => {
      clearTimeout(timer);
      resolve(false);
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve(true);
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

const hasHeader = (headers: Headers, name: string) => headers.has(name);

/** One workspace request: the decoded JSON answer, undefined for 204; rejects with WorkspaceApiError. */
export async function workspaceApi<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  const headers = new Headers(options.headers);
  const token = workspaceToken();
  if (token !== null) headers.set("Authorization", `Bearer ${token}`);
  let body = options.body ?? null;
  if (options.json !== undefined) {
    headers.set("Content-Type", "application/json");
    body = JSON.stringify(options.json);
  }
  const method = (options.method ?? "GET").toUpperCase();
  const stream = typeof ReadableStream !== "undefined" && body instanceof ReadableStream;
  const retryable = (method === "GET" || hasHeader(headers, "Idempotency-Key")) && !stream;
  let retries = 0;
  let answer: Response;
  for (;;) {
    if (options.signal?.aborted) throw abortError();
    answer = await fetch(workspaceApiUrl(path), { method, headers, body, signal: options.signal });
    if (answer.status !== 429 || !retryable || retries >= MAX_RETRIES) break;
    const asked = retryAfterMs(answer.headers.get("Retry-After"));
    if ((asked !== null && asked > MAX_RETRY_WAIT_MS) || options.signal?.aborted) break;
    retries++;
    const wait = asked ?? Math.min(300 * retries + Math.random() * 300, MAX_RETRY_WAIT_MS);
    await answer.body?.cancel().catch(() => {});
    if (!(await pause(wait, options.signal))) throw abortError();
  }
  if (!answer.ok) {
    let decoded: unknown;
    try {
      decoded = await answer.json();
    } catch {
      decoded = undefined;
    }
    const message = failureMessage(answer.status, decoded);
    checkSession(answer.status, decoded);
    throw new WorkspaceApiError(answer.status, message, decoded);
  }
  if (answer.status === 204) return undefined as T;
  return (await answer.json()) as T;
}
