// Merge fields: the placeholders a personalised e-mail carries ("{{company.name|your team}}"), how
// a text is filled for one person, how a field goes into the text being written, the values a
// company profile gives, its opening-line suggestions and readiness, the template preview's HTML
// and the template made from a text.
import { collapse } from "../contacts/rules";
import type { Company, CompanyPerson, RankedOffer } from "../companies/model";

export const OPENING_FIELD = "ai.opening_line";

/** The editor's fields, grouped as the picker shows them. */
export const MERGE_GROUPS = [
  { label: "Contact", fields: ["contact.first_name", "contact.name", "contact.email", "contact.role"] },
  {
    label: "Company",
    fields: [
      "company.name",
      "company.city",
      "company.country",
      "company.category",
      "company.what",
      "company.markets",
      "company.tech.main",
      "company.project",
      OPENING_FIELD,
    ],
  },
  { label: "Offer", fields: ["offer.name", "offer.pitch"] },
] as const;

export type MergeField = (typeof MERGE_GROUPS)[number]["fields"][number];

/** What each field is inserted with; contact.email goes in bare. */
export const FALLBACKS: Readonly<Record<MergeField, string | null>> = {
  "contact.first_name": "there",
  "contact.name": "there",
  "contact.email": null,
  "contact.role": "your team",
  "company.name": "your team",
  "company.city": "your city",
  "company.country": "your country",
  "company.category": "your industry",
  "company.what": "what you do",
  "company.markets": "your markets",
  "company.tech.main": "your stack",
  "company.project": "your latest project",
  "ai.opening_line": "Hope you are well.",
  "offer.name": "our offer",
  "offer.pitch": "We would love to help.",
};

export const EDITOR_FIELDS: ReadonlySet<string> = new Set(MERGE_GROUPS.flatMap((g) => g.fields));

/** The fields a company profile fills by itself (the single-company composer's known set). */
export const PROFILE_FIELDS = [
  "contact.first_name",
  "company.name",
  "company.city",
  "company.country",
  "company.category",
  "company.what",
  "company.markets",
  "company.tech.main",
  "company.project",
  "offer.name",
  "offer.pitch",
  OPENING_FIELD,
] as const satisfies readonly MergeField[];

export type ProfileField = (typeof PROFILE_FIELDS)[number];
export const PROFILE_FIELD_SET: ReadonlySet<string> = new Set(PROFILE_FIELDS);

/** Fields a workspace template may hold besides the editor's: the service fills them in every copy. */
export const TEMPLATE_ONLY_FIELDS = ["unsubscribe_url", "postal_address"] as const;
export const TEMPLATE_FIELDS: ReadonlySet<string> = new Set([...EDITOR_FIELDS, ...TEMPLATE_ONLY_FIELDS]);

export type MergeValues = Readonly<Record<string, string | null | undefined>>;

export interface Placeholder {
  /** As typed, braces included. */
  raw: string;
  key: string;
  /** Null without a "|". */
  fallback: string | null;
  start: number;
  end: number;
}

const PLACEHOLDER = /\{\{([^{}]*)\}\}/g;

/** The placeholders of a text, in order: key and fallback split at the first "|", both trimmed. */
export function placeholders(text: string): Placeholder[] {
  const out: Placeholder[] = [];
  for (const m of text.matchAll(PLACEHOLDER)) {
    const inner = m[1];
    const bar = inner.indexOf("|");
    const start = m.index ?? 0;
    out.push({
      raw: m[0],
      key: (bar < 0 ? inner : inner.slice(0, bar)).trim(),
      fallback: bar < 0 ? null : inner.slice(bar + 1).trim(),
      start,
      end: start + m[0].length,
    });
  }
  return out;
}

/** A field's value for the person, or null when it has none. */
const valueOf = (values: MergeValues, key: string): string | null => {
  const v = values[key];
  return typeof v === "string" && v !== "" ? v : null;
};

