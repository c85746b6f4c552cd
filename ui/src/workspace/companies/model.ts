// A workspace company as the companies routes send it, and the rules the list and the profile
// show it by: categories and their ranking, the badge, the status line, the enrichment summary,
// money amounts, the field messages of a refused save, and the CSV cells of a download.

export const CATEGORY_IDS = [
  "software",
  "ecommerce",
  "services",
  "manufacturing",
  "finance",
  "health",
  "education",
  "media",
] as const;
export type CategoryId = (typeof CATEGORY_IDS)[number];

export const CATEGORIES: Readonly<Record<CategoryId, { label: string; short: string }>> = {
  software: { label: "Software & SaaS", short: "Software" },
  ecommerce: { label: "E-commerce & Retail", short: "Retail" },
  services: { label: "Agency & Services", short: "Services" },
  manufacturing: { label: "Manufacturing & Hardware", short: "Industry" },
  finance: { label: "Finance & Insurance", short: "Finance" },
  health: { label: "Health & Care", short: "Health" },
  education: { label: "Education & Public sector", short: "Education" },
  media: { label: "Media & Marketing", short: "Media" },
};

export const isCategoryId = (v: unknown): v is CategoryId =>
  typeof v === "string" && (CATEGORY_IDS as readonly string[]).includes(v);

export const RESEARCH_COUNTRIES: readonly (readonly [string, string])[] = [
  ["XK", "Kosovo"],
  ["AL", "Albania"],
  ["MK", "North Macedonia"],
  ["RS", "Serbia"],
  ["ME", "Montenegro"],
  ["DE", "Germany"],
  ["AT", "Austria"],
  ["CH", "Switzerland"],
  ["GB", "United Kingdom"],
  ["US", "United States"],
  ["FR", "France"],
  ["IT", "Italy"],
  ["NL", "Netherlands"],
  ["BE", "Belgium"],
  ["SE", "Sweden"],
  ["NO", "Norway"],
  ["DK", "Denmark"],
  ["FI", "Finland"],
  ["PL", "Poland"],
  ["TR", "Türkiye"],
];

export type CompanyStatus = "enriched" | "needs_review" | "not_enriched";
export const COMPANY_STATUSES = ["all", "enriched", "needs_review", "not_enriched"] as const;
export type StatusFilter = (typeof COMPANY_STATUSES)[number];

export interface CompanyLogo {
  url: string;
  source?: string | null;
  sourceUrl?: string | null;
  updatedAt?: string | null;
}

export interface CompanyCategories {
  top?: string[] | null;
  scores?: Record<string, number> | null;
  source?: string | null;
}

export interface TechGroup {
  group: string;
  items: string[];
}

export interface CompanySocialLink {
  network?: string | null;
  url: string;
  handle?: string | null;
  primary?: boolean;
  source?: string | null;
  setBy?: string | null;
  foundOn?: string | null;
}

export interface CompanyPerson {
  id: string;
  name: string | null;
  email: string | null;
  role?: string | null;
  phone?: string | null;
  status?: string | null;
  heldOutOfMarketing?: boolean;
}

export interface PersonFound {
  id: string;
  name?: string | null;
  email?: string | null;
  phone?: string | null;
  role?: string | null;
  status: "new" | "added" | "dismissed";
  source?: string | null;
  sourceUrl?: string | null;
  contact?: { companyLink?: string | null; companyId?: string | null; companyName?: string | null } | null;
}

export interface RankedOffer {
  id: string;
  name: string;
  pitch: string;
  hits?: string[];
}

export interface EnrichResult {
  mode?: string | null;
  note?: string | null;
  filled?: number;
  pages?: number;
  kept?: number;
  missing?: string[];
  logo?: { outcome?: string | null } | null;
  people?: { found?: number } | null;
  social?: { found?: number; added?: number; moved?: number } | null;
}

export interface RegistryRecord {
  name?: string | null;
  tradeName?: string | null;
  registryId?: string | null;
  legalForm?: string | null;
  status?: string | null;
  owner?: string | null;
  activity?: string | null;
  employees?: number | null;
  sizeBand?: string | null;
  city?: string | null;
  registeredOn?: string | null;
  dissolvedOn?: string | null;
}

