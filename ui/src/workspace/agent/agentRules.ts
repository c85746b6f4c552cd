// The enrichment agent screen's rules, apart from its view: adding a path, comparing the form,
// the header's last-change line, counters, new template ids and checks, and the AI choices.
import {
  AGENT_FIELDS,
  AGENT_LANGUAGES,
  fieldMode,
  type AgentSettings,
  type AgentSettingsValues,
  type PromptTemplate,
  type ServerProvider,
} from "./settings";

export const MAX_PATH_LENGTH = 80;
export const SAVED_NOTE_MS = 3000;
export const MIN_KEY_LENGTH = 8;

const SEGMENTS = /^(\/[a-z0-9][a-z0-9._~%-]*)+$/;

/** Trimmed, lower-cased, "/" in front and no trailing slashes: "Team/" gives "/team". */
export function normalizePath(input: string): string {
  let path = input.trim().toLowerCase();
  if (!path.startsWith("/")) path = `/${path}`;
  return path.replace(/\/+$/, "");
}

export const PATH_HINT = "A path on the company’s own site, like /team or /en/careers";

/** The path to add, or the reason it cannot be. */
export function addPath(
  input: string,
  pages: readonly string[],
  limit: number,
): { path: string } | { problem: string } {
  const path = normalizePath(input);
  if (path.length > MAX_PATH_LENGTH || !SEGMENTS.test(path)) return { problem: PATH_HINT };
  if (pages.includes(path)) return { problem: `${path} is already on the list` };
  if (pages.length >= limit) return { problem: `At most ${limit} paths` };
  return { path };
}

/**
 * The form as compared: a field the map leaves out is "gather", so setting a field back to what it
 * was leaves the form clean; keys in a fixed order.
 */
function canonical(values: AgentSettingsValues): string {
  const fields: Record<string, string> = { ...values.fields };
  for (const f of AGENT_FIELDS) fields[f.key] = fieldMode(values, f.key);
  const sort = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(sort);
    if (typeof v === "object" && v !== null) {
      return Object.fromEntries(
        Object.keys(v)
          .sort()
          .map((k) => [k, sort((v as Record<string, unknown>)[k])]),
      );
    }
    return v;
  };
  return JSON.stringify(sort({ ...values, fields }));
}

export const sameSettings = (a: AgentSettingsValues, b: AgentSettingsValues) => canonical(a) === canonical(b);

const US_DIGITS = new Intl.NumberFormat("en-US");
export const usNumber = (n: number) => US_DIGITS.format(n);

/** "{n} / {limit}" in US English digits. */
export const charCounter = (text: string, limit: number) => `${usNumber([...text].length)} / ${usNumber(limit)}`;

/** "Mar 3 at 4:05 PM", with the year when not this year; null when unreadable. */
export function changedAt(iso: string | null, now: Date = new Date()): string | null {
  if (iso === null) return null;
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return null;
  const day = at.toLocaleDateString("en-US", {
    month: "short",
    day: "numeric",
    ...(at.getFullYear() === now.getFullYear() ? {} : { year: "numeric" }),
  });
  // Newer ICU puts a narrow no-break space before AM and PM.
  const time = at.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit", hour12: true }).replace(/\s/g, " ");
  return `${day} at ${time}`;
}

export const HEADER_TEXT =
  "How the AI agent behind Enrich from website reads a company’s site and fills its profile. Company AI in the profile editor follows the same instructions, fields and guardrails.";

/** "Last changed {time} by {name or email}." when customised, else "Using the defaults.". */
export function lastChangedLine(
  answer: Pick<AgentSettings, "customised" | "updatedAt" | "updatedBy">,
  now: Date = new Date(),
): string {
  if (!answer.customised) return "Using the defaults.";
  const time = changedAt(answer.updatedAt, now) ?? "an unknown time";
  const who = answer.updatedBy?.name || answer.updatedBy?.email;
  return who ? `Last changed ${time} by ${who}.` : `Last changed ${time}.`;
}

