// Pieces the two composers share: the merge-field chips and where they insert, a filled text with
// its marks, the opening line edited in place, the template preview's frame, the From field, the
// loads of the mailboxes and the workspace, and saving the text as a template.
import { useQuery } from "@tanstack/react-query";
import { useLayoutEffect, useReducer, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Button, Field } from "../../kit";
import { kwDarkAdapt } from "../../mail/frame/darkAdapt";
import { DARK_BACKGROUND, DARK_STYLE } from "../../mail/frame/frameDocument";
import { usePageDark } from "../../mail/frame/MessageFrame";
import { cleanUntrustedHtml } from "../purify";
import { workspaceQueries } from "../queries";
import { RouterLink } from "../RouterLink";
import { saveTemplate } from "./api";
import {
  fieldText,
  insertField,
  MERGE_GROUPS,
  TEMPLATE_NAME_MAX,
  textBlocks,
  type MergeField,
  type MergePiece,
} from "./merge";
import { translate } from "../../texts/translate";
import { t } from "./texts";

export interface MergeFieldPickerProps {
  onInsert: (field: MergeField) => void;
  label?: string;
  hint?: ReactNode;
  /** Only these fields (the single-company composer's twelve); every editor field otherwise. */
  only?: ReadonlySet<string>;
}

/** The grouped chips; each inserts its field where the writer left the cursor. */
export function MergeFieldPicker({
  onInsert,
  label = t("parts.personalizeWithAMerge"),
  hint,
  only,
}: MergeFieldPickerProps) {
  return (
    <div className="kw-pm-picker" role="group" aria-label={label}>
      <div className="kw-pm-label">{label}</div>
      {MERGE_GROUPS.map((g) => {
        const fields = g.fields.filter((f) => !only || only.has(f));
        if (fields.length === 0) return null;
        return (
          <div key={g.label} className="kw-pm-group">
            <span className="kw-pm-group-name">{g.label}</span>
            {fields.map((f) => (
              // The field keeps its focus and selection while the chip is pressed.
              <button
                key={f}
                type="button"
                className="kw-pm-chip"
                title={t("parts.inserts", { f: fieldText(f) })}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => onInsert(f)}
              >
                {f}
              </button>
            ))}
          </div>
        );
      })}
      {hint && <div className="kw-pm-hint">{hint}</div>}
    </div>
  );
}

export type TextTarget = "subject" | "body";

type SelectionEvent = { currentTarget: HTMLInputElement | HTMLTextAreaElement };

/**
 * Where an inserted field goes: the subject or body field (by their element ids) the writer was
 * last in, at its cursor or selection (the body's end before either was touched). After the insert
 * the field has focus with the fallback selected.
 */
export function useMergeInsert(
  ids: Readonly<Record<TextTarget, string>>,
  value: (which: TextTarget) => string,
  change: (which: TextTarget, text: string) => void,
) {
  const last = useRef<{ which: TextTarget; start: number | null; end: number | null }>({
    which: "body",
    start: null,
    end: null,
  });
  const pending = useRef<{ which: TextTarget; start: number; end: number } | null>(null);
  const element = (which: TextTarget) =>
    document.getElementById(ids[which]) as HTMLInputElement | HTMLTextAreaElement | null;

  useLayoutEffect(() => {
    const p = pending.current;
    if (!p) return;
    pending.current = null;
    const el = element(p.which);
    el?.focus();
    el?.setSelectionRange(p.start, p.end);
    last.current = { which: p.which, start: p.start, end: p.end };
  });

  const track = (e: SelectionEvent) => {
    const which: TextTarget = e.currentTarget.id === ids.subject ? "subject" : "body";
    last.current = { which, start: e.currentTarget.selectionStart, end: e.currentTarget.selectionEnd };
  };
  /** Spread on both fields: they report where the writer is. */
  const handlers = { onSelect: track, onKeyUp: track, onClick: track, onBlur: track, onFocus: track };

  const insert = (field: MergeField) => {
    // A field that is not shown (the body in template mode) hands over to the subject's end.
    const shown = element(last.current.which) !== null;
    const which: TextTarget = shown ? last.current.which : "subject";
    const { start, end } = shown ? last.current : { start: null, end: null };
    const text = value(which);
    const r = insertField(text, start ?? text.length, end ?? start ?? text.length, field);
    pending.current = { which, start: r.selectionStart, end: r.selectionEnd };
    change(which, r.value);
  };
  return { handlers, insert };
}

type SelectionHandlers = ReturnType<typeof useMergeInsert>["handlers"];

