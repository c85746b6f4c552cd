// The enrichment agent's settings screen in the contacts tab: one form with one Save for the
// settings (instructions, language, fields, pages, guardrails, preferred AI, prompt templates),
// and the research keys, which save on their own. Without manage:workspace everything reads only.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import type { ContactsScreenProps } from "../../contacts/ContactsHost";
import { t as contactsT } from "../../contacts/texts";
import { useWorkspaceUser } from "../user";
import { Button, Dialog, PageHeader, SelectField } from "../../kit";
import { permissionGate } from "../permissions";
import { HEADER_TEXT, SAVED_NOTE_MS, charCounter, lastChangedLine, sameSettings } from "./agentRules";
import { AiCard, FieldsCard, GuardrailsCard, PagesCard } from "./AgentCards";
import { ResearchKeysCard } from "./ResearchKeysCard";
import { TemplatesCard } from "./TemplatesCard";
import { AgentCard, messageOf, previewKey, type CardProps } from "./parts";
import {
  AGENT_LANGUAGES,
  agentApi,
  agentSettingsKey,
  agentSettingsQuery,
  serverProvidersQuery,
  type AgentSettings,
  type AgentSettingsValues,
} from "./settings";
import "./agent.css";
import { translate } from "../../texts/translate";
import { t } from "./texts";

export const AGENT_ACTION = t("screen.changeTheEnrichmentAgent");

export default function EnrichmentAgentScreen({ accountId }: ContactsScreenProps) {
  const settings = useQuery(agentSettingsQuery(accountId));
  const title = (
    <PageHeader title={contactsT("contacts.enrichmentAgent")} subtitle={contactsT("contacts.enrichmentAgent.text")} />
  );
  // A failed refetch keeps the form: only a first load that failed replaces the screen.
  if (settings.data) return <AgentForm accountId={accountId} initial={settings.data} title={title} />;
  return (
    <div className="kw-agent">
      {title}
      {settings.isError ? (
        <p role="alert" className="kw-agent-error">
          {messageOf(settings.error, t("screen.couldNotLoadThe"))}
        </p>
      ) : (
        <p role="status" className="kw-agent-muted">
          {t("screen.loadingTheEnrichmentAgent")}
        </p>
      )}
    </div>
  );
}

function AgentForm({
  accountId,
  initial,
  title,
}: {
  accountId: string | null;
  initial: AgentSettings;
  title: ReactNode;
}) {
  const queryClient = useQueryClient();
  const user = useWorkspaceUser();
  const blocked = permissionGate(user?.role, "manage:workspace", AGENT_ACTION);
  const providers = useQuery(serverProvidersQuery(accountId));
  const [loaded, setLoaded] = useState(initial);
  const [form, setForm] = useState(() => structuredClone(initial.settings));
  const [busy, setBusy] = useState<"save" | "reset" | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [asking, setAsking] = useState(false);
  const [previewOpen, setPreviewOpen] = useState(false);

  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => setSaved(false), SAVED_NOTE_MS);
    return () => clearTimeout(t);
  }, [saved]);

  const dirty = !sameSettings(form, loaded.settings);
  const atDefaults = sameSettings(form, loaded.defaults);
  const change = (edit: (draft: AgentSettingsValues) => void) => {
    if (blocked) return;
    setForm((f) => {
      const next = structuredClone(f);
      edit(next);
      return next;
    });
  };
  const take = (answer: AgentSettings) => {
    setLoaded(answer);
    setForm(structuredClone(answer.settings));
    queryClient.setQueryData(agentSettingsKey(accountId), answer);
    void queryClient.invalidateQueries({ queryKey: previewKey(accountId) });
  };
  const save = async () => {
    setBusy("save");
    setFailure(null);
    try {
      take(await agentApi.save(form));
      setSaved(true);
    } catch (e) {
      setFailure(messageOf(e, t("screen.couldNotSaveThe")));
    } finally {
      setBusy(null);
    }
  };
  const reset = async () => {
    setAsking(false);
    setBusy("reset");
    setFailure(null);
    try {
      take(await agentApi.reset());
    } catch {
      setFailure(t("screen.couldNotResetThe"));
    } finally {
      setBusy(null);
    }
  };

  const cardProps: CardProps = { form, loaded, change, blocked };
  const server = providers.data ?? [];
  return (
    <div className="kw-agent">
      {title}
      <p className="kw-agent-lead">
        {HEADER_TEXT} {lastChangedLine(loaded)}
      </p>
      {blocked && (
        <p role="note" className="kw-agent-note">
          {blocked}
        </p>
      )}
      <InstructionsCard
        {...cardProps}
        previewOpen={previewOpen}
        onPreview={() => setPreviewOpen((o) => !o)}
        accountId={accountId}
        dirty={dirty}
      />
      <FieldsCard {...cardProps} />
      <PagesCard {...cardProps} />
      <GuardrailsCard {...cardProps} />
      <AiCard {...cardProps} server={server} />
      <TemplatesCard {...cardProps} />
      <div className="kw-agent-bar">
        {failure && (
          <p role="alert" className="kw-agent-error">
            {failure}
          </p>
        )}
        <span className="kw-agent-status" role="status">
          {saved && !dirty ? t("screen.settingsSaved") : dirty ? t("screen.unsavedChanges") : ""}
        </span>
        <Button
          disabled={busy !== null || (atDefaults && !loaded.customised)}
          disabledReason={blocked}
          onClick={() => setAsking(true)}
        >
          {t("screen.resetToDefaults")}
        </Button>
        <Button
          variant="primary"
          disabled={!dirty || busy !== null}
          disabledReason={blocked}
          onClick={() => void save()}
        >
          {busy === "save" ? t("screen.saving") : t("screen.saveChanges")}
        </Button>
      </div>
      <Dialog open={asking} title={t("screen.resetToDefaults")} onClose={() => setAsking(false)} width={400}>
        <p className="kw-agent-ask">{t("screen.putEverySettingBack")}</p>
        <div className="kw-agent-actions">
          <Button onClick={() => setAsking(false)}>{translate("action.cancel")}</Button>
          <Button danger variant="primary" onClick={() => void reset()}>
            {t("screen.reset")}
          </Button>
        </div>
      </Dialog>
      <ResearchKeysCard accountId={accountId} blocked={blocked} />
    </div>
  );
}

