// What the agent screen's cards share: the card frame, the props each card takes and the
// message of a failure.
import type { ReactNode } from "react";
import { Card } from "../../kit";
import type { AgentSettings, AgentSettingsValues } from "./settings";
import { t } from "./texts";

export const messageOf = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

export const previewKey = (accountId: string | null) => ["agentPromptPreview", accountId] as const;

export interface CardProps {
  form: AgentSettingsValues;
  loaded: AgentSettings;
  /** Edits a copy of the form (nothing while blocked). */
  change: (edit: (draft: AgentSettingsValues) => void) => void;
  /** Why changes are blocked, or null. */
  blocked: string | null;
}

export function AgentCard({ title, intro, children }: { title: string; intro?: ReactNode; children: ReactNode }) {
  return (
    <Card className="kw-agent-card">
      <section aria-label={title}>
        <h2 className="kw-agent-card-title">{title}</h2>
        {intro && <p className="kw-agent-card-intro">{intro}</p>}
        {children}
      </section>
    </Card>
  );
}

export const FIELD_MODE_OPTIONS = [
  { value: "required", label: t("parts.required") },
  { value: "gather", label: t("parts.gatherIfFound") },
  { value: "skip", label: t("parts.skip") },
] as const;