/** The e-mail's body, which reports where the writer is for the merge-field chips. */
export function BodyField({
  id,
  value,
  onChange,
  handlers,
}: {
  id: string;
  value: string;
  onChange: (text: string) => void;
  handlers: SelectionHandlers;
}) {
  return (
    <div className="kw-field">
      <label className="kw-field-label" htmlFor={id}>
        {t("parts.email")}
      </label>
      <textarea
        id={id}
        className="kw-input kw-pm-textarea"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        {...handlers}
      />
    </div>
  );
}

/**
 * The subject, the body and the merge-field chips of a composer, wired once: a chip inserts its
 * field where the writer left the cursor in either text. A part that is not shown leaves its
 * place empty.
 */
export function MergeTextFields({
  ids,
  subject,
  body,
  onSubject,
  onBody,
  showSubject = true,
  showBody = true,
  picker,
}: {
  ids: Readonly<Record<TextTarget, string>>;
  subject: string;
  body: string;
  onSubject: (text: string) => void;
  onBody: (text: string) => void;
  showSubject?: boolean;
  showBody?: boolean;
  /** The chips' label, hint and fields; null shows none. */
  picker: Omit<MergeFieldPickerProps, "onInsert"> | null;
}) {
  const merge = useMergeInsert(
    ids,
    (which) => (which === "subject" ? subject : body),
    (which, text) => (which === "subject" ? onSubject(text) : onBody(text)),
  );
  return (
    <>
      {showSubject && (
        <Field
          id={ids.subject}
          label={t("many.subject")}
          value={subject}
          onChange={(e) => onSubject(e.target.value)}
          {...merge.handlers}
        />
      )}
      {showBody && <BodyField id={ids.body} value={body} onChange={onBody} handlers={merge.handlers} />}
      {picker && <MergeFieldPicker {...picker} onInsert={merge.insert} />}
    </>
  );
}

/** A filled text: values tinted, fallbacks outlined, missing and unknown fields in error colours. */
export function MarkedPieces({
  pieces,
  fallbackTitle,
}: {
  pieces: readonly MergePiece[];
  fallbackTitle: (key: string) => string;
}) {
  return (
    <>
      {pieces.map((p, i) =>
        p.kind === "text" ? (
          <span key={i}>{p.text}</span>
        ) : p.kind === "value" ? (
          <span key={i} className="kw-pm-value">
            {p.text}
          </span>
        ) : p.kind === "fallback" ? (
          <span key={i} className="kw-pm-fallback" title={fallbackTitle(p.key)}>
            {p.text}
          </span>
        ) : (
          <span key={i} className="kw-pm-missing" data-kind={p.kind}>
            {p.text}
          </span>
        ),
      )}
    </>
  );
}

export const OPENING_LINE_MAX = 600;

/** The opening line, edited in place; Enter or Escape ends the edit. */
export function InlineLine({
  label,
  line,
  empty,
  onChange,
  children,
}: {
  label: string;
  line: string | null;
  empty: string;
  onChange: (text: string) => void;
  children?: ReactNode;
}) {
  const [editing, setEditing] = useState(false);
  const end = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" && e.key !== "Escape") return;
    // Escape ends the edit here, not the dialog.
    e.preventDefault();
    setEditing(false);
  };
  return (
    <div className="kw-pm-line">
      <div className="kw-pm-line-label">{label}</div>
      {editing ? (
        <textarea
          className="kw-input kw-pm-line-edit"
          aria-label={label}
          autoFocus
          maxLength={OPENING_LINE_MAX}
          value={line ?? ""}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={end}
          onBlur={() => setEditing(false)}
        />
      ) : (
        <button
          type="button"
          className="kw-pm-line-text"
          aria-label={t("parts.editTheOpeningLine", { line: line ?? empty })}
          onClick={() => setEditing(true)}
        >
          {line || <span className="kw-pm-muted">{empty}</span>}
        </button>
      )}
      {children}
    </div>
  );
}

const FRAME_STYLE =
  "body{margin:12px;font:14px/1.5 system-ui,sans-serif;overflow-wrap:anywhere}img{max-width:100%;height:auto}";

/**
 * A template's filled HTML, sanitised, in a frame that has only same-origin rights (no scripts):
 * the page reads its height and recolours it for dark mode.
 */