export type MergePiece =
  | { kind: "text"; text: string }
  | { kind: "value" | "fallback"; key: string; text: string }
  | { kind: "missing" | "unknown"; key: string; text: string };

export interface MergeResult {
  /** One list of pieces per text. */
  pieces: MergePiece[][];
  /** Keys outside the known set, once each, in order. */
  unknown: string[];
  /** Known keys with neither a value nor a fallback, once each, in order. */
  missing: string[];
}

export interface MergeOptions {
  /** The single-company composer counts every key outside its set as missing. */
  unknownIsMissing?: boolean;
}

/**
 * Fills texts for one person: a known key with a value shows the value, else its fallback when it
 * has one, else it is missing; a key outside `known` is unknown. Either of the last two stays as
 * typed.
 */
export function fillMerge(
  texts: readonly string[],
  values: MergeValues,
  known: ReadonlySet<string>,
  options: MergeOptions = {},
): MergeResult {
  const unknown: string[] = [];
  const missing: string[] = [];
  const note = (list: string[], key: string) => {
    if (!list.includes(key)) list.push(key);
  };
  const pieces = texts.map((text) => {
    const out: MergePiece[] = [];
    let at = 0;
    for (const p of placeholders(text)) {
      if (p.start > at) out.push({ kind: "text", text: text.slice(at, p.start) });
      at = p.end;
      const isKnown = known.has(p.key);
      const value = isKnown ? valueOf(values, p.key) : null;
      if (value !== null) out.push({ kind: "value", key: p.key, text: value });
      else if (isKnown && p.fallback !== null) out.push({ kind: "fallback", key: p.key, text: p.fallback });
      else if (isKnown || options.unknownIsMissing) {
        note(missing, p.key);
        out.push({ kind: "missing", key: p.key, text: p.raw });
      } else {
        note(unknown, p.key);
        out.push({ kind: "unknown", key: p.key, text: p.raw });
      }
    }
    if (at < text.length) out.push({ kind: "text", text: text.slice(at) });
    return out;
  });
  return { pieces, unknown, missing };
}

export const piecesText = (pieces: readonly MergePiece[]) => pieces.map((p) => p.text).join("");

/** Whether a text names a field, with or without a fallback. */
export const usesField = (texts: readonly string[], key: string) =>
  texts.some((t) => placeholders(t).some((p) => p.key === key));

/** "{{a}}, {{b}}". */
export const fieldList = (keys: readonly string[]) => keys.map((k) => `{{${k}}}`).join(", ");

/** The text a field is inserted as: contact.email bare, every other field with its fallback. */
export function fieldText(field: MergeField): string {
  const fallback = FALLBACKS[field];
  return fallback === null ? `{{${field}}}` : `{{${field}|${fallback}}}`;
}

/**
 * Puts a field where the selection was. Afterwards its fallback is selected, so that typing
 * replaces it; after a bare field the cursor stands behind it.
 */
export function insertField(
  value: string,
  start: number,
  end: number,
  field: MergeField,
): { value: string; selectionStart: number; selectionEnd: number } {
  const from = Math.max(0, Math.min(start, end, value.length));
  const to = Math.max(from, Math.min(Math.max(start, end), value.length));
  const text = fieldText(field);
  const next = value.slice(0, from) + text + value.slice(to);
  const fallback = FALLBACKS[field];
  if (fallback === null) return { value: next, selectionStart: from + text.length, selectionEnd: from + text.length };
  const fallbackStart = from + text.length - 2 - fallback.length;
  return { value: next, selectionStart: fallbackStart, selectionEnd: fallbackStart + fallback.length };
}

/** The source text with runs of whitespace collapsed and trimmed, or null when nothing is left. */
const clean = (text: string | null | undefined): string | null => {
  const c = collapse(text ?? "");
  return c === "" ? null : c;
};

/** The first non-empty item of the first tech group that has one. */
export const mainTech = (company: Pick<Company, "tech">): string | null => {
  for (const group of company.tech ?? []) {
    for (const item of group.items ?? []) {
      const c = clean(item);
      if (c !== null) return c;
    }
  }
  return null;
};

