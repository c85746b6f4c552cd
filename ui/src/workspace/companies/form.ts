// The profile editor's form: built from a company, turned into the profile input a save sends
// (remembering which form row each sent list element came from, so a refused save's messages land
// on their rows), and the merge of a Company AI patch into it.
import { readFieldMessages } from "./model";
import type { Company, CompanyCategories } from "./model";
import { isCategoryId, rankedCategories, type CategoryId } from "./model";
import { socialKey } from "./social";

export const FORM_TEXTS = [
  "name",
  "category",
  "city",
  "country",
  "businessModel",
  "founded",
  "teamSize",
  "what",
  "operate",
  "markets",
  "languages",
  "contactEmail",
  "contactPhone",
] as const;
export type FormText = (typeof FORM_TEXTS)[number];

export const FORM_LIMITS = {
  social: 20,
  tech: 12,
  signals: 15,
  signal: 40,
  projects: 20,
  talk: 10,
  custom: 30,
  picks: 3,
} as const;

let lastKey = 0;
/** A row's own key, stable while rows move. */
export const rowKey = () => `r${++lastKey}`;

export interface TechRow {
  key: string;
  group: string;
  items: string;
}
export interface ProjectRow {
  key: string;
  name: string;
  desc: string;
  year: string;
}
export interface CustomRow {
  key: string;
  key_: string;
  value: string;
}
export interface SocialRow {
  key: string;
  network: string;
  url: string;
  foundOn: string;
}
export type CategoryMode = "keep" | "person" | "auto";

export type CompanyForm = Record<FormText, string> & {
  tech: TechRow[];
  projects: ProjectRow[];
  talk: string;
  custom: CustomRow[];
  signals: string[];
  social: SocialRow[];
  categories: { picks: CategoryId[]; mode: CategoryMode };
};

const text = (v: unknown) => (v === null || v === undefined ? "" : String(v));

/** The stored top three, main first (the stored top, else the ranking of the scores). */
export function storedPicks(categories: CompanyCategories | null | undefined): CategoryId[] {
  const top = (categories?.top ?? []).filter(isCategoryId);
  return (top.length > 0 ? top : rankedCategories(categories).map((c) => c.id)).slice(0, FORM_LIMITS.picks);
}

export function formFromCompany(c: Company): CompanyForm {
  const texts = Object.fromEntries(FORM_TEXTS.map((k) => [k, text(c[k])])) as Record<FormText, string>;
  return {
    ...texts,
    tech: (c.tech ?? []).map((t) => ({ key: rowKey(), group: text(t.group), items: (t.items ?? []).join(", ") })),
    projects: (c.projects ?? []).map((p) => ({
      key: rowKey(),
      name: text(p.name),
      desc: text(p.desc),
      year: text(p.year),
    })),
    talk: (c.talkingPoints ?? []).join("\n"),
    custom: (c.customFields ?? []).map((f) => ({ key: rowKey(), key_: text(f.key), value: text(f.value) })),
    signals: [...(c.signals ?? [])],
    social: (c.socialLinks ?? []).map((s) => ({
      key: rowKey(),
      network: text(s.network),
      url: text(s.url),
      foundOn: text(s.foundOn),
    })),
    categories: { picks: storedPicks(c.categories), mode: "keep" },
  };
}

export interface ProfileInput extends Record<FormText, string> {
  tech: { group: string; items: string[] }[];
  projects: { name: string; desc: string; year: string }[];
  talkingPoints: string[];
  customFields: { key: string; value: string }[];
  signals: string[];
  socialLinks: { network?: string; url: string; foundOn?: string }[];
  categories?: CategoryId[] | null;
}

/** For each sent list, the form row index of each sent element. */
export type RowMap = Record<"tech" | "projects" | "customFields" | "socialLinks", number[]>;

const blank = (s: string) => s.trim() === "";

function keep<T>(rows: readonly T[], wanted: (row: T) => boolean): { rows: T[]; index: number[] } {
  const index: number[] = [];
  const kept: T[] = [];
  rows.forEach((row, i) => {
    if (wanted(row)) {
      kept.push(row);
      index.push(i);
    }
  });
  return { rows: kept, index };
}

export function profileInput(form: CompanyForm): { input: ProfileInput; rows: RowMap } {
  const texts = Object.fromEntries(FORM_TEXTS.map((k) => [k, form[k]])) as Record<FormText, string>;
  const tech = keep(form.tech, (r) => !(blank(r.group) && blank(r.items)));
  const projects = keep(form.projects, (r) => !(blank(r.name) && blank(r.desc) && blank(r.year)));
  const custom = keep(form.custom, (r) => !(blank(r.key_) && blank(r.value)));
  const social = keep(form.social, (r) => !blank(r.url));
  const input: ProfileInput = {
    ...texts,
    tech: tech.rows.map((r) => ({
      group: r.group,
      items: r.items
        .split(",")
        .map((s) => s.trim())
        .filter((s) => s !== ""),
    })),
    projects: projects.rows.map((r) => ({ name: r.name, desc: r.desc, year: r.year })),
    talkingPoints: form.talk
      .split("\n")
      .map((s) => s.trim())
      .filter((s) => s !== ""),
    customFields: custom.rows.map((r) => ({ key: r.key_, value: r.value })),
    signals: [...form.signals],
    socialLinks: social.rows.map((r) => ({
      ...(r.network ? { network: r.network } : {}),
      url: r.url.trim(),
      ...(r.foundOn ? { foundOn: r.foundOn } : {}),
    })),
  };
  const { picks, mode } = form.categories;
  if (mode === "person" && picks.length > 0) input.categories = [...picks];
  else if (mode !== "keep") input.categories = null;
  return {
    input,
    rows: { tech: tech.index, projects: projects.index, customFields: custom.index, socialLinks: social.index },
  };
}

