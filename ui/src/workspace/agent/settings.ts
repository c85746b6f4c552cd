// The enrichment agent's settings as the workspace API gives them (GET /companies/agent-settings),
// the AI providers installed on the API server (GET /templates/ai/providers) and the research
// keys (GET /company-research/keys): their records, the readers that check an answer before a
// screen trusts it, the routes and the queries. Company AI and the company profile read the same
// settings for their fields, language, guardrails and prompt templates.
import { queryOptions } from "@tanstack/react-query";
import { workspaceApi } from "../client";

export type FieldMode = "required" | "gather" | "skip";
export const FIELD_MODES: readonly FieldMode[] = ["required", "gather", "skip"];

/** The profile fields the agent fills, in the order every list of them follows. */
export const AGENT_FIELDS = [
  { key: "what", label: "What they do", hint: "One or two sentences" },
  { key: "operate", label: "How they operate", hint: "Channels, production, shipping" },
  { key: "businessModel", label: "Business model", hint: "Subscription, marketplace, wholesale…" },
  { key: "category", label: "Category", hint: "Like “Coffee roaster” or “Design studio”" },
  { key: "city", label: "City", hint: "Where they are based" },
  { key: "country", label: "Country", hint: "Its English name" },
  { key: "founded", label: "Founded", hint: "Four digits, only when stated" },
  { key: "teamSize", label: "Team size", hint: "Only when stated" },
  { key: "markets", label: "Markets", hint: "Where they sell" },
  { key: "languages", label: "Languages", hint: "Of the site" },
  { key: "contactEmail", label: "Contact email", hint: "The shared address, like info@ — never a person’s" },
  { key: "contactPhone", label: "Contact phone", hint: "The main number, exactly as the site writes it" },
  { key: "tech", label: "Tech stack", hint: "Detected from page source and DNS" },
  { key: "projects", label: "Projects", hint: "Products, collections, launches" },
  { key: "talkingPoints", label: "Talking points", hint: "Facts to open an email with" },
  { key: "signals", label: "Signals", hint: "B2C, Hiring, Multilingual…" },
  { key: "customFields", label: "Custom fields", hint: "Anything else worth keeping, like an owner or a source" },
  {
    key: "people",
    label: "People",
    hint: "Named with their own email or phone — listed under People found, never added for you",
  },
  { key: "logo", label: "Logo", hint: "From the homepage’s header image or site icon — never replaces one you set" },
  {
    key: "social",
    label: "Social media",
    hint: "LinkedIn, Instagram, YouTube… linked from the pages read — never replaces one you added",
  },
  {
    key: "categories",
    label: "Categories",
    hint: "Where they sit on the eight what-they-do axes — Skip leaves it to the profile’s own words; never replaces yours",
  },
] as const;

export type AgentField = (typeof AGENT_FIELDS)[number]["key"];

/** The languages the agent and Company AI write in (id, label, short label); "website" first. */
export const AGENT_LANGUAGES = [
  { id: "website", label: "Same as the company’s website", short: "Website’s language" },
  { id: "en", label: "English", short: "English" },
  { id: "de", label: "German (Deutsch)", short: "Deutsch" },
  { id: "sq", label: "Albanian (Shqip)", short: "Shqip" },
  { id: "it", label: "Italian (Italiano)", short: "Italiano" },
  { id: "fr", label: "French (Français)", short: "Français" },
  { id: "es", label: "Spanish (Español)", short: "Español" },
  { id: "pt", label: "Portuguese (Português)", short: "Português" },
  { id: "nl", label: "Dutch (Nederlands)", short: "Nederlands" },
] as const;

export type AgentLanguage = (typeof AGENT_LANGUAGES)[number]["id"];

export const isAgentLanguage = (v: unknown): v is AgentLanguage => AGENT_LANGUAGES.some((l) => l.id === v);

export interface PromptTemplate {
  id: string;
  title: string;
  description: string;
  prompt: string;
  /** Field keys, in the order of AGENT_FIELDS. */
  fields: string[];
  /** False for the workspace's own templates. */
  builtin: boolean;
}