export interface Research {
  topContact?: {
    person?: { name?: string | null; title?: string | null; source?: { label?: string; url?: string } | null } | null;
    email?: { address?: string | null; confidence?: string | null; why?: string | null } | null;
  } | null;
  people?: { name: string; title?: string | null; source?: { label?: string; url?: string } | string | null }[];
  registries?: {
    registry: string;
    country?: string | null;
    record?: RegistryRecord | null;
    note?: string | null;
    searchUrl?: string | null;
    candidates?: {
      name: string;
      tradeName?: string | null;
      registryId?: string | null;
      status?: string | null;
      city?: string | null;
    }[];
  }[];
  financials?: {
    label: string;
    year?: number | null;
    amount: number;
    currency?: string | null;
    source?: string | null;
  }[];
  sources?: { label: string; detail?: string | null }[];
  registryLinks?: { label: string; url: string }[];
  company?: { country?: { name?: string | null; how?: string | null } | null } | null;
}

export interface Company {
  id: string;
  name: string;
  domain: string;
  color: string;
  mono: string;
  logo: CompanyLogo | null;
  status: string;
  enrichState?: string | null;
  category: string | null;
  categories?: CompanyCategories | null;
  city: string | null;
  country: string | null;
  tech?: TechGroup[];
  socialLinks?: CompanySocialLink[];
  peopleCount: number;
  // Profile fields
  what?: string | null;
  operate?: string | null;
  businessModel?: string | null;
  founded?: string | null;
  teamSize?: string | null;
  markets?: string | null;
  languages?: string | null;
  contactEmail?: string | null;
  contactPhone?: string | null;
  techSource?: string | null;
  projects?: { name: string; desc?: string | null; year?: string | number | null }[];
  talkingPoints?: string[];
  signals?: string[];
  customFields?: { key: string; value: string }[];
  enrichStep?: number;
  enrichError?: string | null;
  enrichLog?: { id: string; kind?: string; text: string; detail?: string | null; ok?: boolean }[];
  enrichResult?: EnrichResult | null;
  enrichProvider?: string | null;
  enrichModel?: string | null;
  enrichedAt?: string | null;
  reviewedAt?: string | null;
  autoLinkDomains?: string[];
  people?: CompanyPerson[];
  peopleFound?: PersonFound[];
  offers?: RankedOffer[];
  research?: Research | null;
  researchSources?: string[];
  researchCountry?: string | null;
}

export interface Offer {
  id: string;
  name: string;
  pitch: string;
  triggers: string[];
}

export const OFFER_LIMITS = { name: 80, pitch: 600, triggers: 20, trigger: 40 } as const;

/** The categories with a non-zero score, highest first; ties keep the fixed order. */
export function rankedCategories(
  categories: CompanyCategories | null | undefined,
): { id: CategoryId; score: number }[] {
  const scores = categories?.scores ?? {};
  return CATEGORY_IDS.map((id) => ({ id, score: typeof scores[id] === "number" ? scores[id] : 0 }))
    .filter((c) => c.score > 0)
    .sort((a, b) => b.score - a.score);
}

export function mainCategory(company: Pick<Company, "categories">): CategoryId | null {
  return rankedCategories(company.categories)[0]?.id ?? null;
}

/** A company counts toward a category filter by its stored top categories. */
export const inCategory = (company: Company, category: CategoryId) =>
  (company.categories?.top ?? []).includes(category);

export function companyBadge(company: Pick<Company, "status" | "enrichState">): {
  kind: "blue" | "green" | "amber" | "gray";
  text: string;
} {
  if (company.enrichState === "running") return { kind: "blue", text: "enriching" };
  if (company.status === "enriched") return { kind: "green", text: "enriched" };
  if (company.status === "needs_review") return { kind: "amber", text: "needs review" };
  return { kind: "gray", text: "not enriched" };
}

export const isThin = (c: Company) => c.status === "needs_review" && !c.what && (c.tech ?? []).length === 0;

const SHORT_DATE = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric" });

/** "Jan 5"; null for a missing or unreadable time. */
export function shortDate(iso: string | null | undefined): string | null {
  if (!iso) return null;
  const t = Date.parse(iso);
  return Number.isNaN(t) ? null : SHORT_DATE.format(t);
}