export const firstProject = (company: Pick<Company, "projects">): string | null => {
  for (const p of company.projects ?? []) {
    const c = clean(p.name);
    if (c !== null) return c;
  }
  return null;
};

/** The first word of a name. */
export const firstName = (name: string | null | undefined): string | null => clean(name)?.split(" ")[0] ?? null;

/** The profile fields' values for one company, person, chosen offer and chosen opening line. */
export function mergeValues(
  company: Company,
  person: Pick<CompanyPerson, "name"> | null,
  offer: Pick<RankedOffer, "name" | "pitch"> | null,
  openingLine: string | null,
): Record<ProfileField, string | null> {
  return {
    "contact.first_name": firstName(person?.name),
    "company.name": clean(company.name),
    "company.city": clean(company.city),
    "company.country": clean(company.country),
    "company.category": clean(company.category),
    "company.what": clean(company.what),
    "company.markets": clean(company.markets),
    "company.tech.main": mainTech(company),
    "company.project": firstProject(company),
    "offer.name": offer ? clean(offer.name) : null,
    "offer.pitch": offer ? clean(offer.pitch) : null,
    "ai.opening_line": clean(openingLine),
  };
}

/** The person a company's e-mail goes to unless one is chosen. */
export function defaultPerson(company: Pick<Company, "domain" | "people">): CompanyPerson | null {
  const people = company.people ?? [];
  const subscribed = people.filter((p) => (p.status ?? "subscribed") === "subscribed");
  const suffix = `@${company.domain}`.toLowerCase();
  return subscribed.find((p) => (p.email ?? "").toLowerCase().endsWith(suffix)) ?? subscribed[0] ?? people[0] ?? null;
}

const withStop = (sentence: string) => (/[.!?…]$/.test(sentence) ? sentence : `${sentence}.`);

/** Opening lines written from a profile alone, in their order and without repeats. */
export function openingLineSuggestions(company: Company): string[] {
  const t = clean(company.name) ?? "your team";
  const city = clean(company.city);
  const category = clean(company.category);
  const year = clean(company.founded);
  const project = firstProject(company);
  const lines: string[] = [];
  if (project !== null) lines.push(`Saw the news about ${project} — looks like a big year for ${t}`);
  for (const point of (company.talkingPoints ?? [])
    .map(clean)
    .filter((p): p is string => p !== null)
    .slice(0, 3)) {
    lines.push(`One thing stood out reading up on ${t}: ${point}`);
  }
  if (year !== null)
    lines.push(`${t} has been at it${city !== null ? ` in ${city}` : ""} since ${year} — that’s a long run.`);
  if (category !== null && city !== null)
    lines.push(`Came across ${t} while looking at ${category.toLowerCase()} teams in ${city}.`);
  if (lines.length === 0) lines.push(`Came across ${t} and wanted to reach out.`);
  return [...new Set(lines.map(withStop))];
}

export const READINESS_ITEMS = {
  what: "what they do",
  point: "a talking point or a project",
  firstName: "the contact’s first name",
} as const;

/** "a", "a and b", "a, b and c". */
export function andList(items: readonly string[]): string {
  if (items.length <= 1) return items.join("");
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

/** What a good AI opening line still lacks, and the sentence that says so (null when ready). */
export function openingLineReadiness(
  company: Company,
  person: Pick<CompanyPerson, "name"> | null,
): { missing: string[]; text: string | null } {
  const missing: string[] = [];
  if (clean(company.what) === null) missing.push(READINESS_ITEMS.what);
  if (firstProject(company) === null && !(company.talkingPoints ?? []).some((p) => clean(p) !== null))
    missing.push(READINESS_ITEMS.point);
  if (firstName(person?.name) === null) missing.push(READINESS_ITEMS.firstName);
  return { missing, text: missing.length === 0 ? null : `To write a good opening line, add: ${andList(missing)}` };
}

const HTML_ESCAPES: Readonly<Record<string, string>> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};
export const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);

