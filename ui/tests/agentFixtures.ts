// The enrichment agent's answers for page tests: a settings answer at its defaults, and stateful
// fake routes for the settings, the server's AI providers and the research keys (a key is kept and
// answered as a hint, never sent back).
import type { WsHandler } from "./fakeWorkspace";

export const AGENT_DEFAULTS = {
  instructions: "",
  language: "website",
  fields: { what: "required" },
  pages: ["/products"],
  maxPages: 6,
  followLinksOnly: true,
  guardrails: { ownLanguage: false, citePages: true },
  provider: null,
  model: null,
  useAi: true,
  promptTemplates: { custom: [], hidden: [] },
};

export const BUILTIN_TEMPLATES = [
  {
    id: "builtin-pricing",
    title: "Pricing and plans",
    description: "What they charge",
    prompt: "Read /pricing",
    fields: ["businessModel"],
    builtin: true,
  },
  {
    id: "builtin-team",
    title: "Who runs it",
    description: "The founders",
    prompt: "Read /team",
    fields: ["people"],
    builtin: true,
  },
];

export const AGENT_LIMITS = {
  instructions: 2000,
  paths: 3,
  maxPages: 8,
  templates: { custom: 2, title: 60, description: 140, prompt: 1500 },
};

/** A settings answer; `settings` defaults to the defaults. */
export function agentAnswer(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    settings: structuredClone(AGENT_DEFAULTS),
    defaults: structuredClone(AGENT_DEFAULTS),
    customised: false,
    updatedAt: null,
    updatedBy: null,
    limits: AGENT_LIMITS,
    fixedGuardrails: ["Only write what the pages say.", "Leave a field empty rather than guess."],
    builtinTemplates: BUILTIN_TEMPLATES,
    promptTemplates: BUILTIN_TEMPLATES,
    guardrails: { always: ["Only write what the pages say."], settings: [] },
    ...over,
  };
}

export const SERVER_CLAUDE = [
  {
    id: "claude",
    label: "Claude",
    installed: true,
    defaultModel: "sonnet",
    models: [
      { id: "sonnet", label: "Sonnet", note: "balanced" },
      { id: "opus", label: "Opus", note: "most capable" },
    ],
  },
];

const KEY_LABELS: Record<string, string> = {
  hunter: "Hunter",
  google_places: "Google Places",
  companies_house: "Companies House",
};

/** Routes over one state: PUT replaces the settings (customised, by Ann), DELETE goes back. */
export function agentRoutes(options: { answer?: Record<string, unknown>; providers?: unknown } = {}) {
  let answer = options.answer ?? agentAnswer();
  const keys: Record<string, string> = {};
  const keyList = () =>
    Object.keys(KEY_LABELS).map((provider) => ({
      provider,
      label: KEY_LABELS[provider],
      connected: provider in keys,
      hint: provider in keys ? keys[provider].slice(-4) : null,
      serverFallback: provider === "google_places" && !(provider in keys),
      updatedAt: provider in keys ? "2026-03-03T16:05:00Z" : null,
    }));
  const routes: Record<string, WsHandler> = {
    "GET /companies/agent-settings": () => ({ json: answer }),
    "PUT /companies/agent-settings": (call) => {
      answer = {
        ...answer,
        settings: call.json,
        customised: true,
        updatedAt: new Date().toISOString(),
        updatedBy: { name: "Ann", email: "ann@x.test" },
      };
      return { json: answer };
    },
    "DELETE /companies/agent-settings": () => {
      answer = {
        ...answer,
        settings: structuredClone(answer.defaults),
        customised: false,
        updatedAt: null,
        updatedBy: null,
      };
      return { json: answer };
    },
    "GET /companies/agent-settings/prompt-preview": () => ({
      json: {
        system: `Rules; pages ${JSON.stringify((answer.settings as { pages: string[] }).pages)}`,
        enrichMessage: "Enrich it.",
      },
    }),
    "GET /templates/ai/providers": { json: options.providers ?? SERVER_CLAUDE },
    "GET /company-research/keys": () => ({ json: keyList() }),
    "PUT /company-research/keys/:provider": (call) => {
      const key = (call.json as { key?: string }).key ?? "";
      if (key.length < 8) return { status: 400, json: { message: ["key: must be at least 8 characters"] } };
      keys[call.params.provider] = key;
      return { json: keyList() };
    },
    "DELETE /company-research/keys/:provider": (call) => {
      delete keys[call.params.provider];
      return { json: keyList() };
    },
  };
  return { routes, answer: () => answer };
}
