// The company profile's fields as the AI panels name them, and when a field counts as filled.
import { MISSING_LABELS } from "../companies/model";

/** Lower-case labels used inside sentences: the profile's own missing-field labels, and the domain. */
export const FIELD_WORDS: Readonly<Record<string, string>> = { ...MISSING_LABELS, domain: "domain" };

export const fieldWord = (field: string) => FIELD_WORDS[field] ?? field;
export const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** A draft or company profile as the panels read it: any field by name. */
export type Profile = Record<string, unknown>;

const filledValue = (v: unknown): boolean => {
  if (v === null || v === undefined) return false;
  if (typeof v === "string") return v.trim() !== "";
  if (Array.isArray(v)) return v.length > 0;
  if (typeof v === "object") return Object.keys(v).length > 0;
  return true;
};

/** Whether a field of the profile holds something. */
export function isFilled(profile: Profile, field: string): boolean {
  switch (field) {
    case "people": {
      if (filledValue(profile.people)) return true;
      const found = Array.isArray(profile.peopleFound) ? profile.peopleFound : [];
      return found.some((p) => (p as { status?: unknown })?.status !== "dismissed");
    }
    case "social":
      return filledValue(profile.socialLinks) || filledValue(profile.social);
    case "categories": {
      // The editor's draft holds its picks; a stored profile its ranked top (or a main one).
      const c = profile.categories as { main?: unknown; top?: unknown } | unknown[] | null | undefined;
      if (Array.isArray(c)) return c.length > 0;
      if (typeof c !== "object" || c === null) return false;
      return (typeof c.main === "string" && c.main !== "") || (Array.isArray(c.top) && c.top.length > 0);
    }
    case "logo":
      return filledValue(profile.logo) || filledValue(profile.logoUrl);
    default:
      return filledValue(profile[field]);
  }
}

export const orList = (items: string[]) =>
  items.length <= 1 ? (items[0] ?? "") : `${items.slice(0, -1).join(", ")} or ${items.at(-1)}`;
export const andList = (items: string[]) =>
  items.length <= 1 ? (items[0] ?? "") : `${items.slice(0, -1).join(", ")} and ${items.at(-1)}`;

/** The address when it is http or https, else null: what an AI proposes is used only then. */
export function webAddress(value: unknown): string | null {
  if (typeof value !== "string") return null;
  try {
    const u = new URL(value.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}