/** A refused save's messages by form place ("name", "tech.2.items", "social.0.url", "talk"), and the rest. */
export interface FormErrors {
  at: Record<string, string>;
  general: string[];
}

const LIST_FIELDS: Readonly<Record<string, { form: string; rows?: keyof RowMap }>> = {
  tech: { form: "tech", rows: "tech" },
  projects: { form: "projects", rows: "projects" },
  customFields: { form: "custom", rows: "customFields" },
  socialLinks: { form: "social", rows: "socialLinks" },
  talkingPoints: { form: "talk" },
  signals: { form: "signals" },
  categories: { form: "categories" },
};

export function formErrors(body: unknown, rows: RowMap): FormErrors {
  const { fields, general } = readFieldMessages(body);
  const out: FormErrors = { at: {}, general: [...general] };
  for (const [field, message] of Object.entries(fields)) {
    const [head, index, ...rest] = field.split(".");
    let place: string | null = null;
    if ((FORM_TEXTS as readonly string[]).includes(field)) place = field;
    else if (Object.hasOwn(LIST_FIELDS, head)) {
      const list = LIST_FIELDS[head];
      if (!list.rows || index === undefined || !/^\d+$/.test(index)) place = list.form;
      else {
        const row = rows[list.rows][Number(index)];
        place = row === undefined ? list.form : [list.form, row, ...rest].join(".");
      }
    }
    if (place === null || Object.hasOwn(out.at, place)) out.general.push(`${field}: ${message}`);
    else out.at[place] = message;
  }
  return out;
}

/** What Company AI proposes: any profile input member, null clearing a text. */
export type AiPatch = Partial<Record<FormText, string | null>> & {
  tech?: { group?: string | null; items?: string[] | null }[] | null;
  projects?: { name?: string | null; desc?: string | null; year?: string | number | null }[] | null;
  customFields?: { key?: string | null; value?: string | null }[] | null;
  talkingPoints?: string[] | null;
  signals?: string[] | null;
  socialLinks?: { network?: string | null; url: string; foundOn?: string | null }[] | null;
  categories?: string[] | null;
};

/** The form with a Company AI patch applied; the fields it set, by form name. */
export function mergeAiPatch(form: CompanyForm, patch: AiPatch): { form: CompanyForm; applied: string[] } {
  const next: CompanyForm = { ...form };
  const applied: string[] = [];
  for (const k of FORM_TEXTS) {
    if (!Object.hasOwn(patch, k)) continue;
    next[k] = text(patch[k]);
    applied.push(k);
  }
  if (patch.tech !== undefined) {
    next.tech = (patch.tech ?? []).map((t) => ({
      key: rowKey(),
      group: text(t.group),
      items: (t.items ?? []).join(", "),
    }));
    applied.push("tech");
  }
  if (patch.projects !== undefined) {
    next.projects = (patch.projects ?? []).map((p) => ({
      key: rowKey(),
      name: text(p.name),
      desc: text(p.desc),
      year: text(p.year),
    }));
    applied.push("projects");
  }
  if (patch.customFields !== undefined) {
    next.custom = (patch.customFields ?? []).map((f) => ({ key: rowKey(), key_: text(f.key), value: text(f.value) }));
    applied.push("custom");
  }
  if (patch.talkingPoints !== undefined) {
    next.talk = (patch.talkingPoints ?? []).join("\n");
    applied.push("talk");
  }
  if (patch.signals !== undefined) {
    next.signals = [...(patch.signals ?? [])];
    applied.push("signals");
  }
  if (patch.socialLinks !== undefined) {
    const seen = new Set(form.social.map((r) => socialKey(r.url)));
    const added: SocialRow[] = [];
    for (const link of patch.socialLinks ?? []) {
      const k = socialKey(link.url);
      if (seen.has(k)) continue;
      seen.add(k);
      added.push({ key: rowKey(), network: text(link.network), url: link.url, foundOn: text(link.foundOn) });
    }
    next.social = [...form.social, ...added];
    applied.push("social");
  }
  if (patch.categories !== undefined) {
    next.categories = {
      picks: (patch.categories ?? []).filter(isCategoryId).slice(0, FORM_LIMITS.picks),
      mode: "person",
    };
    applied.push("categories");
  }
  return { form: next, applied };
}
