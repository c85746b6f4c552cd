// The page's fetch hook: every request to "{workspace base}/v1/" goes to the engine's
// workspaceRequest, which sends it with the workspace sign-in the engine holds, and its answer comes
// back as an ordinary HTTP response. Other requests pass untouched. The page never holds a token.
import { base64ToBytes, bytesToBase64 } from "../engine/base64";
import { mailClient } from "../engine/client";
import type { WorkspaceAnswer, WorkspaceMethod, WorkspaceRequest } from "../engine/contract";
import { isEngineError } from "../engine/errors";
import { WORKSPACE_API_BASE } from "./client";

/** Sent on the window after every successful changing request (no payload). */
export const WORKSPACE_CHANGED = "kw:workspace-changed";

const INSTALLED = Symbol.for("kw.workspaceFetchBridge");

export type WorkspaceEngineCall = (accountId: string | null, request: WorkspaceRequest) => Promise<WorkspaceAnswer>;

const abortError = () => new DOMException("The operation was aborted.", "AbortError");

const STATUS_OF_KIND: Readonly<Record<string, number>> = { Auth: 401, Network: 503, RateLimited: 429 };

/** An engine refusal (or any other rejection) as the HTTP answer the workspace client reads. */
export function engineFailureResponse(failure: unknown): Response {
  const engine = isEngineError(failure);
  const status = engine ? (STATUS_OF_KIND[String((failure as { kind?: unknown }).kind)] ?? 403) : 500;
  const message = engine ? String(failure.message) : String(failure);
  const code = engine ? String(failure.code) : "desktop_error";
  return new Response(JSON.stringify({ message, error: { code, message } }), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

const EMPTY_STATUS = new Set([204, 205, 304]);

/** The engine's answer as a Response. */
export function answerResponse(answer: WorkspaceAnswer, method: string): Response {
  const headers = new Headers();
  if (answer.contentType) headers.set("Content-Type", answer.contentType);
  if (answer.contentDisposition) headers.set("Content-Disposition", answer.contentDisposition);
  if (answer.retryAfter) headers.set("Retry-After", answer.retryAfter);
  const empty = EMPTY_STATUS.has(answer.status) || method === "HEAD";
  const body = empty ? null : base64ToBytes(answer.body ?? "");
  return new Response(body as BodyInit | null, { status: answer.status, headers });
}

function urlOf(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

/** Whether the hook takes a request to this URL. */
export const isWorkspaceUrl = (url: string, base: string = WORKSPACE_API_BASE) => url.startsWith(`${base}/v1/`);

async function bodyBytes(
  input: RequestInfo | URL,
  init: RequestInit | undefined,
  method: string,
): Promise<{ bytes: Uint8Array; type: string | null }> {
  // A Request built from the call reads every body kind (text, form data, blobs) as the network
  // would send it, a multipart boundary included in its Content-Type.
  const request =
    input instanceof Request && init?.body === undefined
      ? input.clone()
      : new Request(urlOf(input), {
          method,
          body: init?.body ?? null,
          headers: init?.headers ?? (input instanceof Request ? input.headers : undefined),
        });
  const bytes = new Uint8Array(await request.arrayBuffer());
  return { bytes, type: request.headers.get("Content-Type") };
}

function headerOf(input: RequestInfo | URL, init: RequestInit | undefined, name: string): string | null {
  if (init?.headers !== undefined) return new Headers(init.headers).get(name);
  return input instanceof Request ? input.headers.get(name) : null;
}

/** Waits for the call or the signal; an abort rejects at once and the late answer is dropped. */
function raceAbort<T>(call: Promise<T>, signal: AbortSignal | null | undefined): Promise<T> {
  if (!signal) return call;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortError());
    signal.addEventListener("abort", onAbort, { once: true });
    call.then(
      (v) => {
        signal.removeEventListener("abort", onAbort);
        resolve(v);
      },
      (e: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(e as Error);
      },
    );
  });
}

/** The hook's handling of one workspace request. */
export async function routeWorkspaceFetch(
  input: RequestInfo | URL,
  init: RequestInit | undefined,
  accountId: string | null,
  call: WorkspaceEngineCall,
  base: string = WORKSPACE_API_BASE,
): Promise<Response> {
  const url = urlOf(input);
  const signal = init?.signal ?? (input instanceof Request ? input.signal : null);
  if (signal?.aborted) throw abortError();
  const method = (init?.method ?? (input instanceof Request ? input.method : "GET")).toUpperCase();
  let bytes: Uint8Array = new Uint8Array(0);
  let type: string | null = null;
  if (method !== "GET" && method !== "HEAD") ({ bytes, type } = await bodyBytes(input, init, method));
  if (signal?.aborted) throw abortError();
  const request: WorkspaceRequest = {
    method: method as WorkspaceMethod,
    path: url.slice(`${base}/v1`.length),
    contentType: bytes.length > 0 ? type : null,
    accept: headerOf(input, init, "Accept"),
    idempotencyKey: headerOf(input, init, "Idempotency-Key"),
    body: bytes.length > 0 ? bytesToBase64(bytes) : null,
  };
  let response: Response;
  try {
    response = answerResponse(await raceAbort(call(accountId, request), signal), method);
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    response = engineFailureResponse(e);
  }
  if (method !== "GET" && method !== "HEAD" && response.status < 400)
    window.dispatchEvent(new Event(WORKSPACE_CHANGED));
  return response;
}

/**
 * Installs the hook on the global fetch, once per page (a flag on the global object makes a second
 * install do nothing). `currentAccount` names the account whose workspace sign-in is preferred.
 */
export function installWorkspaceFetchBridge(
  currentAccount: () => string | null,
  call: WorkspaceEngineCall = (a, r) => mailClient.workspaceRequest(a, r),
  base: string = WORKSPACE_API_BASE,
): boolean {
  const global = globalThis as typeof globalThis & { [INSTALLED]?: boolean };
  if (global[INSTALLED]) return false;
  global[INSTALLED] = true;
  const unhooked = globalThis.fetch.bind(globalThis);
  globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    if (!isWorkspaceUrl(urlOf(input), base)) return unhooked(input, init);
    return routeWorkspaceFetch(input, init, currentAccount(), call, base);
  };
  return true;
}

/** Takes the hook away again (a test's fresh page). */
export function uninstallWorkspaceFetchBridgeForTests(original: typeof fetch): void {
  const global = globalThis as typeof globalThis & { [INSTALLED]?: boolean };
  Reflect.deleteProperty(global, INSTALLED);
  globalThis.fetch = original;
}
