// Templates in the composer: the picker of the address's templates, the panel that takes the
// body's place while one is chosen, its variables form and the live preview.
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { mailClient } from "../engine/client";
import type { Draft } from "../engine/contract";
import { detectDesk } from "../engine/desk";
import { errorText } from "../engine/errors";
import { Button, Dialog } from "../kit";
import { MessageFrame } from "../mail/frame/MessageFrame";
import { completeLink, isBadLink, variableHint, variableTags, type VariableTags } from "./rules";
import { t as translate } from "./texts";

export const TEMPLATES_STALE_MS = 30000;
/** The preview follows the variables and the subject this long after their last change. */
export const PREVIEW_DELAY_MS = 250;

export const composeKeys = {
  templates: (accountId: string) => ["templates", accountId] as const,
  template: (accountId: string, id: string) => ["template", accountId, id] as const,
  templatePreview: (accountId: string, id: string, variables: Record<string, string>, subject: string | null) =>
    ["templatePreview", accountId, id, variables, subject] as const,
  signaturePreview: (accountId: string, address: string) => ["signaturePreview", accountId, address] as const,
  filesAttachable: (accountId: string) => ["filesAttachable", accountId] as const,
};

/** A value that follows `value` once it has held still for `ms`. */
function useSettled<T>(value: T, ms: number): T {
  const [settled, setSettled] = useState(value);
  const key = JSON.stringify(value);
  useEffect(() => {
    const t = setTimeout(() => setSettled(value), ms);
    return () => clearTimeout(t);
    // the key stands for the value's content
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, ms]);
  return settled;
}

export function TemplatePicker({
  draft,
  open,
  onClose,
  onPick,
}: {
  draft: Draft;
  open: boolean;
  onClose: () => void;
  onPick: (id: string) => void;
}) {
  const list = useQuery({
    queryKey: composeKeys.templates(draft.accountId),
    queryFn: () => mailClient.templates(draft.accountId),
    staleTime: TEMPLATES_STALE_MS,
    enabled: open,
  });
  return (
    <Dialog open={open} title={translate("template.choose")} onClose={onClose} width={420}>
      {list.isPending ? (
        <p className="kw-compose-note">{translate("template.loading")}</p>
      ) : list.isError ? (
        <p className="kw-compose-note" role="alert">
          {errorText(list.error)}
        </p>
      ) : list.data.length === 0 ? (
        <p className="kw-compose-note">{translate("template.none", { address: draft.fromAddress ?? "" })}</p>
      ) : (
        <ul className="kw-compose-templates">
          {list.data.map((t) => (
            <li key={t.id}>
              <button
                type="button"
                className="kw-compose-template"
                onClick={() => {
                  onClose();
                  onPick(t.id);
                }}
              >
                <span className="kw-compose-template-name">{t.name}</span>
                <span className="kw-mono kw-compose-template-id">
                  {t.publicId}
                  {t.madeBy && ` · ${translate("template.madeBy", { address: t.madeBy })}`}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}

export interface VariablesFormProps {
  tags: VariableTags | null;
  failed: boolean;
  values: Record<string, string>;
  onChange: (values: Record<string, string>) => void;
  idPrefix: string;
}

export function VariablesForm({ tags, failed, values, onChange, idPrefix }: VariablesFormProps) {
  if (!tags)
    return (
      <p className="kw-compose-note">{translate(failed ? "template.variablesFailed" : "template.variablesLoading")}</p>
    );
  const fields = [...tags.required.map((name) => ({ name, fallback: null as string | null })), ...tags.optional];
  if (fields.length === 0) return <p className="kw-compose-note">{translate("template.noVariables")}</p>;
  return (
    <div className="kw-compose-vars">
      {fields.map(({ name, fallback }) => {
        const isLink = tags.links.includes(name);
        const value = values[name] ?? "";
        const bad = isLink && isBadLink(value);
        const id = `${idPrefix}-var-${name}`;
        return (
          <div key={name} className="kw-field">
            <label className="kw-field-label" htmlFor={id}>
              <span className="kw-mono">{name}</span>{" "}
              <span className={fallback === null ? "kw-compose-required" : "kw-compose-optional"}>
                {translate(fallback === null ? "template.required" : "template.optional").toLowerCase()}
              </span>
            </label>
            <input
              id={id}
              type={isLink ? "url" : "text"}
              className={`kw-input${bad ? " kw-input-invalid" : ""}`}
              placeholder={variableHint(name, fallback, isLink)}
              value={value}
              aria-invalid={bad}
              aria-describedby={bad ? `${id}-error` : undefined}
              onChange={(e) => onChange({ ...values, [name]: e.target.value })}
              onBlur={(e) => {
                if (!isLink) return;
                const done = completeLink(e.target.value);
                if (done !== e.target.value) onChange({ ...values, [name]: done });
              }}
            />
            {bad && (
              <div id={`${id}-error`} className="kw-field-error">
                {translate("template.linkInvalid")}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

export interface TemplatePanelProps {
  draft: Draft;
  onVariables: (variables: Record<string, string>) => void;
  onChange: () => void;
  onRemove: () => void;
}

export function TemplatePanel({ draft, onVariables, onChange, onRemove }: TemplatePanelProps) {
  const templateId = draft.templateId ?? "";
  const desk = useMemo(() => detectDesk(), []);
  const template = useQuery({
    queryKey: composeKeys.template(draft.accountId, templateId),
    queryFn: () => mailClient.template(draft.accountId, templateId),
  });
  const tags = useMemo(
    () =>
      template.data
        ? variableTags(template.data.sourceHtml, draft.subject.trim() !== "" ? draft.subject : template.data.subject)
        : null,
    [template.data, draft.subject],
  );
  const variables = useSettled(draft.variables, PREVIEW_DELAY_MS);
  const subject = useSettled(draft.subject.trim() === "" ? null : draft.subject, PREVIEW_DELAY_MS);
  const preview = useQuery({
    queryKey: composeKeys.templatePreview(draft.accountId, templateId, variables, subject),
    queryFn: () => mailClient.templatePreview(draft.accountId, templateId, variables, subject),
    enabled: template.isSuccess,
    placeholderData: keepPreviousData,
  });
  return (
    <div className="kw-compose-template-panel" aria-label={translate("template.panelLabel")} role="group">
      <div className="kw-compose-template-head">
        <div>
          <p className="kw-compose-template-kind">{translate("template.label")}</p>
          <p className="kw-compose-template-title">{draft.templateName}</p>
        </div>
        <Button onClick={onChange}>{translate("template.change")}</Button>
        <Button onClick={onRemove}>{translate("template.remove")}</Button>
      </div>
      <p className="kw-compose-note">{translate("template.note")}</p>
      <VariablesForm
        tags={tags}
        failed={template.isError}
        values={draft.variables}
        onChange={onVariables}
        idPrefix="kw-tpl"
      />
      <section className="kw-compose-preview" aria-label={translate("template.preview")}>
        <p className="kw-compose-template-kind">{translate("template.preview")}</p>
        {preview.data ? (
          <>
            <p className="kw-compose-preview-subject">{preview.data.subject}</p>
            <MessageFrame html={preview.data.html} desk={desk} allowRemote flaggedLinks={null} />
          </>
        ) : preview.isError ? (
          <p className="kw-compose-note" role="alert">
            {errorText(preview.error)}
          </p>
        ) : (
          <p className="kw-compose-note">{translate("template.previewLoading")}</p>
        )}
      </section>
    </div>
  );
}
