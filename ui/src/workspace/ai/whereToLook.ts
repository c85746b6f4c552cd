// Where on a company's site the next question could look: failed reads with other addresses of
// the same kind of page, and the empty fields with the pages that usually state them.
import type { ActivityStep } from "./activity";
import type { FieldMode } from "../agent/settings";
import { andList, capitalised, fieldWord, isFilled, orList, type Profile } from "./profileFields";

export type SiteLanguage = "en" | "it" | "de" | "fr" | "es" | "pt" | "nl";
type Kind = "about" | "history" | "team" | "careers" | "contact" | "news" | "shipping";

const PATHS: Record<Kind, Record<SiteLanguage, string[]>> = {
  about: {
    en: ["/about", "/about-us", "/company"],
    it: ["/chi-siamo", "/azienda"],
    de: ["/ueber-uns", "/unternehmen"],
    fr: ["/a-propos", "/qui-sommes-nous"],
    es: ["/quienes-somos", "/sobre-nosotros"],
    pt: ["/sobre-nos", "/quem-somos"],
    nl: ["/over-ons"],
  },
  history: {
    en: ["/history", "/our-story"],
    it: ["/storia"],
    de: ["/geschichte"],
    fr: ["/histoire"],
    es: ["/historia"],
    pt: ["/historia"],
    nl: ["/geschiedenis", "/ons-verhaal"],
  },
  team: {
    en: ["/team", "/our-team", "/people"],
    it: ["/team", "/il-team"],
    de: ["/team"],
    fr: ["/equipe"],
    es: ["/equipo"],
    pt: ["/equipa", "/equipe"],
    nl: ["/team", "/ons-team"],
  },
  careers: {
    en: ["/careers", "/jobs"],
    it: ["/lavora-con-noi", "/carriere"],
    de: ["/karriere", "/jobs"],
    fr: ["/carrieres", "/recrutement"],
    es: ["/empleo", "/trabaja-con-nosotros"],
    pt: ["/carreiras", "/trabalhe-conosco"],
    nl: ["/vacatures", "/werken-bij"],
  },
  contact: {
    en: ["/contact", "/contact-us"],
    it: ["/contatti"],
    de: ["/kontakt", "/impressum"],
    fr: ["/contact", "/mentions-legales"],
    es: ["/contacto"],
    pt: ["/contactos", "/contato"],
    nl: ["/contact"],
  },
  news: {
    en: ["/news", "/blog", "/press"],
    it: ["/notizie", "/news", "/blog"],
    de: ["/aktuelles", "/presse", "/blog"],
    fr: ["/actualites", "/presse", "/blog"],
    es: ["/noticias", "/prensa", "/blog"],
    pt: ["/noticias", "/imprensa", "/blog"],
    nl: ["/nieuws", "/pers", "/blog"],
  },
  shipping: {
    en: ["/shipping", "/delivery"],
    it: ["/spedizioni"],
    de: ["/versand", "/lieferung"],
    fr: ["/livraison"],
    es: ["/envios"],
    pt: ["/envios", "/entrega"],
    nl: ["/verzending", "/bezorging"],
  },
};

const PURPOSE: Record<Kind, string> = {
  about: "what they do, where they are and when they were founded",
  history: "when they were founded and how they grew",
  team: "their team size and who leads the company (as talking points only)",
  careers: "their tech stack (job ads name the tools) and the roles they are hiring for",
  contact: "their city and country (the address)",
  news: "their recent projects, launches and talking points for outreach",
  shipping: "where they sell and ship to",
};

const FIELD_KINDS: Record<string, Kind[]> = {
  what: ["about"],
  operate: ["about", "shipping"],
  businessModel: ["about"],
  category: ["about"],
  city: ["contact", "about"],
  country: ["contact", "about"],
  founded: ["about", "history"],
  teamSize: ["about", "team", "careers"],
  markets: ["shipping", "about"],
  tech: ["careers"],
  projects: ["news"],
  talkingPoints: ["news"],
  signals: ["news", "careers"],
  customFields: ["contact"],
  contactEmail: ["contact"],
  contactPhone: ["contact"],
  people: ["team", "contact"],
};
const FOOTER_FIELDS = new Set(["founded", "city", "country", "customFields", "contactEmail", "contactPhone"]);
const REQUIRED_ORDER = [
  "what",
  "operate",
  "businessModel",
  "category",
  "city",
  "country",
  "founded",
  "teamSize",
  "markets",
  "languages",
  "contactEmail",
  "contactPhone",
  "tech",
  "projects",
  "talkingPoints",
  "signals",
  "customFields",
  "people",
  "logo",
  "social",
  "categories",
];