/** What the screen edits and PUT sends. */
export interface AgentSettingsValues {
  instructions: string;
  language: AgentLanguage;
  /** A field the map leaves out counts as "gather" (`fieldMode`). */
  fields: Record<string, FieldMode>;
  /** Paths read after the homepage and the about page, in order. */
  pages: string[];
  maxPages: number;
  followLinksOnly: boolean;
  guardrails: { ownLanguage: boolean; citePages: boolean };
  provider: string | null;
  model: string | null;
  useAi: boolean;
  promptTemplates: { custom: PromptTemplate[]; hidden: string[] };
}

export interface AgentLimits {
  /** Characters of the instructions. */
  instructions: number;
  /** How many paths the list holds. */
  paths: number;
  /** The highest "Max pages per run". */
  maxPages: number;
  templates: { custom: number; title: number; description: number; prompt: number };
}

export interface AgentSettings {
  settings: AgentSettingsValues;
  defaults: AgentSettingsValues;
  customised: boolean;
  /** RFC 3339 as the service wrote it, or null. */
  updatedAt: string | null;
  updatedBy: { name: string | null; email: string | null } | null;
  limits: AgentLimits;
  fixedGuardrails: string[];
  builtinTemplates: PromptTemplate[];
  /** The templates Company AI's menu offers: the own ones first, then the built-in ones not hidden. */
  promptTemplates: PromptTemplate[];
  /** The rules every run and chat follows, and those the switches add. */
  guardrails: { always: string[]; settings: string[] };
}

export interface ServerModel {
  id: string;
  label: string;
  note: string;
}

export interface ServerProvider {
  /** "claude", "codex" or another tool's id. */
  id: string;
  label: string;
  installed: boolean;
  defaultModel: string | null;
  models: ServerModel[];
}

export type ResearchProvider = "hunter" | "google_places" | "companies_house";
export const RESEARCH_PROVIDERS: readonly ResearchProvider[] = ["hunter", "google_places", "companies_house"];

export interface ResearchKey {
  provider: string;
  label: string;
  connected: boolean;
  /** Identifies the stored key (its last characters); the key itself is never sent back. */
  hint: string | null;
  /** The service's own key is used. */
  serverFallback: boolean;
  updatedAt: string | null;
}

// ---- Readers: a value that does not read throws an Error naming the member at fault.

/** More items than this in one list of an answer is no answer of the workspace API. */
const MAX_ITEMS = 1000;

type Obj = Record<string, unknown>;

function fault(path: string, what: string): never {
  throw new Error(`Unreadable agent settings: ${path} ${what}`);
}

function obj(v: unknown, path: string): Obj {
  if (typeof v !== "object" || v === null || Array.isArray(v)) fault(path, "is not an object");
  return v as Obj;
}

function text(v: unknown, path: string, fallback?: string): string {
  if (v === undefined && fallback !== undefined) return fallback;
  if (typeof v !== "string") fault(path, "is not text");
  return v;
}

function textOrNull(v: unknown, path: string): string | null {
  if (v === undefined || v === null) return null;
  return text(v, path);
}

function flag(v: unknown, path: string, fallback: boolean): boolean {
  if (v === undefined) return fallback;
  if (typeof v !== "boolean") fault(path, "is not a flag");
  return v;
}

function count(v: unknown, path: string): number {
  if (typeof v !== "number" || !Number.isInteger(v) || v < 0) fault(path, "is not a count");
  return v;
}

function list<T>(v: unknown, path: string, item: (x: unknown, at: string) => T): T[] {
  if (v === undefined) return [];
  if (!Array.isArray(v)) fault(path, "is not a list");
  if (v.length > MAX_ITEMS) fault(path, "is too long");
  return v.map((x, i) => item(x, `${path}[${i}]`));
}

const texts = (v: unknown, path: string) => list(v, path, (x, at) => text(x, at));

function readTemplate(v: unknown, path: string, builtin: boolean): PromptTemplate {
  const t = obj(v, path);
  const id = text(t.id, `${path}.id`);
  if (id === "") fault(`${path}.id`, "is empty");
  return {
    id,
    title: text(t.title, `${path}.title`, ""),
    description: text(t.description, `${path}.description`, ""),
    prompt: text(t.prompt, `${path}.prompt`, ""),
    fields: texts(t.fields, `${path}.fields`),
    builtin: flag(t.builtin, `${path}.builtin`, builtin),
  };
}

function readFields(v: unknown, path: string): Record<string, FieldMode> {
  if (v === undefined) return {};
  const f = obj(v, path);
  const out: Record<string, FieldMode> = {};
  for (const [key, mode] of Object.entries(f)) {
    if (!(FIELD_MODES as readonly unknown[]).includes(mode)) fault(`${path}.${key}`, "is not required, gather or skip");
    out[key] = mode as FieldMode;
  }
  return out;
}

