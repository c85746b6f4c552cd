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

export function FieldsCard({ form, change, blocked }: CardProps) {
  return (
    <AgentCard
      title="Fields to gather"
      intro="A run that cannot fill a required field is marked incomplete. A skipped field is never asked for and never written."
    >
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
    <AgentCard
      title="Pages to read"
      intro="The homepage and the about page are always read first. Then the agent tries these paths, top first, until it reaches the page limit."
    >
      <ul className="kw-agent-fixed-pages">
        <li>Homepage · always</li>
        <li>About page · always</li>
      </ul>
      {form.pages.length === 0 ? (
        <p className="kw-agent-muted">No extra paths — only the homepage and the about page are read.</p>
      ) : (
        <ol className="kw-agent-list" aria-label="Extra paths">
          {form.pages.map((p, i) => (
            <li key={p} className="kw-agent-row">
              <span className="kw-agent-row-n">{i + 1}</span>
              <span className="kw-mono kw-agent-row-text">{p}</span>
              <IconButton
                icon="chevD"
                className="kw-agent-up"
                title={`Move ${p} up`}
                disabled={blocked !== null || i === 0}
                onClick={() => change((d) => void (d.pages = moved(d.pages, i, -1)))}
              />
              <IconButton
                icon="chevD"
                title={`Move ${p} down`}
                disabled={blocked !== null || i === form.pages.length - 1}
                onClick={() => change((d) => void (d.pages = moved(d.pages, i, 1)))}
              />
              <IconButton
                icon="trash"
                title={`Remove ${p}`}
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
            Add a path
          </label>
          <input
            id="kw-agent-path"
            className="kw-input kw-mono"
            placeholder="/team"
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
            {problem ?? `${form.pages.length} of ${limit} paths`}
          </div>
        </div>
        <Button icon="plus" disabledReason={blocked} disabled={text.trim() === ""} onClick={add}>
          Add
        </Button>
      </div>
      <SelectField
        label="Max pages per run"
        value={form.maxPages}
        disabled={blocked !== null}
        onChange={(e) => change((d) => void (d.maxPages = Number(e.target.value)))}
      >
        {Array.from({ length: highest }, (_, i) => i + 1).map((n) => (
          <option key={n} value={n}>
            {n === 1 ? "1 page" : `${n} pages`}
          </option>
        ))}
      </SelectField>
      <Switch
        label="Only follow pages the homepage links to"
        hint="Off: paths the homepage does not link to are tried too — a missing one costs a request."
        checked={form.followLinksOnly}
        disabled={blocked !== null}
        onChange={(v) => change((d) => void (d.followLinksOnly = v))}
      />
    </AgentCard>
  );
}

export function GuardrailsCard({ form, loaded, change, blocked }: CardProps) {
  return (
    <AgentCard
      title="Guardrails"
      intro="The fixed rules hold for every run and every chat; the switches below add to them."
    >
      <ul className="kw-agent-rules">
        {loaded.fixedGuardrails.map((rule) => (
          <li key={rule}>{rule}</li>
        ))}
      </ul>
      <Switch
        label="Answer in the company’s own language as well"
        hint={ownLanguageHint(form.language)}
        checked={form.guardrails.ownLanguage}
        disabled={blocked !== null}
        onChange={(v) => change((d) => void (d.guardrails.ownLanguage = v))}
      />
      <Switch
        label={
          <>
            Leave a field empty rather than guess <span className="kw-agent-muted">· locked</span>
          </>
        }
        hint="Always on — the agent never fills a field the pages do not answer."
        checked
        disabled
        onChange={() => {}}
      />
      <Switch
        label="Cite the page each fact came from in the activity list"
        hint="Like “Founded: 2014 — from /about”."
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
    <AgentCard title="AI" intro={serverLine(server)}>
      <SelectField
        label="Preferred AI"
        value={form.provider ?? ""}
        disabled={blocked !== null}
        onChange={(e) =>
          change((d) => {
            d.provider = e.target.value || null;
            d.model = null;
          })
        }
      >
        <option value="">Automatic — the first one available</option>
        {choices.map((p) => (
          <option key={p.id} value={p.id}>
            {providerLabel(p)}
          </option>
        ))}
      </SelectField>
      <SelectField
        label="Model"
        value={form.model ?? ""}
        disabled={blocked !== null || form.provider === null}
        hint={form.provider === null ? "Pick an AI first" : undefined}
        onChange={(e) => change((d) => void (d.model = e.target.value || null))}
      >
        <option value="">Its default</option>
        {models.map((m) => (
          <option key={m.id} value={m.id}>
            {m.label}
          </option>
        ))}
      </SelectField>
      <Switch
        label="Use the AI when available"
        hint="Off: Enrich from website reads what the pages state without any AI."
        checked={form.useAi}
        disabled={blocked !== null}
        onChange={(v) => change((d) => void (d.useAi = v))}
      />
    </AgentCard>
  );
}