const LANGUAGE_NAME: Record<Exclude<SiteLanguage, "en">, string> = {
  it: "Italian",
  de: "German",
  fr: "French",
  es: "Spanish",
  pt: "Portuguese",
  nl: "Dutch",
};
const LANGUAGE_WORDS: [SiteLanguage, RegExp][] = [
  ["it", /(?<![\p{L}\p{N}])(italian|italiano)(?![\p{L}\p{N}])/giu],
  ["de", /(?<![\p{L}\p{N}])(german|deutsch)(?![\p{L}\p{N}])/giu],
  ["fr", /(?<![\p{L}\p{N}])(french|français|francais)(?![\p{L}\p{N}])/giu],
  ["es", /(?<![\p{L}\p{N}])(spanish|español|espanol|castellano)(?![\p{L}\p{N}])/giu],
  ["pt", /(?<![\p{L}\p{N}])(portuguese|português|portugues)(?![\p{L}\p{N}])/giu],
  ["nl", /(?<![\p{L}\p{N}])(dutch|nederlands|flemish)(?![\p{L}\p{N}])/giu],
];
const TLD: Record<string, SiteLanguage> = {
  it: "it",
  sm: "it",
  de: "de",
  at: "de",
  ch: "de",
  fr: "fr",
  es: "es",
  mx: "es",
  ar: "es",
  cl: "es",
  co: "es",
  pt: "pt",
  br: "pt",
  nl: "nl",
};

/** The site's language: the earliest language named in the profile's languages text, else the domain's ending. */
export function siteLanguage(languages: string, domain: string): SiteLanguage | null {
  let best: { at: number; lang: SiteLanguage } | null = null;
  for (const [lang, re] of LANGUAGE_WORDS) {
    re.lastIndex = 0;
    const m = re.exec(languages);
    if (m && (best === null || m.index < best.at)) best = { at: m.index, lang };
  }
  if (best) return best.lang;
  const last = domain.trim().toLowerCase().replace(/\.+$/, "").split(".").at(-1) ?? "";
  return TLD[last] ?? null;
}