/** "just now" within a minute, else the short date. */
export function when(iso: string | null | undefined, now: number = Date.now()): string | null {
  if (!iso) return null;
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return null;
  return Math.abs(now - t) < 60000 ? "just now" : SHORT_DATE.format(t);
}

/** The profile header's line under the name: what the profile is filled from. */
export function statusLine(c: Company, now: number = Date.now()): string {
  if (c.enrichState === "running") return `Reading ${c.domain}…`;
  if (c.status === "not_enriched") return "Not enriched yet. Read the website to fill in this profile.";
  if (c.status === "needs_review") {
    const date = shortDate(c.enrichedAt);
    return `Needs review · enriched from ${c.domain}${date ? ` · ${date}` : ""}`;
  }
  if (c.enrichedAt) {
    const reviewed = when(c.reviewedAt, now);
    return `Enriched from ${c.domain} · ${reviewed ? `reviewed ${reviewed}` : (shortDate(c.enrichedAt) ?? "")}`;
  }
  const reviewed = when(c.reviewedAt, now);
  return `Filled in by hand${reviewed ? ` · ${reviewed}` : ""}`;
}

export const providerName = (provider: string | null | undefined) =>
  provider === "codex" ? "Codex" : provider === "claude" ? "Claude" : "The AI";

const LOGO_PHRASES: Readonly<Record<string, string>> = {
  found: "logo found",
  replaced: "logo updated",
  kept: "kept your logo",
  none: "no logo found on the site",
  failed: "logo couldn’t be downloaded",
};

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The run's words for its logo outcome ("logo found"…), or null for an outcome it does not name. */
export const logoPhrase = (outcome: string | null | undefined): string | null =>
  outcome ? (LOGO_PHRASES[outcome] ?? null) : null;

/** "{n} social profiles found" for a run that found any, else null. */
export const socialPhrase = (result: EnrichResult): string | null => {
  const found = result.social?.found ?? 0;
  return found > 0 ? count(found, "social profile found", "social profiles found") : null;
};

/** The one-line summary of the last enrichment run. */
export function enrichmentSummary(result: EnrichResult, provider: string | null | undefined): string {
  const filled = result.filled ?? 0;
  const parts: string[] = [];
  const ai = result.mode === "agent" || result.mode === "bridge";
  parts.push(
    ai
      ? `Enriched by ${providerName(provider)}${result.mode === "bridge" ? " on your computer" : ""}`
      : result.note || "Read without AI",
  );
  parts.push(count(filled, "field filled", "fields filled"));
  if (ai && (result.kept ?? 0) > 0) parts.push(`kept ${result.kept} you typed`);
  const logo = logoPhrase(result.logo?.outcome);
  if (logo) parts.push(logo);
  const people = result.people?.found ?? 0;
  if (people > 0) parts.push(count(people, "person found", "people found"));
  const social = socialPhrase(result);
  if (social) parts.push(social);
  if (ai) parts.push(count(result.pages ?? 0, "page read", "pages read"));
  return parts.join(" · ");
}

export const MISSING_LABELS: Readonly<Record<string, string>> = {
  name: "name",
  what: "what they do",
  operate: "how they operate",
  businessModel: "business model",
  category: "category",
  city: "city",
  country: "country",
  founded: "founded",
  teamSize: "team size",
  markets: "markets",
  languages: "languages",
  contactEmail: "contact email",
  contactPhone: "contact phone",
  tech: "tech stack",
  projects: "projects",
  talkingPoints: "talking points",
  signals: "signals",
  customFields: "custom fields",
  people: "people",
  logo: "logo",
  social: "social media",
  categories: "categories",
};

/** Whether the run by AI changed something "See what changed" can show. */
export function runChangedSomething(result: EnrichResult): boolean {
  if (result.mode !== "agent" && result.mode !== "bridge") return false;
  const logo = result.logo?.outcome;
  return (
    (result.filled ?? 0) > 0 ||
    logo === "found" ||
    logo === "replaced" ||
    (result.social?.added ?? 0) > 0 ||
    (result.social?.moved ?? 0) > 0
  );
}

