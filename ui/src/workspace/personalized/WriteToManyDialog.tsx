// Write to many: one e-mail that the service sends as a personal copy to each recipient of a
// selection (contacts, companies or an audience), written here or taken from a published
// workspace template, with opening lines per company, a preview per person and Email AI beside.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useWorkspaceUser } from "../user";
import { Badge, Button, Dialog, IconButton } from "../../kit";
import { Segmented } from "../../kit/controls";
import { EmailAiPanel } from "../ai/EmailAiPanel";
import { OpeningLineWriter, type WriterKind } from "../ai/openingLines";
import { messageOf } from "../companies/api";
import type { WriteSelection } from "../composeTypes";
import { workspaceKeys } from "../queries";
import { RouterLink } from "../RouterLink";
import { newIdempotencyKey, personalizedApi, type ManySend, type Recipient } from "./api";
import { fillMerge, fillTemplateHtml, OPENING_FIELD, paragraphs, subjectTemplateName } from "./merge";
import { FromField, InlineLine, MarkedPieces, MergeTextFields, SaveAsTemplate, TemplateFrame } from "./parts";
import { fromLine, POSTAL_WARNING, sendToLine, sentLines, withoutLine, type RecipientState } from "./rules";
import { lineFor, useWriteToMany } from "./useWriteToMany";
import "./personalized.css";

/** Window widths from here up show Email AI beside the e-mail. */
export const WIDE_WINDOW = 1280;

export interface WriteToManyDialogProps {
  selection: WriteSelection;
  title: string;
  onClose: () => void;
}

const FALLBACK_TITLE = (key: string) => `No {{${key}}} for this person — the fallback`;
const BADGE: Readonly<Record<RecipientState["kind"], string>> = {
  ready: "green",
  skipped: "amber",
  "left out": "gray",
};

