import type { ErrorEnvelope, JsonValue } from "./contract";

/** The error envelope a failed engine call rejects with. */
export type EngineError = ErrorEnvelope;

/** True of any non-null object with both a `code` and a `message` key; nothing else is checked. */
export function isEngineError(value: unknown): value is EngineError {
  return typeof value === "object" && value !== null && "code" in value && "message" in value;
}

/** The text a screen shows for a failure: the envelope's message, else the value as text. */
export function errorText(value: unknown): string {
  return isEngineError(value) ? String(value.message) : String(value);
}

/**
 * Failures of the page's own road to the shell. They reject in the envelope's form, so screens
 * show them like any engine failure.
 */
const CLIENT_ERRORS = {
  bridge_missing: ["Refused", "Kestrelwing Mail can't reach its engine from this window."],
  bad_arguments: ["Validation", "This request could not be sent: one of its values can't be written as JSON."],
  bridge_failed: ["Server", "The window's link to its engine failed."],
  bad_answer: ["Server", "The answer came back in a form Kestrelwing Mail can't read."],
  bytes_unavailable: ["Server", "The file's contents could not be fetched."],
  listen_failed: ["Refused", "Kestrelwing Mail could not follow changes from its engine."],
} as const satisfies Record<string, readonly [ErrorEnvelope["kind"], string]>;

export type ClientErrorCode = keyof typeof CLIENT_ERRORS;

export function clientError(code: ClientErrorCode, detail: JsonValue = null): EngineError {
  const [kind, message] = CLIENT_ERRORS[code];
  return { kind, code, message, fields: [], detail, retryAfterMs: null };
}

export function isClientError(value: unknown, code: ClientErrorCode): boolean {
  return isEngineError(value) && value.code === code;
}
