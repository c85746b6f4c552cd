// The prompt templates card: the workspace's own templates (ordered, edited in a dialog) and the
// built-in ones, each shown in or hidden from Company AI's Templates menu. Changes land in the
// form; Save changes keeps them.
import { useState } from "react";
import { Button, Dialog, IconButton } from "../../kit";
import { charCounter, finishTemplate, moved, newTemplateId, type TemplateDraft } from "./agentRules";
import { AgentCard, type CardProps } from "./parts";
import { AGENT_FIELDS, type PromptTemplate } from "./settings";
import { translate } from "../../texts/translate";
import { t } from "./texts";

type Editing = { index: number | null; draft: TemplateDraft };

export function TemplatesCard({ form, loaded, change, blocked }: CardProps) {
  const [editing, setEditing] = useState<Editing | null>(null);
  const own = form.promptTemplates.custom;
  const limits = loaded.limits.templates;
  const full = own.length >= limits.custom;
  const hidden = new Set(form.promptTemplates.hidden);
  const save = (template: PromptTemplate, index: number | null) => {
    change((d) => {
      if (index === null) d.promptTemplates.custom.push(template);
      else d.promptTemplates.custom[index] = template;
    });
    setEditing(null);
  };
  const edit = (index: number | null) => {
    const tpl = index === null ? null : own[index];
    setEditing({
      index,
      draft: {
        title: tpl?.title ?? "",
        description: tpl?.description ?? "",
        prompt: tpl?.prompt ?? "",
        fields: tpl ? [...tpl.fields] : [],
      },
    });
  };
  return (
    <AgentCard title={t("templates.promptTemplates")} intro={t("templates.readyMadePromptsIn")}>
      <h3 className="kw-agent-sub">{t("templates.yourTemplates")}</h3>
      {own.length === 0 ? (
        <p className="kw-agent-muted">{t("templates.noneYetTheBuilt")}</p>
      ) : (
        <ol className="kw-agent-list" aria-label={t("templates.yourTemplates")}>
          {own.map((tpl, i) => (
            <li key={tpl.id} className="kw-agent-row">
              <span className="kw-agent-row-text">
                <strong>{tpl.title}</strong>
                {tpl.description && <span className="kw-agent-muted"> — {tpl.description}</span>}
              </span>
              <IconButton
                icon="chevD"
                className="kw-agent-up"
                title={t("templates.moveUp", { title: tpl.title })}
                disabled={blocked !== null || i === 0}
                onClick={() => change((d) => void (d.promptTemplates.custom = moved(d.promptTemplates.custom, i, -1)))}
              />
              <IconButton
                icon="chevD"
                title={t("templates.moveDown", { title: tpl.title })}
                disabled={blocked !== null || i === own.length - 1}
                onClick={() => change((d) => void (d.promptTemplates.custom = moved(d.promptTemplates.custom, i, 1)))}
              />
              <IconButton
                icon="pencil"
                title={t("templates.edit", { title: tpl.title })}
                disabled={blocked !== null}
                onClick={() => edit(i)}
              />
              <IconButton
                icon="trash"
                title={t("templates.delete", { title: tpl.title })}
                disabled={blocked !== null}
                onClick={() => change((d) => void d.promptTemplates.custom.splice(i, 1))}
              />
            </li>
          ))}
        </ol>
      )}
      <div className="kw-agent-add">
        <Button
          icon="plus"
          disabledReason={blocked ?? (full ? t("templates.atMostTemplatesOf", { custom: limits.custom }) : null)}
          onClick={() => edit(null)}
        >
          {t("templates.addATemplate")}
        </Button>
        <span className="kw-agent-muted">{t("templates.ofYourOwn", { count: own.length, custom: limits.custom })}</span>
      </div>
      <h3 className="kw-agent-sub">{t("templates.builtIn")}</h3>
      <ul className="kw-agent-list" aria-label={t("templates.builtInTemplates")}>
        {loaded.builtinTemplates.map((tpl) => {
          const shown = !hidden.has(tpl.id);
          return (
            <li key={tpl.id} className="kw-agent-row">
              <span className="kw-agent-row-text">
                <strong>{tpl.title}</strong>
                {tpl.description && <span className="kw-agent-muted"> — {tpl.description}</span>}
              </span>
              <span className="kw-agent-muted">{shown ? t("templates.shown") : t("templates.hidden")}</span>
              <input
                type="checkbox"
                role="switch"
                className="kw-switch"
                aria-label={t("templates.showInTheTemplates", { title: tpl.title })}
                checked={shown}
                disabled={blocked !== null}
                onChange={(e) =>
                  change((d) => {
                    const rest = d.promptTemplates.hidden.filter((id) => id !== tpl.id);
                    d.promptTemplates.hidden = e.target.checked ? rest : [...rest, tpl.id];
                  })
                }
              />
            </li>
          );
        })}
      </ul>
      {editing && (
        <TemplateEditor
          editing={editing}
          limits={limits}
          onClose={() => setEditing(null)}
          onSave={(draft) => {
            const id = editing.index === null ? newTemplateId() : own[editing.index].id;
            const r = finishTemplate(draft, id);
            if ("problem" in r) return r.problem;
            save(r.template, editing.index);
            return null;
          }}
        />
      )}
    </AgentCard>
  );
}