export function WriteToManyDialog({ selection, title, onClose }: WriteToManyDialogProps) {
  const user = useWorkspaceUser();
  const wide = useMemo(() => window.innerWidth >= WIDE_WINDOW, []);
  const writer = useMemo(() => new OpeningLineWriter(), []);
  const [writerKind, setWriterKind] = useState<WriterKind>("checking");
  // Null total: no line has come back yet.
  const [writing, setWriting] = useState<{ done: number; total: number | null } | null>(null);
  const [writerError, setWriterError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [aiOpen, setAiOpen] = useState(wide);
  const form = useWriteToMany(selection, user, writing !== null);
  const { state, dispatch, recipients, recipientsError, templates, sendKey } = form;
  const { mode, template, templateState, templateSubject, leftOut, lines, confirming, result, sendError, saved } =
    state;
  const {
    isTemplate,
    writeSubject,
    writeBody,
    shownTemplateSubject,
    known,
    usesOpening,
    rows,
    ready,
    count,
    previewAt,
  } = form.view;
  const { senderList, from, noPostal, blocked, saveBlocked } = form.view;
  const queryClient = useQueryClient();

  useEffect(() => {
    let alive = true;
    void writer.open().then((k) => alive && setWriterKind(k));
    return () => {
      alive = false;
      writer.stop();
    };
  }, [writer]);

  const chooseTemplate = async (id: string) => {
    dispatch({ type: "pickTemplate", id });
    if (id === "") return;
    try {
      const [detail, html] = await Promise.all([personalizedApi.template(id), personalizedApi.templateHtml(id)]);
      dispatch({ type: "templateLoaded", template: { id, subject: detail?.subject ?? "", html } });
    } catch {
      dispatch({ type: "templateFailed" });
    }
  };

  const writeLines = async () => {
    if (!recipients) return;
    dispatch({ type: "writeLines" });
    setWriterError(null);
    setWriting({ done: 0, total: null });
    await writer.writeAll(
      recipients.map((r) => ({
        id: r.contactId,
        contactId: r.contactId,
        companyId: r.company?.id ?? null,
        sendable: r.sendable,
        leftOut: leftOut.has(r.contactId),
        editedByHand: lines[r.contactId]?.by === "you",
      })),
      [],
      (id, line) => dispatch({ type: "aiLine", id, line }),
      (done, total) => setWriting({ done, total }),
    );
    setWriting(null);
  };

  const connect = async () => {
    setWriterError(null);
    try {
      await writer.connect(false);
      setWriterKind(writer.kind);
    } catch (e) {
      setWriterError(e instanceof Error ? e.message : String(e));
    }
  };

  const send = async () => {
    if (blocked || !from) return;
    if (!confirming) {
      dispatch({ type: "confirm" });
      return;
    }
    sendKey.current ??= newIdempotencyKey();
    const key = sendKey.current;
    const openingLines: Record<string, string> = {};
    if (usesOpening) {
      for (const x of ready) {
        const line = x.values[OPENING_FIELD];
        if (line && line !== x.r.values[OPENING_FIELD]) openingLines[x.r.contactId] = line;
      }
    }
    const excluded = rows.filter((x) => leftOut.has(x.r.contactId)).map((x) => x.r.contactId);
    const request: ManySend = {
      ...selection,
      from,
      ...(isTemplate && template
        ? {
            templateId: template.id,
            ...(templateSubject !== null && templateSubject !== template.subject ? { subject: templateSubject } : {}),
          }
        : { subject: writeSubject, body: writeBody }),
      ...(Object.keys(openingLines).length > 0 ? { openingLines } : {}),
      ...(excluded.length > 0 ? { excludeContactIds: excluded } : {}),
    };
    setSending(true);
    dispatch({ type: "sending" });
    try {
      dispatch({ type: "sent", result: await personalizedApi.send(request, key) });
    } catch (e) {
      dispatch({ type: "sendFailed", error: messageOf(e, "Could not send. Try again.") });
    } finally {
      setSending(false);
    }
  };

  const current = rows[Math.min(previewAt, rows.length - 1)] ?? null;
  const setLine = (id: string, line: string) => dispatch({ type: "line", id, line });
  const anotherLine = (r: Recipient) => dispatch({ type: "anotherLine", id: r.contactId });
  const toggleLeftOut = (id: string) => dispatch({ type: "toggleLeftOut", id });
  const setPreviewAt = (at: number) => dispatch({ type: "preview", at });

  const summary = result ? sentLines(result) : null;
  const n = ready.length;
  const aiBeside = wide && aiOpen;
  const aiInstead = !wide && aiOpen;

  const preview = current ? (
    <section className="kw-pm-preview" aria-label="Preview">
      <div className="kw-pm-preview-head">
        <strong>
          Preview for {current.r.name || current.r.email}
          {current.r.company?.name ? ` · ${current.r.company.name}` : ""}
        </strong>
        <span className="kw-pm-stepper">
          <IconButton
            icon="arrow"
            className="kw-pm-prev"
            title="Previous person"
            onClick={() => setPreviewAt((previewAt - 1 + rows.length) % rows.length)}
          />
          <span>
            {Math.min(previewAt, rows.length - 1) + 1}/{rows.length}
          </span>
          <IconButton icon="arrow" title="Next person" onClick={() => setPreviewAt((previewAt + 1) % rows.length)} />
        </span>
      </div>
      <dl className="kw-pm-envelope">
        <dt>From</dt>
        <dd>{fromLine(user?.name, from)}</dd>
        <dt>To</dt>
        <dd>{current.r.email ?? "—"}</dd>
        <dt>Subject</dt>
        <dd>
          <MarkedPieces
            pieces={fillMerge([isTemplate ? shownTemplateSubject : writeSubject], current.values, known).pieces[0]}
            fallbackTitle={FALLBACK_TITLE}
          />
        </dd>
      </dl>
      {usesOpening && (
        <InlineLine
          label={
            lines[current.r.contactId]?.by === "you"
              ? "Opening line · edited by you"
              : lines[current.r.contactId]?.by === "ai"
                ? "Opening line · written by AI"
                : "Opening line · from the profile"
          }
          line={lineFor(state, current.r)}
          empty="No opening line for this person"
          onChange={(text) => setLine(current.r.contactId, text)}
        >
          {(current.r.openingLines ?? []).length > 1 && (
            <Button className="kw-pm-another" onClick={() => anotherLine(current.r)}>
              Another from the profile
            </Button>
          )}
        </InlineLine>
      )}
      {isTemplate ? (
        template ? (
          <TemplateFrame title="Template preview" html={fillTemplateHtml(template.html, current.values)} />
        ) : (
          <p className="kw-pm-muted">Pick a template to see it here.</p>
        )
      ) : (
        <div className="kw-pm-body">
          {paragraphs(writeBody).map((p, i) => (
            <p key={i}>
              <MarkedPieces pieces={fillMerge([p], current.values, known).pieces[0]} fallbackTitle={FALLBACK_TITLE} />
            </p>
          ))}
          <p className="kw-pm-muted">Your postal address and an unsubscribe link go below this.</p>
        </div>
      )}
    </section>
  ) : (
    <section className="kw-pm-preview" aria-label="Preview">
      <p className="kw-pm-muted">{recipientsError ?? "Reading who this goes to…"}</p>
    </section>
  );

  return (
    <Dialog open title={`Write to many · ${title}`} width={wide ? 1060 : 720} onClose={onClose}>
      <div className={`kw-pm-many${aiBeside ? " kw-pm-with-ai" : ""}`}>
        <div className="kw-pm-compose">
          <FromField
            senders={senderList}
            from={from}
            onChange={(a) => {
              dispatch({ type: "from", address: a });
            }}
          />
          <div className="kw-pm-sendto">
            <span className="kw-pm-label">Send to</span>
            {recipients ? (
              <>
                <span>{sendToLine(recipients, selection.audienceId ? title : null)}</span>
                <Badge kind="green">{`${count("ready")} ready`}</Badge>
                <Badge kind="amber">{`${count("skipped")} skipped`}</Badge>
                <Badge kind="gray">{`${count("left out")} left out`}</Badge>
              </>
            ) : (
              <span className={recipientsError ? "kw-pm-error" : "kw-pm-muted"}>
                {recipientsError ?? "Reading who this goes to…"}
              </span>
            )}
          </div>
          <Segmented
            label="How to write it"
            options={[
              { value: "write", label: "Write" },
              { value: "template", label: "Use a template" },
            ]}
            value={mode}
            onChange={(m) => {
              dispatch({ type: "mode", mode: m });
            }}
          />
          {isTemplate && (
            <div className="kw-pm-template-pick">
              {templates === null ? (
                <p className="kw-pm-muted">Loading…</p>
              ) : templates.length === 0 ? (
                <p className="kw-pm-muted">
                  No published templates yet. Publish one under Templates, or write the email here.
                </p>
              ) : (
                <label>
                  <span className="kw-pm-label">Template</span>
                  <select
                    className="kw-input"
                    value={template?.id ?? ""}
                    onChange={(e) => void chooseTemplate(e.target.value)}
                  >
                    <option value="">Pick a published template</option>
                    {templates.map((t) => (
                      <option key={t.id} value={t.id}>
                        {t.name}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              {templateState === "loading" && <p className="kw-pm-muted">Loading…</p>}
              {templateState === "failed" && <p className="kw-pm-error">Could not open that template.</p>}
            </div>
          )}
          <MergeTextFields
            ids={{ subject: "kw-pm-subject", body: "kw-pm-body" }}
            subject={isTemplate ? shownTemplateSubject : writeSubject}
            body={writeBody}
            onSubject={(text) => dispatch({ type: "subject", text })}
            onBody={(text) => dispatch({ type: "body", text })}
            showSubject={!isTemplate || template !== null}
            showBody={!isTemplate}
            picker={
              !isTemplate || template
                ? {
                    hint: (
                      <>
                        Write <code>{"{{company.city|your city}}"}</code> to give anyone without a value a fallback —
                        otherwise they are skipped. Kestrelwing adds your postal address and an unsubscribe link to
                        every copy.
                      </>
                    ),
                  }
                : null
            }
          />
          {usesOpening && (
            <div className="kw-pm-lines">
              <p>
                <code>{"{{ai.opening_line}}"}</code> is one sentence per company. By default it is written from each
                company’s profile; check them in the preview.
              </p>
              {writing ? (
                <p>
                  {writing.total === null
                    ? "Writing the opening lines…"
                    : `Writing ${writing.done} of ${writing.total}…`}{" "}
                  <Button onClick={() => writer.stop()}>Stop</Button>
                </p>
              ) : writerKind === "server" || writerKind === "bridge" ? (
                <Button
                  icon="spark"
                  onClick={() => void writeLines()}
                  disabledReason={recipients === null ? "Reading who this goes to…" : null}
                >
                  Write them with AI
                </Button>
              ) : writerKind === "none" ? (
                <Button icon="spark" onClick={() => void connect()}>
                  Connect an AI to write them
                </Button>
              ) : null}
              {writerError && <p className="kw-pm-error">{writerError}</p>}
            </div>
          )}
          <Everyone rows={rows} previewAt={previewAt} onPreview={setPreviewAt} onToggle={toggleLeftOut} />
          {noPostal && (
            <p className="kw-pm-warn" role="note">
              <Badge kind="amber">no postal address</Badge> {POSTAL_WARNING}{" "}
              <RouterLink href="/settings">Open Settings</RouterLink>
            </p>
          )}
          {senderList !== null && senderList.length === 0 && (
            <p className="kw-pm-warn" role="note">
              <Badge kind="amber">no sender</Badge> None of your addresses can send yet.
            </p>
          )}
          <div className="kw-pm-actions">
            {confirming && !result ? (
              <div className="kw-pm-confirm" role="alert">
                <span>{n === 1 ? "1 email goes out now." : `${n} separate emails go out now.`}</span>
                <Button onClick={() => dispatch({ type: "cancelConfirm" })}>Cancel</Button>
                <Button
                  variant="primary"
                  icon="send"
                  disabled={sending}
                  disabledReason={blocked}
                  onClick={() => void send()}
                >
                  {`Yes, send ${n}`}
                </Button>
              </div>
            ) : (
              <Button
                variant="primary"
                icon="send"
                disabled={result !== null || sending}
                disabledReason={result ? null : blocked}
                onClick={() => void send()}
              >
                {result ? "Sent" : "Send"}
              </Button>
            )}
            <SaveAsTemplate
              blocked={saveBlocked}
              defaultName={subjectTemplateName(writeSubject)}
              subject={writeSubject}
              body={writeBody}
              texts={{
                published: "Saved and published to Templates — it is under Use a template now.",
                draft: "Saved to Templates as a draft (publishing failed) — publish it there to use it.",
              }}
              note={saved}
              onNote={(note) => {
                dispatch({ type: "saved", note });
                if (!note.failed) void queryClient.resetQueries({ queryKey: workspaceKeys.templates(), exact: true });
              }}
            />
            {!wide && (
              <Button icon="spark" onClick={() => setAiOpen(!aiOpen)}>
                {aiOpen ? "Back to the preview" : "Write it with Email AI"}
              </Button>
            )}
            {wide && (
              <Button icon="spark" onClick={() => setAiOpen(!aiOpen)}>
                {aiOpen ? "Hide Email AI" : "Write it with Email AI"}
              </Button>
            )}
          </div>
          {sendError && (
            <p className="kw-pm-error" role="alert">
              {sendError}
            </p>
          )}
          {summary && (
            <div className="kw-pm-result" role="status">
              <p>
                <strong>{summary.queued}</strong> · <span>{summary.skipped}</span>
              </p>
              <p>
                Each one shows in Emails in a few seconds. <RouterLink href="/logs">Open Emails</RouterLink>
              </p>
              {summary.listed.length > 0 && (
                <ul>
                  {summary.listed.map((line, i) => (
                    <li key={i}>{line}</li>
                  ))}
                </ul>
              )}
              {summary.more && <p>{summary.more}</p>}
            </div>
          )}
        </div>
        {aiInstead ? null : preview}
        {(aiBeside || aiInstead) && (
          <div className="kw-pm-ai">
            <EmailAiPanel
              selection={selection}
              recipientCount={recipients?.length ?? 0}
              draft={isTemplate ? { subject: "", body: "" } : { subject: writeSubject, body: writeBody }}
              onUse={(d) => {
                dispatch({ type: "drafted", subject: d.subject, body: d.body });
                if (!wide) setAiOpen(false);
              }}
            />
          </div>
        )}
      </div>
    </Dialog>
  );
}

interface Row {
  r: Recipient;
  missing: string[];
  state: RecipientState;
}

/** Everyone the e-mail reaches, with their state; a tick leaves a person out. */
function Everyone({
  rows,
  previewAt,
  onPreview,
  onToggle,
}: {
  rows: readonly Row[];
  previewAt: number;
  onPreview: (i: number) => void;
  onToggle: (id: string) => void;
}) {
  if (rows.length === 0) return null;
  // Only those a value would make ready: the unsendable and the left out are counted apart.
  const without = withoutLine(rows.filter((x) => x.r.sendable && x.state.kind === "skipped").map((x) => x.missing));
  return (
    <section className="kw-pm-everyone" aria-label="Everyone">
      <div className="kw-pm-label">Everyone</div>
      {without && <p className="kw-pm-muted">{without}</p>}
      <ul>
        {rows.map((x, i) => (
          <li key={x.r.contactId} className={i === previewAt ? "kw-pm-current" : undefined}>
            <input
              type="checkbox"
              aria-label={`Send to ${x.r.name || x.r.email}`}
              checked={x.state.kind !== "left out" && x.r.sendable}
              disabled={!x.r.sendable}
              onChange={() => onToggle(x.r.contactId)}
            />
            <button type="button" className="kw-pm-person" onClick={() => onPreview(i)}>
              <span>{x.r.name || x.r.email}</span>
              {x.r.company?.name && <span className="kw-pm-muted"> · {x.r.company.name}</span>}
            </button>
            <Badge kind={BADGE[x.state.kind]}>{x.state.kind}</Badge>
            {x.state.kind !== "ready" && <span className="kw-pm-reason">{x.state.text}</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}
