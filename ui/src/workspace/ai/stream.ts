// The streamed answer shared by the bridge and the service's AI: one JSON object per line. Result
// lines are kept (the last one wins), an error line fails the call, every other line is an event.
import { AssistError, failureMessage, workspaceApiUrl, workspaceToken } from "../client";

export type AssistEvent =
  | { type: "status"; text: string }
  | { type: "thinking"; tokens: number }
  | { type: "tool"; id: string; name: string; input: string }
  | { type: "tool_end"; id: string; ok: boolean; note: string }
  | { type: "progress"; chars: number }
  | { type: "log"; text: string }
  | { type: string; [key: string]: unknown };

export type AssistResult = Record<string, unknown>;

const objectOr = (v: unknown): Record<string, unknown> | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** Reads a streamed answer to its result; the events before it go to `onEvent`. */
export async function readAssistStream(
  answer: Response,
  onEvent: (event: AssistEvent) => void = () => {},
): Promise<AssistResult> {
  if (!answer.ok) {
    let body: unknown;
    try {
      body = await answer.json();
    } catch {
      body = undefined;
    }
    const code = objectOr(objectOr(body)?.error)?.code;
    throw new AssistError(
      failureMessage(answer.status, body),
      answer.status,
      typeof code === "string" && code !== "" ? code : "request_failed",
    );
  }
  if (answer.body === null) throw new AssistError("No answer", 502, "empty");
  const reader = answer.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let result: AssistResult | null = null;
  let pending = "";
  const take = (line: string) => {
    if (line.trim() === "") return;
    let event: Record<string, unknown> | null;
    try {
      event = objectOr(JSON.parse(line));
    } catch {
      throw new AssistError("The assistant sent an answer that could not be read.", 502, "bad_stream");
    }
    if (event === null)
      throw new AssistError("The assistant sent an answer that could not be read.", 502, "bad_stream");
    if (event.type === "result") {
      const { type: _type, ...rest } = event;
      result = rest;
    } else if (event.type === "error") {
      const message =
        typeof event.message === "string" && event.message !== "" ? event.message : "The assistant failed";
      const status = typeof event.status === "number" ? event.status : 502;
      const code = typeof event.code === "string" && event.code !== "" ? event.code : "ai_error";
      throw new AssistError(message, status, code);
    } else {
      onEvent(event as AssistEvent);
    }
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      pending += done ? decoder.decode() : decoder.decode(value, { stream: true });
      let at = pending.indexOf("\n");
      while (at >= 0) {
        take(pending.slice(0, at));
        pending = pending.slice(at + 1);
        at = pending.indexOf("\n");
      }
      if (done) break;
    }
    take(pending);
  } catch (e) {
    void reader.cancel().catch(() => {});
    throw e;
  }
  if (result === null) throw new AssistError("The answer ended before a result arrived.", 502, "ai_incomplete");
  return result;
}

/**
 * A streamed workspace request, fetched directly with the token cookie (if any); in the desktop
 * the fetch hook sends it through the engine, so the whole stream arrives at once.
 */
export async function workspaceStream(
  path: string,
  body: unknown,
  onEvent: (event: AssistEvent) => void,
  signal?: AbortSignal,
): Promise<AssistResult> {
  const headers: Record<string, string> = { "Content-Type": "application/json", Accept: "application/x-ndjson" };
  const token = workspaceToken();
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  const answer = await fetch(workspaceApiUrl(path), { method: "POST", headers, body: JSON.stringify(body), signal });
  return readAssistStream(answer, onEvent);
}
