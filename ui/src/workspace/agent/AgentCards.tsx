// The agent screen's cards for fields, pages, guardrails and the preferred AI.
import { useState } from "react";
import { Button, IconButton, SelectField } from "../../kit";
import { Segmented, Switch } from "../../kit/controls";
import {
  addPath,
  fieldCounts,
  modelChoices,
  moved,
  ownLanguageHint,
  providerChoices,
  providerLabel,
  serverLine,
} from "./agentRules";
import { AgentCard, FIELD_MODE_OPTIONS, type CardProps } from "./parts";
import { AGENT_FIELDS, fieldMode, type FieldMode, type ServerProvider } from "./settings";
import { t } from "./texts";

export function FieldsCard({ form, change, blocked }: CardProps) {
  return (
    <AgentCard title={t("cards.fieldsToGather")} intro={t("cards.aRunThatCannot")}>
      <p className="kw-agent-muted" data-testid="agent-field-counts">
        {fieldCounts(form)}
      </p>
      <div className="kw-agent-fields">
        {AGENT_FIELDS.map((f) => (
          <div key={f.key} className="kw-agent-field">
            <div>
              <div className="kw-agent-field-label">{f.label}</div>
              <div className="kw-agent-muted">{f.hint}</div>
            </div>
            <Segmented<FieldMode>
              label={f.label}
              options={FIELD_MODE_OPTIONS}
              value={fieldMode(form, f.key)}
              disabled={blocked !== null}
              onChange={(mode) => change((d) => void (d.fields[f.key] = mode))}
            />
          </div>
        ))}
      </div>
    </AgentCard>
  );
}

export function PagesCard({ form, loaded, change, blocked }: CardProps) {
  const [text, setText] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const limit = loaded.limits.paths;
  const add = () => {
    if (blocked) return;
    const r = addPath(text, form.pages, limit);
    if ("problem" in r) {
      setProblem(r.problem);
      return;
    }
    change((d) => void d.pages.push(r.path));
    setText("");
    setProblem(null);
  };
  const highest = Math.max(loaded.limits.maxPages, form.maxPages);
  return (
    <AgentCard title={t("cards.pagesToRead")} intro={t("cards.theHomepageAndThe")}>
      <ul className="kw-agent-fixed-pages">
        <li>{t("cards.homepageAlways")}</li>
        <li>{t("cards.aboutPageAlways")}</li>
      </ul>
      {form.pages.length === 0 ? (
        <p className="kw-agent-muted">{t("cards.noExtraPathsOnly")}</p>
      ) : (
        <ol className="kw-agent-list" aria-label={t("cards.extraPaths")}>
          {form.pages.map((p, i) => (
            <li key={p} className="kw-agent-row">
              <span className="kw-agent-row-n">{i + 1}</span>
              <span className="kw-mono kw-agent-row-text">{p}</span>
              <IconButton
                icon="chevD"
                className="kw-agent-up"
                title={t("cards.moveUp", { p })}
                disabled={blocked !== null || i === 0}
                onClick={() => change((d) => void (d.pages = moved(d.pages, i, -1)))}
              />
              <IconButton
                icon="chevD"
                title={t("cards.moveDown", { p })}
                disabled={blocked !== null || i === form.pages.length - 1}
                onClick={() => change((d) => void (d.pages = moved(d.pages, i, 1)))}
              />
              <IconButton
                icon="trash"
                title={t("cards.remove", { p })}
                disabled={blocked !== null}
                onClick={() => change((d) => void d.pages.splice(i, 1))}
              />
            </li>
          ))}
        </ol>
      )}
      <div className="kw-agent-add">
        <div className="kw-field">
          <label className="kw-field-label" htmlFor="kw-agent-path">
            {t("cards.addAPath")}
          </label>
          <input
            id="kw-agent-path"
            className="kw-input kw-mono"
            placeholder={t("cards.team")}
            value={text}
            readOnly={blocked !== null}
            aria-invalid={problem ? true : undefined}
            aria-describedby="kw-agent-path-line"
            onChange={(e) => {
              setText(e.target.value);
              setProblem(null);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                add();
              }
            }}
          />
          <div
            id="kw-agent-path-line"
            className={problem ? "kw-field-error" : "kw-field-hint"}
            role={problem ? "alert" : undefined}
          >
            {problem ?? t("cards.ofPaths", { count: form.pages.length, limit })}
          </div>
        </div>
        <Button icon="plus" disabledReason={blocked} disabled={text.trim() === ""} onClick={add}>
          {t("cards.add")}
        </Button>
      </div>
      <SelectField
        label={t("cards.maxPagesPerRun")}
        value={form.maxPages}
        disabled={blocked !== null}
        onChange={(e) => change((d) => void (d.maxPages = Number(e.target.value)))}
      >
        {Array.from({ length: highest }, (_, i) => i + 1).map((n) => (
          <option key={n} value={n}>
            {n === 1 ? t("cards.n1Page") : t("cards.pages", { n })}
          </option>
        ))}
      </SelectField>
      <Switch
        label={t("cards.onlyFollowPagesThe")}
        hint={t("cards.offPathsTheHomepage")}
        checked={form.followLinksOnly}
        disabled={blocked !== null}
        onChange={(v) => change((d) => void (d.followLinksOnly = v))}
      />
    </AgentCard>
  );
}