export function TemplateFrame({ html, title }: { html: string; title: string }) {
  const dark = usePageDark();
  const frame = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(240);
  const doc = `<!doctype html><html><head><meta charset="utf-8"><style>${FRAME_STYLE}${dark ? DARK_STYLE : ""}</style></head><body>${cleanUntrustedHtml(html)}</body></html>`;
  const loaded = () => {
    const d = frame.current?.contentDocument;
    if (!d?.documentElement) return;
    if (dark) kwDarkAdapt(d, DARK_BACKGROUND);
    setHeight(Math.max(120, Math.ceil(d.documentElement.scrollHeight)));
  };
  return (
    <iframe
      key={dark ? "dark" : "light"}
      ref={frame}
      title={title}
      className="kw-pm-frame"
      sandbox="allow-same-origin"
      srcDoc={doc}
      style={{ height }}
      onLoad={loaded}
    />
  );
}

/** The workspace's mailboxes (null while loading; a failure gives none) and facts (null while loading or failed). */
export function useSendingSetup() {
  const mailboxes = useQuery(workspaceQueries.mailboxes()).data ?? null;
  const workspace = useQuery(workspaceQueries.workspace()).data ?? null;
  return { mailboxes, workspace };
}

/**
 * A composer's form in its reducer, with the send key that a retry of the same text repeats (so a
 * send whose answer was lost is not sent twice): an edit drops it.
 */
export function useComposerForm<S, A>(reducer: (state: S, action: A) => S, initial: S, isEdit: (action: A) => boolean) {
  const [state, dispatchState] = useReducer(reducer, initial);
  const sendKey = useRef<string | null>(null);
  const dispatch = (action: A) => {
    if (isEdit(action)) sendKey.current = null;
    dispatchState(action);
  };
  return { state, dispatch, sendKey };
}

/** The From field, or the words that no address can send (with the way to the inboxes). */
export function FromField({
  senders,
  from,
  onChange,
}: {
  senders: readonly string[] | null;
  from: string | null;
  onChange: (address: string) => void;
}) {
  if (senders !== null && senders.length === 0) {
    return (
      <div className="kw-pm-from kw-pm-warn">
        {t("parts.noneOfYourAddresses")}
        <RouterLink href="/inbox">{t("parts.openInbox")}</RouterLink>
      </div>
    );
  }
  return (
    <label className="kw-pm-from">
      <span className="kw-pm-label">{t("many.from")}</span>
      <select
        className="kw-input"
        value={from ?? ""}
        onChange={(e) => onChange(e.target.value)}
        disabled={senders === null}
      >
        {senders === null && <option value="">{t("parts.loadingYourAddresses")}</option>}
        {(senders ?? []).map((s) => (
          <option key={s} value={s}>
            {s}
          </option>
        ))}
      </select>
    </label>
  );
}

export interface SavedTexts {
  published: string;
  draft: string;
}

/** "Save as template": the name (preset), then create and publish; the outcome stays until the next edit. */
export function SaveAsTemplate({
  blocked,
  defaultName,
  subject,
  body,
  texts,
  note,
  onNote,
}: {
  blocked: string | null;
  defaultName: string;
  subject: string;
  body: string;
  texts: SavedTexts;
  note: { text: string; id: string | null; failed: boolean } | null;
  onNote: (n: { text: string; id: string | null; failed: boolean }) => void;
}) {
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState(defaultName);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      const saved = await saveTemplate({
        name: name.trim() || defaultName,
        subject: subject.replace(/\s+/g, " ").trim(),
        blocks: textBlocks(body),
      });
      onNote({ text: saved.published ? texts.published : texts.draft, id: saved.id, failed: false });
      setNaming(false);
    } catch {
      onNote({ text: t("parts.couldNotSaveThe"), id: null, failed: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="kw-pm-save">
      {naming && !blocked ? (
        <div className="kw-pm-save-form">
          <Field
            label={t("parts.templateName")}
            value={name}
            maxLength={TEMPLATE_NAME_MAX}
            onChange={(e) => setName(e.target.value)}
          />
          <Button variant="primary" disabled={busy} onClick={() => void save()}>
            {busy ? t("parts.saving") : t("parts.saveTemplate")}
          </Button>
          <Button onClick={() => setNaming(false)}>{translate("action.cancel")}</Button>
        </div>
      ) : (
        <Button
          icon="book"
          disabledReason={blocked}
          onClick={() => {
            setName(defaultName);
            setNaming(true);
          }}
        >
          {t("parts.saveAsTemplate")}
        </Button>
      )}
      {note && (
        <p className={note.failed ? "kw-pm-error" : "kw-pm-ok"} role="status">
          {note.text}{" "}
          {note.id !== null && (
            <RouterLink href={`/templates/${encodeURIComponent(note.id)}`}>{t("parts.openInTheDesigner")}</RouterLink>
          )}
        </p>
      )}
    </div>
  );
}
