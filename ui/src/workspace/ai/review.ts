// The change review's rules: which proposed fields are already in the form, how values read, and
// the sentence about fields the AI did not offer.
import { fieldWord } from "./profileFields";

/** The editor's field order, with the review's labels. */
export const REVIEW_FIELDS: readonly [string, string][] = [
  ["name", "Company name"],
  ["category", "Category"],
  ["businessModel", "Business model"],
  ["city", "City"],
  ["country", "Country"],
  ["founded", "Founded"],
  ["teamSize", "Team size"],
  ["what", "What they do"],
  ["operate", "How they operate"],
  ["markets", "Sells in"],
  ["languages", "Languages"],
  ["contactEmail", "Contact email"],
  ["contactPhone", "Contact phone"],
  ["tech", "Tech stack"],
  ["signals", "Signals"],
  ["projects", "Projects and products"],
  ["talkingPoints", "Talking points"],
  ["customFields", "Custom fields"],
];
const REVIEW_LABEL = new Map(REVIEW_FIELDS);

/** Texts trimmed; empty texts, empty lists and absent values as null; object keys sorted. */
export function normalised(value: unknown): unknown {
  if (value === undefined || value === null) return null;
  if (typeof value === "string") return value.trim() === "" ? null : value.trim();
  if (Array.isArray(value)) return value.length === 0 ? null : value.map(normalised);
  if (typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(value).sort()) out[k] = normalised((value as Record<string, unknown>)[k]);
    return out;
  }
  return value;
}

export const sameValue = (a: unknown, b: unknown) => JSON.stringify(normalised(a)) === JSON.stringify(normalised(b));

/** The patch's profile fields in the editor's order. */
export const patchFields = (patch: Record<string, unknown> | null | undefined): string[] =>
  REVIEW_FIELDS.map(([f]) => f).filter((f) => patch !== null && patch !== undefined && Object.hasOwn(patch, f));

/** The fields of the patch not yet in the draft. */
export const unapplied = (patch: Record<string, unknown>, draft: Record<string, unknown>) =>
  patchFields(patch).filter((f) => !sameValue(patch[f], draft[f]));

const str = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const obj = (v: unknown) => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

/** A field's value as the review shows it; "—" when empty. */
export function reviewValue(field: string, value: unknown): string {
  if (normalised(value) === null) return "—";
  const list = Array.isArray(value) ? value : [];
  switch (field) {
    case "tech":
      if (!Array.isArray(value)) return str(value) || "—";
      return list
        .map(
          (g) =>
            `${str(obj(g).group)}: ${(Array.isArray(obj(g).items) ? (obj(g).items as unknown[]) : []).map(str).join(", ")}`,
        )
        .join("\n");
    case "projects":
      return list
        .map((p) => {
          const o = obj(p);
          return `${str(o.name)}${o.year ? ` (${str(o.year)})` : ""}${o.desc ? ` — ${str(o.desc)}` : ""}`;
        })
        .join("\n");
    case "customFields":
      return list.map((c) => `${str(obj(c).key)}: ${str(obj(c).value)}`).join("\n");
    case "talkingPoints":
      return list.map((t) => `• ${str(t)}`).join("\n");
    case "signals":
      return list.map(str).join(", ");
    default:
      return Array.isArray(value) ? list.map(str).join(", ") : str(value) || JSON.stringify(value);
  }
}

export const reviewLabel = (field: string) => REVIEW_LABEL.get(field) ?? field;

export interface Dropped {
  field: string;
  reason: string;
}

const OFFER_FIELDS = new Set(["logo", "people", "social", "categories"]);

/** The sentence under the review about the fields it did not offer. */
export function droppedSentence(dropped: Dropped[]): string {
  if (dropped.length === 0) return "";
  const plain = dropped.some(
    (d) => d.reason.startsWith("Skipped in Settings") || d.reason === "No page was read" || OFFER_FIELDS.has(d.field),
  );
  const head = plain
    ? "Not offered: "
    : `Not offered, because the profile would refuse ${dropped.length > 1 ? "them" : "it"}: `;
  return `${head}${dropped.map((d) => `${REVIEW_LABEL.get(d.field) ?? fieldWord(d.field)} — ${d.reason.replace(/\.$/, "")}`).join("; ")}.`;
}
