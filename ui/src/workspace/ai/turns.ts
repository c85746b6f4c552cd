// A conversation's turns and the lines under them.
import { AGENT_LANGUAGES } from "../agent/settings";
import type { ActivityStep } from "./activity";
import type { RunLogo, RunSocial } from "./ChangeReviewCard";
import type { Source } from "./probe";
import { patchFields } from "./review";

export type Role = "user" | "assistant" | "error";

export interface Turn {
  id: string;
  role: Role;
  text: string;
  meta?: string;
  steps?: ActivityStep[];
  answer?: Record<string, unknown>;
  used?: boolean;
  dismissed?: boolean;
  saved?: boolean;
  before?: Record<string, unknown>;
  runLogo?: RunLogo | null;
  runSocial?: RunSocial | null;
}

export const HISTORY_TURNS = 20;
export const STOPPED = "Stopped.";
export const STOPPED_UNSAVED = "Stopped. Nothing was saved.";

/** The last 20 turns that are not errors, as the AI's history. */
export const historyOf = (turns: Turn[]) =>
  turns
    .filter((t) => t.role !== "error")
    .slice(-HISTORY_TURNS)
    .map((t) => ({ role: t.role, text: t.text }));

export const seconds = (ms: unknown) =>
  `${((typeof ms === "number" && Number.isFinite(ms) ? ms : 0) / 1000).toFixed(1)}s`;
export const sourceWord = (source: Source) => (source === "bridge" ? "your computer" : "API server");
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** Whether a failure reads "Stopped." (an abort, or a message speaking of cancelling). */
export const isStop = (e: unknown) =>
  (e instanceof Error && (e.name === "AbortError" || /cancel/i.test(e.message))) ||
  (e instanceof DOMException && e.name === "AbortError");

/** The failure's text for an error turn. */
export const failureTurnText = (e: unknown, stopped: string = STOPPED) =>
  isStop(e) ? stopped : e instanceof Error ? e.message : String(e);

export interface MetaContext {
  providerLabel: string;
  source: Source;
}

/** "{Answer | Draft proposed} · {provider} {model} · {source} · {s}s" (Email AI). */
export function emailMeta(answer: Record<string, unknown>, ctx: MetaContext): string {
  const head = typeof answer.body === "string" && answer.body !== "" ? "Draft proposed" : "Answer";
  return (
    `${head} · ${ctx.providerLabel} ${String(answer.model ?? "")}`.trimEnd() +
    ` · ${sourceWord(ctx.source)} · ${seconds(answer.durationMs)}`
  );
}

/** "{n} changes proposed · {p} pages read · {provider} {model} · {source} · {s}s" (Company AI). */
export function companyMeta(answer: Record<string, unknown>, ctx: MetaContext): string {
  const n = patchFields(answer.patch as Record<string, unknown> | undefined).length;
  const pages = Array.isArray(answer.pages) ? answer.pages.length : typeof answer.pages === "number" ? answer.pages : 0;
  return `${plural(n, "change", "changes")} proposed · ${plural(pages, "page", "pages")} read · ${`${ctx.providerLabel} ${String(answer.model ?? "")}`.trimEnd()} · ${sourceWord(ctx.source)} · ${seconds(answer.durationMs)}`;
}

/** The languages Company AI writes in: id, label, short label. */
export const COMPANY_LANGUAGES = AGENT_LANGUAGES;
const languageOf = (id: string | null | undefined) => AGENT_LANGUAGES.find((l) => l.id === id) ?? null;

export const LANGUAGE_KEY_PREFIX = "kestrelwing-company-ai-language:";

/** The chat's own language for a company, when one valid id is stored. */
export function readChatLanguage(companyId: string): string | null {
  try {
    const v = window.localStorage.getItem(LANGUAGE_KEY_PREFIX + companyId);
    return languageOf(v) ? v : null;
  } catch {
    return null;
  }
}

/** Stores the chat's language; the settings' own removes the key. */
export function storeChatLanguage(companyId: string, id: string, settingsLanguage: string | null): void {
  try {
    if (id === settingsLanguage || !languageOf(id)) window.localStorage.removeItem(LANGUAGE_KEY_PREFIX + companyId);
    else window.localStorage.setItem(LANGUAGE_KEY_PREFIX + companyId, id);
  } catch {
    // storage refused: the choice holds for this chat only
  }
}

/** The language chip's title. */
export function languageTitle(chosen: string | null, settings: string | null): string {
  const c = languageOf(chosen ?? settings);
  const s = languageOf(settings);
  if (!c) return "The language Company AI writes in";
  if (chosen !== null && s && chosen !== settings)
    return `Company AI writes in: ${c.label} — for this chat (Settings says ${s.label})`;
  return `Company AI writes in: ${c.label} — from Settings › Enrichment agent`;
}

export const oldBridgeLanguage = (id: string) =>
  `Your bridge file is older and writes in English. Download it again (picker above) to write in ${languageOf(id)?.label ?? id}.`;

/** "Found {n} people …" for an answer that lists people. */
export function peopleLine(
  people: { name?: string; email?: string; phone?: string }[],
  saved: "none" | "added" | "already",
  added = 0,
): string {
  const names = people.map((p) => p.name || p.email || p.phone || "").filter((x) => x !== "");
  const tail =
    saved === "none"
      ? " — Enrich from website lists them under People found."
      : saved === "added"
        ? ` — ${added} added to People found on the profile, to review and add as contacts.`
        : " — already under People found on the profile.";
  return `Found ${plural(people.length, "person", "people")} with an email or phone (${names.join(", ")})${tail}`;
}
