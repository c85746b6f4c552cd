/** The error envelope a failed engine call rejects with. */
export interface EngineError {
  kind: "Network" | "Auth" | "RateLimited" | "Validation" | "Refused" | "Server";
  code: string;
  message: string;
  fields: string[];
  detail: unknown;
  retryAfterMs: number | null;
}

/** True of any non-null object with both a `code` and a `message` key; nothing else is checked. */
export function isEngineError(value: unknown): value is EngineError {
  return typeof value === "object" && value !== null && "code" in value && "message" in value;
}

/** The text a screen shows for a failure: the envelope's message, else the value as text. */
export function errorText(value: unknown): string {
  return isEngineError(value) ? String(value.message) : String(value);
}
