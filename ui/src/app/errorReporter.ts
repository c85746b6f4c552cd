// Reports the page's uncaught errors to the engine's diagnostics, at most five per page run.
// Rejections that carry an engine error were answered by the engine and are not the page's fault.
import { mailClient } from "../engine/client";
import { isEngineError } from "../engine/errors";

export const MAX_REPORTS = 5;

export type Report = (message: string, stack: string | null) => Promise<unknown>;

const sendReport: Report = (message, stack) => mailClient.reportError("javascript", message, stack);

function stackOf(value: unknown): string | null {
  return value instanceof Error && typeof value.stack === "string" ? value.stack : null;
}

/** Installs the reporter on the window; the returned function removes it. */
export function installErrorReporter(target: Window = window, report: Report = sendReport): () => void {
  let sent = 0;
  const send = (message: string, stack: string | null) => {
    if (sent >= MAX_REPORTS) return;
    sent++;
    report(message || "Unknown error", stack).catch(() => {});
  };
  const onError = (e: ErrorEvent) => send(String(e.message ?? ""), stackOf(e.error));
  const onRejection = (e: PromiseRejectionEvent) => {
    const reason: unknown = e.reason;
    if (isEngineError(reason)) return;
    if (reason instanceof Error) send(reason.message, stackOf(reason));
    else send(String(reason), null);
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