function readValues(v: unknown, path: string): AgentSettingsValues {
  const s = obj(v, path);
  const guardrails = s.guardrails === undefined ? {} : obj(s.guardrails, `${path}.guardrails`);
  const templates = s.promptTemplates === undefined ? {} : obj(s.promptTemplates, `${path}.promptTemplates`);
  const maxPages = s.maxPages;
  if (typeof maxPages !== "number" || !Number.isInteger(maxPages) || maxPages < 1)
    fault(`${path}.maxPages`, "is not a page count");
  const language = s.language === undefined ? "website" : text(s.language, `${path}.language`);
  // A language this page does not know yet reads as the default, which every run understands.
  return {
    instructions: text(s.instructions, `${path}.instructions`, ""),
    language: isAgentLanguage(language) ? language : "website",
    fields: readFields(s.fields, `${path}.fields`),
    pages: texts(s.pages, `${path}.pages`),
    maxPages,
    followLinksOnly: flag(s.followLinksOnly, `${path}.followLinksOnly`, false),
    guardrails: {
      ownLanguage: flag(guardrails.ownLanguage, `${path}.guardrails.ownLanguage`, false),
      citePages: flag(guardrails.citePages, `${path}.guardrails.citePages`, false),
    },
    provider: textOrNull(s.provider, `${path}.provider`),
    model: textOrNull(s.model, `${path}.model`),
    useAi: flag(s.useAi, `${path}.useAi`, true),
    promptTemplates: {
      custom: list(templates.custom, `${path}.promptTemplates.custom`, (x, at) => readTemplate(x, at, false)),
      hidden: texts(templates.hidden, `${path}.promptTemplates.hidden`),
    },
  };
}

function readLimits(v: unknown): AgentLimits {
  const l = obj(v, "limits");
  const t = obj(l.templates, "limits.templates");
  return {
    instructions: count(l.instructions, "limits.instructions"),
    paths: count(l.paths, "limits.paths"),
    maxPages: Math.max(1, count(l.maxPages, "limits.maxPages")),
    templates: {
      custom: count(t.custom, "limits.templates.custom"),
      title: count(t.title, "limits.templates.title"),
      description: count(t.description, "limits.templates.description"),
      prompt: count(t.prompt, "limits.templates.prompt"),
    },
  };
}

/** Own templates first, then the built-in ones the settings do not hide. */
export function effectiveTemplates(values: AgentSettingsValues, builtin: readonly PromptTemplate[]): PromptTemplate[] {
  const hidden = new Set(values.promptTemplates.hidden);
  return [...values.promptTemplates.custom, ...builtin.filter((t) => !hidden.has(t.id))];
}

/** Reads the agent-settings answer (GET, PUT and DELETE /companies/agent-settings). */
export function readAgentSettings(value: unknown): AgentSettings {
  const a = obj(value, "the answer");
  const settings = readValues(a.settings, "settings");
  const defaults = readValues(a.defaults, "defaults");
  const builtinTemplates = list(a.builtinTemplates, "builtinTemplates", (x, at) => readTemplate(x, at, true));
  const fixedGuardrails = texts(a.fixedGuardrails, "fixedGuardrails");
  const by = a.updatedBy === undefined || a.updatedBy === null ? null : obj(a.updatedBy, "updatedBy");
  const guardrails = a.guardrails === undefined ? null : obj(a.guardrails, "guardrails");
  return {
    settings,
    defaults,
    customised: flag(a.customised, "customised", false),
    updatedAt: textOrNull(a.updatedAt, "updatedAt"),
    updatedBy: by && { name: textOrNull(by.name, "updatedBy.name"), email: textOrNull(by.email, "updatedBy.email") },
    limits: readLimits(a.limits),
    fixedGuardrails,
    builtinTemplates,
    promptTemplates:
      a.promptTemplates === undefined
        ? effectiveTemplates(settings, builtinTemplates)
        : list(a.promptTemplates, "promptTemplates", (x, at) => readTemplate(x, at, false)),
    guardrails: {
      always: guardrails ? texts(guardrails.always, "guardrails.always") : fixedGuardrails,
      settings: guardrails ? texts(guardrails.settings, "guardrails.settings") : [],
    },
  };
}