/** What the preview shows for the fields the service fills in every copy of a template. */
export const TEMPLATE_SAMPLES: Readonly<Record<(typeof TEMPLATE_ONLY_FIELDS)[number], string>> = {
  unsubscribe_url: "#unsubscribe",
  postal_address: "Your postal address",
};

/**
 * A workspace template's HTML for one person: the unsubscribe link and postal address by samples,
 * a value escaped, a fallback as the template wrote it, and anything else marked in red. The page
 * sanitises the result before it is shown.
 */
export function fillTemplateHtml(html: string, values: MergeValues): string {
  let out = "";
  let at = 0;
  for (const p of placeholders(html)) {
    out += html.slice(at, p.start);
    at = p.end;
    const value = EDITOR_FIELDS.has(p.key) ? valueOf(values, p.key) : null;
    if (p.key in TEMPLATE_SAMPLES) out += TEMPLATE_SAMPLES[p.key as keyof typeof TEMPLATE_SAMPLES];
    else if (value !== null) out += escapeHtml(value);
    else if (EDITOR_FIELDS.has(p.key) && p.fallback !== null) out += p.fallback;
    else out += `<span style="color:#d4342a;font-family:ui-monospace,monospace">${escapeHtml(p.raw)}</span>`;
  }
  return out + html.slice(at);
}

export const TEMPLATE_NAME_MAX = 120;
export const BLOCK_MAX = 4000;

/** A template name over 120 characters becomes its first 119 and "…". */
export const cutName = (name: string) =>
  name.length > TEMPLATE_NAME_MAX ? `${name.slice(0, TEMPLATE_NAME_MAX - 1)}…` : name;

/** "{company} · {offer}", else "Personalized email · {company}". */
export function companyTemplateName(company: string, offer: string | null): string {
  const c = clean(company) ?? "Company";
  const o = clean(offer);
  return cutName(o !== null ? `${c} · ${o}` : `Personalized email · ${c}`);
}

/** The subject with each placeholder read as its fallback, else the last part of its field's name. */
export function subjectTemplateName(subject: string): string {
  let out = "";
  let at = 0;
  for (const p of placeholders(subject)) {
    out +=
      subject.slice(at, p.start) +
      (p.fallback !== null && p.fallback !== "" ? p.fallback : (p.key.split(".").pop() ?? ""));
    at = p.end;
  }
  return cutName(clean(out + subject.slice(at)) ?? "Personalized email");
}

export interface TextBlock {
  type: "text";
  text: string;
}

/**
 * A body as template blocks: paragraphs (split at blank lines) packed into blocks of at most 4000
 * characters joined by a blank line; a longer paragraph is cut into 4000-character pieces.
 */
export function textBlocks(body: string): TextBlock[] {
  const text = body.replace(/\r\n?/g, "\n").trim();
  if (text === "") return [{ type: "text", text: "" }];
  const blocks: string[] = [];
  let current = "";
  const flush = () => {
    if (current !== "") blocks.push(current);
    current = "";
  };
  for (const paragraph of text.split(/\n[ \t]*\n(?:[ \t]*\n)*/)) {
    if (paragraph.length > BLOCK_MAX) {
      flush();
      for (let i = 0; i < paragraph.length; i += BLOCK_MAX) blocks.push(paragraph.slice(i, i + BLOCK_MAX));
    } else if (current === "") current = paragraph;
    else if (current.length + 2 + paragraph.length <= BLOCK_MAX) current += `\n\n${paragraph}`;
    else {
      flush();
      current = paragraph;
    }
  }
  flush();
  return blocks.map((b) => ({ type: "text", text: b }));
}

/** A body's paragraphs, as the previews show them. */
export const paragraphs = (body: string) =>
  body
    .replace(/\r\n?/g, "\n")
    .split(/\n[ \t]*\n/)
    .map((p) => p.replace(/^\n+|\n+$/g, ""))
    .filter((p) => p.trim() !== "");
