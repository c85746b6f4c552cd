// What the AI panels read of the enrichment agent's settings (GET /companies/agent-settings) and of
// the service's own AI (GET /templates/ai/providers).
import { workspaceApi } from "../client";
import { readProviders, type Provider } from "./bridge";

export type FieldMode = "required" | "gather" | "skip";

export interface PromptTemplate {
  id: string;
  title: string;
  description: string;
  prompt: string;
  fields: string[];
  builtin: boolean;
}

export interface AgentView {
  useAi: boolean;
  language: string;
  fields: Record<string, FieldMode>;
  templates: PromptTemplate[];
  always: string[];
  settingsGuardrails: string[];
}

const objectOr = (v: unknown): Record<string, unknown> | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function readAgentView(value: unknown): AgentView {
  const root = objectOr(value) ?? {};
  const settings = objectOr(root.settings) ?? {};
  const fields: Record<string, FieldMode> = {};
  for (const [k, v] of Object.entries(objectOr(settings.fields) ?? {})) if (v === "required" || v === "gather" || v === "skip") fields[k] = v;
  const templates: PromptTemplate[] = [];
  for (const item of Array.isArray(root.promptTemplates) ? root.promptTemplates : []) {
    const t = objectOr(item);
    if (!t || typeof t.id !== "string" || typeof t.prompt !== "string") continue;
    templates.push({ id: t.id, title: typeof t.title === "string" ? t.title : t.id, description: typeof t.description === "string" ? t.description : "", prompt: t.prompt, fields: texts(t.fields), builtin: t.builtin === true });
  }
  const guardrails = objectOr(root.guardrails) ?? {};
  return {
    useAi: settings.useAi !== false,
    language: typeof settings.language === "string" ? settings.language : "website",
    fields,
    templates,
    always: texts(guardrails.always ?? root.fixedGuardrails),
    settingsGuardrails: texts(guardrails.settings),
  };
}

export const fetchAgentView = async (signal?: AbortSignal) => readAgentView(await workspaceApi("/companies/agent-settings", { signal }));
export const fetchServerProviders = async (signal?: AbortSignal): Promise<Provider[]> => readProviders(await workspaceApi("/templates/ai/providers", { signal }));