function readProvider(v: unknown, path: string): ServerProvider {
  const p = obj(v, path);
  const id = text(p.id, `${path}.id`);
  if (id === "") fault(`${path}.id`, "is empty");
  return {
    id,
    label: text(p.label, `${path}.label`, id),
    installed: flag(p.installed, `${path}.installed`, false),
    defaultModel: textOrNull(p.defaultModel, `${path}.defaultModel`),
    models: list(p.models, `${path}.models`, (x, at) => {
      const m = obj(x, at);
      const mid = text(m.id, `${at}.id`);
      return { id: mid, label: text(m.label, `${at}.label`, mid), note: text(m.note, `${at}.note`, "") };
    }),
  };
}

/** Reads a list of AI providers: the list itself, or an object whose `providers` is the list. */
export function readServerProviders(value: unknown): ServerProvider[] {
  const items = Array.isArray(value) ? value : obj(value, "the providers answer").providers;
  if (!Array.isArray(items)) fault("providers", "is not a list");
  return list(items, "providers", readProvider);
}

/** Reads the list of research keys (GET, PUT and DELETE /company-research/keys). */
export function readResearchKeys(value: unknown): ResearchKey[] {
  const items = Array.isArray(value) ? value : obj(value, "the keys answer").keys;
  return list(items, "keys", (x, at) => {
    const k = obj(x, at);
    return {
      provider: text(k.provider, `${at}.provider`),
      label: text(k.label, `${at}.label`, String(k.provider)),
      connected: flag(k.connected, `${at}.connected`, false),
      hint: textOrNull(k.hint, `${at}.hint`),
      serverFallback: flag(k.serverFallback, `${at}.serverFallback`, false),
      updatedAt: textOrNull(k.updatedAt, `${at}.updatedAt`),
    };
  });
}

/** A field's mode; a field the map leaves out is gathered when found. */
export const fieldMode = (values: AgentSettingsValues, key: string): FieldMode => values.fields[key] ?? "gather";

// ---- Routes and queries

export const agentSettingsKey = (accountId: string | null) => ["agentSettings", accountId] as const;
export const serverProvidersKey = (accountId: string | null) => ["serverProviders", accountId] as const;
export const researchKeysKey = (accountId: string | null) => ["researchKeys", accountId] as const;

const SETTINGS = "/companies/agent-settings";
const KEYS = "/company-research/keys";

export const agentApi = {
  settings: async (signal?: AbortSignal) => readAgentSettings(await workspaceApi(SETTINGS, { signal })),
  save: async (values: AgentSettingsValues) =>
    readAgentSettings(await workspaceApi(SETTINGS, { method: "PUT", json: values })),
  reset: async () => readAgentSettings(await workspaceApi(SETTINGS, { method: "DELETE" })),
  preview: (signal?: AbortSignal) =>
    workspaceApi<{ system: string; enrichMessage: string }>(`${SETTINGS}/prompt-preview`, { signal }),
  providers: async (signal?: AbortSignal) =>
    readServerProviders(await workspaceApi("/templates/ai/providers", { signal })),
  keys: async (signal?: AbortSignal) => readResearchKeys(await workspaceApi(KEYS, { signal })),
  saveKey: async (provider: string, key: string) =>
    readResearchKeys(await workspaceApi(`${KEYS}/${encodeURIComponent(provider)}`, { method: "PUT", json: { key } })),
  removeKey: async (provider: string) =>
    readResearchKeys(await workspaceApi(`${KEYS}/${encodeURIComponent(provider)}`, { method: "DELETE" })),
};

/** The workspace's agent settings, read and checked. */
export function agentSettingsQuery(accountId: string | null, enabled = true) {
  return queryOptions({
    queryKey: agentSettingsKey(accountId),
    queryFn: ({ signal }) => agentApi.settings(signal),
    enabled,
  });
}

/** The AI providers installed on the API server. */
export function serverProvidersQuery(accountId: string | null, enabled = true) {
  return queryOptions({
    queryKey: serverProvidersKey(accountId),
    queryFn: ({ signal }) => agentApi.providers(signal),
    enabled,
  });
}

export function researchKeysQuery(accountId: string | null, enabled = true) {
  return queryOptions({
    queryKey: researchKeysKey(accountId),
    queryFn: ({ signal }) => agentApi.keys(signal),
    enabled,
  });
}