/** A read page's path: from its first "/", without query, hash or trailing slashes; "/" when empty. */
export function pathOf(text: string): string {
  const slash = text.indexOf("/", text.indexOf("://") >= 0 ? text.indexOf("://") + 3 : 0);
  const rest = slash < 0 ? "" : text.slice(slash);
  const bare = rest.split(/[?#]/)[0].replace(/\/+$/, "");
  return bare === "" ? "/" : bare;
}

export interface PageRead {
  path: string;
  ok: boolean;
  status: number | null;
}

/** The reads of an activity: finished "Reading …" tools, with the HTTP status from their detail. */
export function readsOf(steps: { kind: string; text: string; detail: string; ok?: boolean }[]): PageRead[] {
  return steps
    .filter((s) => s.kind === "tool" && s.text.startsWith("Reading ") && s.ok !== undefined)
    .map((s) => {
      const m = /HTTP (\d{3})/.exec(s.detail);
      return {
        path: pathOf(s.text.slice("Reading ".length).trim()),
        ok: s.ok === true && (m === null || Number(m[1]) < 400),
        status: m ? Number(m[1]) : null,
      };
    });
}

export interface Suggestion {
  id: string;
  text: string;
  prompt: string;
}

export interface WhereCompany {
  domain: string;
  profile: Profile;
  /** The last answer's activity, else the profile's enrichment log. */
  enrichLog?: ActivityStep[];
}

/** Up to four suggestions of where to look next. */
export function whereToLook(
  company: WhereCompany,
  reads: PageRead[] | null,
  fields: Record<string, FieldMode>,
): Suggestion[] {
  const lang = siteLanguage(
    typeof company.profile.languages === "string" ? company.profile.languages : "",
    company.domain,
  );
  const suffix = lang && lang !== "en" ? ` (${LANGUAGE_NAME[lang]} site)` : "";
  const done = reads ?? readsOf(company.enrichLog ?? []);
  const readPaths = new Set(done.map((r) => r.path));
  const candidates = (kinds: Kind[], k: number, exclude: string[] = []): string[] => {
    const out: string[] = [];
    for (const kind of kinds) {
      const list = [...(lang ? PATHS[kind][lang] : []), ...PATHS[kind].en];
      for (const p of list) if (!readPaths.has(p) && !exclude.includes(p) && !out.includes(p)) out.push(p);
    }
    return out.slice(0, k);
  };
  const out: Suggestion[] = [];
  const add = (s: Suggestion) => {
    if (out.length < 4 && !out.some((o) => o.id === s.id || o.text === s.text)) out.push(s);
  };
  const mode = (f: string) => fields[f] ?? "gather";
  for (const r of done) {
    if (r.ok) continue;
    const kind = (Object.keys(PATHS) as Kind[]).find((kd) =>
      Object.values(PATHS[kd]).some((ps) => ps.some((p) => p.split("/").at(-1) === r.path.split("/").at(-1))),
    );
    if (!kind) continue;
    const alt = candidates([kind], 2, [r.path]);
    if (alt.length === 0) continue;
    const what = r.status === null ? "couldn’t be read" : `answered ${r.status}`;
    add({
      id: `retry:${r.path}`,
      text: `${r.path} ${what} — try ${orList(alt)}${suffix}`,
      prompt: `Read ${andList(alt)} and fill in ${PURPOSE[kind]}.`,
    });
  }
  if (mode("tech") !== "skip" && !isFilled(company.profile, "tech")) {
    const c = candidates(["careers"], 2);
    if (c.length > 0)
      add({
        id: "tech",
        text: `No tech found — ${orList(c)} job ads often name their tools${suffix}`,
        prompt: `Read ${andList(c)} — job ads often name the tools the team uses — and fill in their tech stack with only the technologies the pages name.`,
      });
  }
  for (const f of REQUIRED_ORDER) {
    if (mode(f) !== "required" || isFilled(company.profile, f)) continue;
    const label = capitalised(fieldWord(f));
    if (f === "languages")
      add({
        id: f,
        text: `${label} is required — the homepage’s language switch and hreflang links say which languages the site is in`,
        prompt:
          "Read the homepage and look at the language versions it links to (hreflang). Fill in the languages of the site.",
      });
    else if (f === "categories")
      add({
        id: f,
        text: `${label} is required — they are estimated from what they do and the category, or set by the AI during enrichment; pick them in Edit profile`,
        prompt:
          "Read the homepage and the about page and tell me what the company does, so it can be placed on the what-they-do categories.",
      });
    else if (f === "social")
      add({
        id: f,
        text: `${label} is required — it is read from the links on the pages read (header, footer, JSON-LD); add a profile in Edit profile if the site links none`,
        prompt:
          "Read the homepage and the contact page and choose the company’s own social media profiles from the profiles they link to.",
      });
    else if (f === "logo")
      add({
        id: f,
        text: `${label} is required — it is taken from the homepage’s header image or site icon; upload one in Edit profile if the site has none`,
        prompt: "Read the homepage and choose the company’s own logo from the logo candidates found in its HTML.",
      });
    else {
      const c = candidates(FIELD_KINDS[f] ?? ["about"], 3);
      if (c.length === 0) continue;
      const footer = FOOTER_FIELDS.has(f);
      add({
        id: f,
        text: `${label} is required — try ${footer ? `${c.join(", ")}, or the footer` : orList(c)}${suffix}`,
        prompt: `Read ${andList(c)}${footer ? " (the footer counts too)" : ""} and fill in ${fieldWord(f)}. Leave it empty if no page states it.`,
      });
    }
  }
  if (mode("talkingPoints") !== "skip" && !isFilled(company.profile, "talkingPoints")) {
    const c = candidates(["news"], 3);
    if (c.length > 0)
      add({
        id: "talkingPoints",
        text: `No talking points yet — ${orList(c)} usually name recent launches${suffix}`,
        prompt: `Read ${andList(c)}. Suggest talking points for outreach: specific, recent facts — a launch, a new market, a role they are hiring for. Keep the talking points already on the profile.`,
      });
  }
  return out;
}