function TemplateEditor({
  editing,
  limits,
  onClose,
  onSave,
}: {
  editing: Editing;
  limits: { title: number; description: number; prompt: number };
  onClose: () => void;
  /** Null when saved, else the problem to show. */
  onSave: (draft: TemplateDraft) => string | null;
}) {
  const [draft, setDraft] = useState(editing.draft);
  const [problem, setProblem] = useState<string | null>(null);
  const isNew = editing.index === null;
  const set = (patch: Partial<TemplateDraft>) => {
    setDraft((d) => ({ ...d, ...patch }));
    setProblem(null);
  };
  const toggle = (key: string) =>
    set({ fields: draft.fields.includes(key) ? draft.fields.filter((k) => k !== key) : [...draft.fields, key] });
  const text = (id: string, label: string, key: "title" | "description", limit: number) => (
    <div className="kw-field">
      <label className="kw-field-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className="kw-input"
        maxLength={limit}
        value={draft[key]}
        onChange={(e) => set({ [key]: e.target.value.slice(0, limit) })}
      />
      <div className="kw-field-hint kw-agent-counter">{charCounter(draft[key], limit)}</div>
    </div>
  );
  return (
    <Dialog open title={isNew ? t("templates.newTemplate") : t("templates.editTemplate")} onClose={onClose} width={560}>
      {text("kw-tpl-title", t("templates.title"), "title", limits.title)}
      {text("kw-tpl-description", t("templates.descriptionOneLine"), "description", limits.description)}
      <div className="kw-field">
        <label className="kw-field-label" htmlFor="kw-tpl-prompt">
          {t("templates.promptNameThePages")}
        </label>
        <textarea
          id="kw-tpl-prompt"
          className="kw-input kw-agent-textarea"
          rows={5}
          maxLength={limits.prompt}
          value={draft.prompt}
          onChange={(e) => set({ prompt: e.target.value.slice(0, limits.prompt) })}
        />
        <div className="kw-field-hint kw-agent-counter">{charCounter(draft.prompt, limits.prompt)}</div>
      </div>
      <div role="group" aria-label={t("templates.fieldsItGathers")} className="kw-agent-chips">
        <div className="kw-field-label">{t("templates.fieldsItGathers")}</div>
        {AGENT_FIELDS.map((f) => (
          <button
            key={f.key}
            type="button"
            className="kw-agent-chip"
            aria-pressed={draft.fields.includes(f.key)}
            onClick={() => toggle(f.key)}
          >
            {f.label}
          </button>
        ))}
      </div>
      {problem && (
        <p role="alert" className="kw-agent-error">
          {problem}
        </p>
      )}
      <p className="kw-agent-muted">{t("templates.thenPressSaveChanges")}</p>
      <div className="kw-agent-actions">
        <Button onClick={onClose}>{translate("action.cancel")}</Button>
        <Button variant="primary" onClick={() => setProblem(onSave(draft))}>
          {isNew ? t("templates.addTemplate") : t("templates.done")}
        </Button>
      </div>
    </Dialog>
  );
}