/** "{r} required · {g} if found · {s} skipped". */
export function fieldCounts(values: AgentSettingsValues): string {
  const n = { required: 0, gather: 0, skip: 0 };
  for (const f of AGENT_FIELDS) n[fieldMode(values, f.key)]++;
  return `${n.required} required · ${n.gather} if found · ${n.skip} skipped`;
}

/** "tpl-" and 8 lower-case hex digits from 4 random bytes. */
export function newTemplateId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(4));
  return `tpl-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}

export interface TemplateDraft {
  title: string;
  description: string;
  prompt: string;
  fields: string[];
}

/** The template the editor saves, or why it cannot; fields keep the field list's order. */
export function finishTemplate(draft: TemplateDraft, id: string): { template: PromptTemplate } | { problem: string } {
  const title = draft.title.trim();
  const prompt = draft.prompt.trim();
  if (title === "") return { problem: "Give the template a title." };
  if (prompt === "") return { problem: "Write the prompt." };
  if (draft.fields.length === 0) return { problem: "Pick at least one field it gathers." };
  const known = AGENT_FIELDS.map((f) => f.key as string);
  const fields = [...known.filter((k) => draft.fields.includes(k)), ...draft.fields.filter((k) => !known.includes(k))];
  return { template: { id, title, description: draft.description.trim(), prompt, fields, builtin: false } };
}

/** Moves item `i` of a list by `step` (−1 up, 1 down); the list itself when it cannot move. */
export function moved<T>(items: readonly T[], i: number, step: -1 | 1): T[] {
  const j = i + step;
  if (j < 0 || j >= items.length) return [...items];
  const out = [...items];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export interface ProviderChoice {
  id: string;
  label: string;
  installed: boolean;
}

/** Offered when the server lists no AI at all. */
const KNOWN_PROVIDERS: readonly ProviderChoice[] = [
  { id: "claude", label: "Claude", installed: false },
  { id: "codex", label: "Codex", installed: false },
];

/** The Preferred AI choices: the server's providers (else Claude and Codex), and a stored one it no longer lists. */
export function providerChoices(server: readonly ServerProvider[], stored: string | null): ProviderChoice[] {
  const out: ProviderChoice[] =
    server.length > 0
      ? server.map((p) => ({ id: p.id, label: p.label, installed: p.installed }))
      : [...KNOWN_PROVIDERS];
  if (stored !== null && !out.some((p) => p.id === stored)) out.push({ id: stored, label: stored, installed: false });
  return out;
}

export const providerLabel = (p: ProviderChoice) => (p.installed ? p.label : `${p.label} (not on the server)`);

/** The Model choices of a provider ("{label} — {note}"), with a stored id it does not list. */
export function modelChoices(
  provider: ServerProvider | undefined,
  stored: string | null,
): { id: string; label: string }[] {
  const out = (provider?.models ?? []).map((m) => ({ id: m.id, label: m.note ? `${m.label} — ${m.note}` : m.label }));
  if (stored !== null && !out.some((m) => m.id === stored)) out.push({ id: stored, label: stored });
  return out;
}

/** The AI card's first line. */
export function serverLine(server: readonly ServerProvider[]): string {
  const installed = server.filter((p) => p.installed);
  if (installed.length === 0)
    return "No AI is installed on the server — runs use the AI on your computer when it is connected, else the plain reader.";
  return `On the server: ${installed.map((p) => p.label).join(", ")}.`;
}

/** The hint under "Answer in the company’s own language as well". */
export function ownLanguageHint(language: string): string {
  if (language === "website")
    return "Has no effect while the Language is the company’s website — everything is already in the site’s language.";
  const label = AGENT_LANGUAGES.find((l) => l.id === language)?.label ?? language;
  return `What they do and the talking points get the site’s language after the ${label}.`;
}

/** The research key badge. */
export function keyBadge(key: { connected: boolean; hint: string | null; serverFallback: boolean }): string {
  if (key.connected) return key.hint ? `connected · ${key.hint}` : "connected";
  return key.serverFallback ? "using the server's key" : "not connected";
}
