// The page-side fake of the workspace web API behind the engine's workspaceRequest: routes by
// method and path pattern ("GET /sandboxes/:id/messages"), each a fixed answer or a function of the
// request. Install it as the fake engine's workspaceRequest answer, with the fetch hook in front, so
// screens run their real client, hook and base64 both ways.
import { base64ToBytes, bytesToBase64 } from "../src/engine/base64";
import type { WorkspaceAnswer, WorkspaceRequest } from "../src/engine/contract";
import { envelope, type FakeEngine } from "./fakeEngine";
import { installWorkspaceFetchBridge, uninstallWorkspaceFetchBridgeForTests } from "../src/workspace/fetchBridge";

export interface WsReply {
  status?: number;
  /** Sent as JSON (Content-Type application/json). */
  json?: unknown;
  /** Sent as it stands. */
  text?: string;
  contentType?: string;
  contentDisposition?: string;
  retryAfter?: string;
}

export interface WsCall {
  method: string;
  path: string;
  /** The route's path without its query. */
  route: string;
  query: URLSearchParams;
  params: Record<string, string>;
  /** The body as text, or null. */
  body: string | null;
  /** The body decoded as JSON, or undefined. */
  json: unknown;
  request: WorkspaceRequest;
  accountId: string | null;
}

export type WsHandler = WsReply | ((call: WsCall) => WsReply | Promise<WsReply>);

function match(pattern: string, route: string): Record<string, string> | null {
  const p = pattern.split("/");
  const r = route.split("/");
  if (p.length !== r.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < p.length; i++) {
    if (p[i].startsWith(":")) params[p[i].slice(1)] = decodeURIComponent(r[i]);
    else if (p[i] !== r[i]) return null;
  }
  return params;
}

export function replyAnswer(reply: WsReply): WorkspaceAnswer {
  const text = reply.json !== undefined ? JSON.stringify(reply.json) : (reply.text ?? "");
  return {
    status: reply.status ?? 200,
    contentType:
      reply.contentType ??
      (reply.json !== undefined ? "application/json" : reply.text !== undefined ? "text/plain" : null),
    contentDisposition: reply.contentDisposition ?? null,
    retryAfter: reply.retryAfter ?? null,
    body: bytesToBase64(new TextEncoder().encode(text)),
  };
}

/** A workspace fake: its answer function for workspaceRequest, the calls it saw, and route changes. */
export function fakeWorkspace(routes: Record<string, WsHandler> = {}) {
  const table: Record<string, WsHandler> = { ...routes };
  const calls: WsCall[] = [];
  const answer = async (args: Record<string, unknown>): Promise<WorkspaceAnswer> => {
    const request = args.request as WorkspaceRequest;
    const [route, q = ""] = request.path.split("?");
    const body = request.body ? new TextDecoder().decode(base64ToBytes(request.body)) : null;
    let json: unknown;
    try {
      json = body === null ? undefined : JSON.parse(body);
    } catch {
      json = undefined;
    }
    // A fixed path ("/companies/agent-settings") wins over a pattern that would also take it
    // ("/companies/:id"), as on the service.
    const entries = Object.entries(table).sort(([a], [b]) => Number(a.includes(":")) - Number(b.includes(":")));
    for (const [key, handler] of entries) {
      const [method, pattern] = key.split(" ");
      if (method !== request.method) continue;
      const params = match(pattern, route);
      if (params === null) continue;
      const call: WsCall = {
        method,
        path: request.path,
        route,
        query: new URLSearchParams(q),
        params,
        body,
        json,
        request,
        accountId: (args.accountId as string | null) ?? null,
      };
      calls.push(call);
      return replyAnswer(typeof handler === "function" ? await handler(call) : handler);
    }
    calls.push({
      method: request.method,
      path: request.path,
      route,
      query: new URLSearchParams(q),
      params: {},
      body,
      json,
      request,
      accountId: null,
    });
    throw envelope("workspace_route_not_allowed", "Kestrelwing Mail can't do that here. Open the dashboard to do it.");
  };
  return {
    answer,
    calls,
    route(key: string, handler: WsHandler) {
      table[key] = handler;
    },
    /** The calls of one "METHOD /pattern" key's routes, by method and route path. */
    callsTo(method: string, route: string) {
      return calls.filter((c) => c.method === method && c.route === route);
    },
  };
}

export type FakeWorkspace = ReturnType<typeof fakeWorkspace>;

const realFetch = globalThis.fetch;

/** The fetch hook over the fake engine (whose workspaceRequest the fake answers); returns the uninstall. */
export function hookWorkspace(
  engine: FakeEngine,
  ws: FakeWorkspace,
  accountId: () => string | null = () => null,
): () => void {
  engine.answer("workspaceRequest", ws.answer);
  uninstallWorkspaceFetchBridgeForTests(realFetch);
  installWorkspaceFetchBridge(accountId);
  return () => uninstallWorkspaceFetchBridgeForTests(realFetch);
}