/** Where the categories came from, for the categories card and the picker. */
export function categorySourceLine(
  categories: CompanyCategories | null | undefined,
  provider: string | null | undefined,
): string | null {
  switch (categories?.source) {
    case "auto":
      return "Estimated from the profile";
    case "ai":
      return `Set by ${providerName(provider) === "The AI" ? "the AI" : providerName(provider)} during enrichment`;
    case "person":
      return "Set by you";
    default:
      return null;
  }
}

/** Where a social link came from, for the social card. */
export function socialOrigin(link: CompanySocialLink): string {
  if (link.source === "custom-field") return "moved from a custom field";
  if (link.source === "person" || (link.setBy === "person" && !link.foundOn)) return "added by you";
  if (link.foundOn) return `found on ${link.foundOn}`;
  return "found by enrichment";
}

const US_NUMBER = new Intl.NumberFormat("en-US");

/** A published figure: "1.23 bn EUR", "2.5 m EUR", "999,999 EUR". */
export function formatAmount(amount: number, currency?: string | null): string {
  const a = Math.abs(amount);
  const value =
    a >= 1e9
      ? `${(amount / 1e9).toFixed(2)} bn`
      : a >= 1e6
        ? `${(amount / 1e6).toFixed(1)} m`
        : US_NUMBER.format(amount);
  return currency ? `${value} ${currency}` : value;
}

export const usNumber = (n: number) => US_NUMBER.format(n);

export interface FieldMessages {
  fields: Record<string, string>;
  /** The field messages beyond the first for their field, and the messages of no field. */
  general: string[];
}

const FIELD_MESSAGE = /^(\S+): (.*)$/s;

/** The field messages of a refused save's body (message: a text or a list of texts). */
export function readFieldMessages(body: unknown): FieldMessages {
  const out: FieldMessages = { fields: {}, general: [] };
  const message = typeof body === "object" && body !== null ? (body as { message?: unknown }).message : undefined;
  const texts = Array.isArray(message) ? message : message === undefined ? [] : [message];
  for (const m of texts) {
    if (typeof m !== "string") continue;
    const match = FIELD_MESSAGE.exec(m);
    if (match && !Object.hasOwn(out.fields, match[1])) out.fields[match[1]] = match[2];
    else out.general.push(m);
  }
  return out;
}

/** One cell of a CSV the page writes: formula starts are neutralised, then quoted where needed. */
export function csvCell(value: string): string {
  let v = value;
  if (/^[=+\-@\t\r]/.test(v)) v = `'${v}`;
  return /[",\n\r]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
}

export function refusedRowsCsv(rows: readonly { line: number; website: string | null; reason: string }[]): string {
  const lines = [
    "line,website,reason",
    ...rows.map((r) => [String(r.line), r.website ?? "", r.reason].map(csvCell).join(",")),
  ];
  return `${lines.join("\n")}\n`;
}

export const EXAMPLE_CSV_NAME = "kestrelwing-companies-example.csv";

export const EXAMPLE_CSV =
  "website,name,category,city,country,description,founded,team size,linkedin,tech,signals\n" +
  "larkspur-tools.example,Larkspur Tools,Manufacturing,Leeds,United Kingdom,Hand tools for joiners,1998,40,https://www.linkedin.com/company/larkspur-tools,Shopify,B2B\n" +
  "quillon.example,Quillon,Software,Berlin,Germany,Invoicing for small studios,2019,12,,React; Stripe,Hiring\n" +
  "harbour-bakes.example,Harbour Bakes,E-commerce,Porto,Portugal,Bakery boxes by post,2015,25,,WooCommerce,B2C\n";

export const companyUrl = (id: string) => `/contacts/companies/${encodeURIComponent(id)}`;
export const COMPANIES_TAB = "/contacts?tab=companies";

export const offerStorageKey = (companyId: string) => `kestrelwing.companies.offer.${companyId}`;

export function rememberedOffer(companyId: string): string | null {
  try {
    return window.sessionStorage.getItem(offerStorageKey(companyId));
  } catch {
    return null;
  }
}

export function rememberOffer(companyId: string, offerId: string): void {
  try {
    window.sessionStorage.setItem(offerStorageKey(companyId), offerId);
  } catch {
    // A full or refused storage only forgets the choice.
  }
}