export function GuardrailsCard({ form, loaded, change, blocked }: CardProps) {
  return (
    <AgentCard title={t("cards.guardrails")} intro={t("cards.theFixedRulesHold")}>
      <ul className="kw-agent-rules">
        {loaded.fixedGuardrails.map((rule) => (
          <li key={rule}>{rule}</li>
        ))}
      </ul>
      <Switch
        label={t("cards.answerInTheCompanys")}
        hint={ownLanguageHint(form.language)}
        checked={form.guardrails.ownLanguage}
        disabled={blocked !== null}
        onChange={(v) => change((d) => void (d.guardrails.ownLanguage = v))}
      />
      <Switch
        label={
          <>
            {t("cards.leaveAFieldEmpty")}
            <span className="kw-agent-muted">{t("cards.locked")}</span>
          </>
        }
        hint={t("cards.alwaysOnTheAgent")}
        checked
        disabled
        onChange={() => {}}
      />
      <Switch
        label={t("cards.citeThePageEach")}
        hint={t("cards.likeFounded2014From")}
        checked={form.guardrails.citePages}
        disabled={blocked !== null}
        onChange={(v) => change((d) => void (d.guardrails.citePages = v))}
      />
    </AgentCard>
  );
}

export function AiCard({ form, change, blocked, server }: CardProps & { server: readonly ServerProvider[] }) {
  const choices = providerChoices(server, form.provider);
  const models = modelChoices(
    server.find((p) => p.id === form.provider),
    form.model,
  );
  return (
    <AgentCard title={t("cards.ai")} intro={serverLine(server)}>
      <SelectField
        label={t("cards.preferredAi")}
        value={form.provider ?? ""}
        disabled={blocked !== null}
        onChange={(e) =>
          change((d) => {
            d.provider = e.target.value || null;
            d.model = null;
          })
        }
      >
        <option value="">{t("cards.automaticTheFirstOne")}</option>
        {choices.map((p) => (
          <option key={p.id} value={p.id}>
            {providerLabel(p)}
          </option>
        ))}
      </SelectField>
      <SelectField
        label={t("cards.model")}
        value={form.model ?? ""}
        disabled={blocked !== null || form.provider === null}
        hint={form.provider === null ? t("cards.pickAnAiFirst") : undefined}
        onChange={(e) => change((d) => void (d.model = e.target.value || null))}
      >
        <option value="">{t("cards.itsDefault")}</option>
        {models.map((m) => (
          <option key={m.id} value={m.id}>
            {m.label}
          </option>
        ))}
      </SelectField>
      <Switch
        label={t("cards.useTheAiWhen")}
        hint={t("cards.offEnrichFromWebsite")}
        checked={form.useAi}
        disabled={blocked !== null}
        onChange={(v) => change((d) => void (d.useAi = v))}
      />
    </AgentCard>
  );
}