function InstructionsCard({
  form,
  change,
  blocked,
  loaded,
  previewOpen,
  onPreview,
  accountId,
  dirty,
}: CardProps & { previewOpen: boolean; onPreview: () => void; accountId: string | null; dirty: boolean }) {
  const limit = loaded.limits.instructions;
  return (
    <AgentCard title={t("screen.instructions")} intro={t("screen.extraGuidanceAddedTo")}>
      <div className="kw-field">
        <label className="kw-field-label" htmlFor="kw-agent-instructions">
          {t("screen.whatShouldTheAgent")}
        </label>
        <textarea
          id="kw-agent-instructions"
          className="kw-input kw-agent-textarea"
          rows={5}
          maxLength={limit}
          readOnly={blocked !== null}
          value={form.instructions}
          onChange={(e) => change((d) => void (d.instructions = e.target.value.slice(0, limit)))}
        />
        <div className="kw-field-hint kw-agent-counter">{charCounter(form.instructions, limit)}</div>
      </div>
      <SelectField
        label={t("screen.language")}
        value={form.language}
        disabled={blocked !== null}
        hint={t("screen.whatTheyDoHow")}
        onChange={(e) => change((d) => void (d.language = e.target.value as AgentSettingsValues["language"]))}
      >
        {AGENT_LANGUAGES.map((l) => (
          <option key={l.id} value={l.id}>
            {l.id === "website" ? t("screen.sameAsTheCompanys") : l.label}
          </option>
        ))}
      </SelectField>
      <p className="kw-agent-muted">{t("screen.withoutAnAiThe")}</p>
      <Button icon="book" onClick={onPreview} aria-expanded={previewOpen}>
        {t("screen.previewTheFullPrompt")}
      </Button>
      {previewOpen && <PromptPreview accountId={accountId} dirty={dirty} />}
    </AgentCard>
  );
}

function PromptPreview({ accountId, dirty }: { accountId: string | null; dirty: boolean }) {
  const preview = useQuery({ queryKey: previewKey(accountId), queryFn: ({ signal }) => agentApi.preview(signal) });
  return (
    <div className="kw-agent-preview">
      {dirty && <p className="kw-agent-note">{t("screen.thisIsThePrompt")}</p>}
      {preview.isPending ? (
        <p role="status" className="kw-agent-muted">
          {t("screen.buildingThePrompt")}
        </p>
      ) : preview.isError ? (
        <p role="alert" className="kw-agent-error">
          {messageOf(preview.error, t("screen.couldNotLoadThe2"))}
        </p>
      ) : (
        <>
          <h3 className="kw-agent-sub">{t("screen.systemPromptWhatThe")}</h3>
          <pre className="kw-agent-pre kw-selectable" data-testid="agent-system-prompt">
            {preview.data.system}
          </pre>
          <h3 className="kw-agent-sub">{t("screen.theRequestOfEach")}</h3>
          <pre className="kw-agent-pre kw-selectable">{preview.data.enrichMessage}</pre>
        </>
      )}
    </div>
  );
}
