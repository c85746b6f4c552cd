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
import { translate } from "../../texts/translate";
import { t } from "./texts";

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
      dispatch({ type: "sendFailed", error: messageOf(e, t("many.couldNotSendTry")) });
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
    <section className="kw-pm-preview" aria-label={t("many.preview")}>
      <div className="kw-pm-preview-head">
        <strong>
          {t("many.previewFor", { name: current.r.name || current.r.email })}
          {current.r.company?.name ? ` · ${current.r.company.name}` : ""}
        </strong>
        <span className="kw-pm-stepper">
          <IconButton
            icon="arrow"
            className="kw-pm-prev"
            title={t("many.previousPerson")}
            onClick={() => setPreviewAt((previewAt - 1 + rows.length) % rows.length)}
          />
          <span>
            {Math.min(previewAt, rows.length - 1) + 1}/{rows.length}
          </span>
          <IconButton icon="arrow" title={t("many.next")} onClick={() => setPreviewAt((previewAt + 1) % rows.length)} />
        </span>
      </div>
      <dl className="kw-pm-envelope">
        <dt>{t("many.from")}</dt>
        <dd>{fromLine(user?.name, from)}</dd>
        <dt>{t("many.to")}</dt>
        <dd>{current.r.email ?? "—"}</dd>
        <dt>{t("many.subject")}</dt>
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
              ? t("many.openingLineEditedBy")
              : lines[current.r.contactId]?.by === "ai"
                ? t("many.openingLineWrittenBy")
                : t("many.openingLineFromThe")
          }
          line={lineFor(state, current.r)}
          empty={t("many.noOpeningLineFor")}
          onChange={(text) => setLine(current.r.contactId, text)}
        >
          {(current.r.openingLines ?? []).length > 1 && (
            <Button className="kw-pm-another" onClick={() => anotherLine(current.r)}>
              {t("many.anotherFromTheProfile")}
            </Button>
          )}
        </InlineLine>
      )}
      {isTemplate ? (
        template ? (
          <TemplateFrame title={t("many.templatePreview")} html={fillTemplateHtml(template.html, current.values)} />
        ) : (
          <p className="kw-pm-muted">{t("many.pickATemplateTo")}</p>
        )
      ) : (
        <div className="kw-pm-body">
          {paragraphs(writeBody).map((p, i) => (
            <p key={i}>
              <MarkedPieces pieces={fillMerge([p], current.values, known).pieces[0]} fallbackTitle={FALLBACK_TITLE} />
            </p>
          ))}
          <p className="kw-pm-muted">{t("many.yourPostalAddressAnd")}</p>
        </div>
      )}
    </section>
  ) : (
    <section className="kw-pm-preview" aria-label={t("many.preview")}>
      <p className="kw-pm-muted">{recipientsError ?? t("many.readingWhoThisGoes")}</p>
    </section>
  );

  return (
    <Dialog open title={t("many.writeToMany", { title })} width={wide ? 1060 : 720} onClose={onClose}>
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
            <span className="kw-pm-label">{t("many.sendTo")}</span>
            {recipients ? (
              <>
                <span>{sendToLine(recipients, selection.audienceId ? title : null)}</span>
                <Badge kind="green">{t("many.ready", { n: count("ready") })}</Badge>
                <Badge kind="amber">{t("many.skipped", { n: count("skipped") })}</Badge>
                <Badge kind="gray">{t("many.leftOut", { n: count("left out") })}</Badge>
              </>
            ) : (
              <span className={recipientsError ? "kw-pm-error" : "kw-pm-muted"}>
                {recipientsError ?? t("many.readingWhoThisGoes")}
              </span>
            )}
          </div>
          <Segmented
            label={t("many.howToWriteIt")}
            options={[
              { value: "write", label: t("many.write2") },
              { value: "template", label: t("many.useATemplate") },
            ]}
            value={mode}
            onChange={(m) => {
              dispatch({ type: "mode", mode: m });
            }}
          />
          {isTemplate && (
            <div className="kw-pm-template-pick">
              {templates === null ? (
                <p className="kw-pm-muted">{t("many.loading")}</p>
              ) : templates.length === 0 ? (
                <p className="kw-pm-muted">{t("many.noPublishedTemplatesYet")}</p>
              ) : (
                <label>
                  <span className="kw-pm-label">{t("many.template")}</span>
                  <select
                    className="kw-input"
                    value={template?.id ?? ""}
                    onChange={(e) => void chooseTemplate(e.target.value)}
                  >
                    <option value="">{t("many.pickAPublishedTemplate")}</option>
                    {templates.map((t) => (
                      <option key={t.id} value={t.id}>
                        {t.name}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              {templateState === "loading" && <p className="kw-pm-muted">{t("many.loading")}</p>}
              {templateState === "failed" && <p className="kw-pm-error">{t("many.couldNotOpenThat")}</p>}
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
                        {t("many.write")}
                        <code>{"{{company.city|your city}}"}</code>
                        {t("many.toGiveAnyoneWithout")}
                      </>
                    ),
                  }
                : null
            }
          />
          {usesOpening && (
            <div className="kw-pm-lines">
              <p>
                <code>{"{{ai.opening_line}}"}</code>
                {t("many.isOneSentencePer")}
              </p>
              {writing ? (
                <p>
                  {writing.total === null
                    ? t("many.writingTheOpeningLines")
                    : t("many.writingOf", { done: writing.done, total: writing.total })}{" "}
                  <Button onClick={() => writer.stop()}>{t("many.stop")}</Button>
                </p>
              ) : writerKind === "server" || writerKind === "bridge" ? (
                <Button
                  icon="spark"
                  onClick={() => void writeLines()}
                  disabledReason={recipients === null ? t("many.readingWhoThisGoes") : null}
                >
                  {t("many.writeThemWithAi")}
                </Button>
              ) : writerKind === "none" ? (
                <Button icon="spark" onClick={() => void connect()}>
                  {t("many.connectAnAiTo")}
                </Button>
              ) : null}
              {writerError && <p className="kw-pm-error">{writerError}</p>}
            </div>
          )}
          <Everyone rows={rows} previewAt={previewAt} onPreview={setPreviewAt} onToggle={toggleLeftOut} />
          {noPostal && (
            <p className="kw-pm-warn" role="note">
              <Badge kind="amber">{t("many.noPostalAddress")}</Badge> {POSTAL_WARNING}{" "}
              <RouterLink href="/settings">{t("many.openSettings")}</RouterLink>
            </p>
          )}
          {senderList !== null && senderList.length === 0 && (
            <p className="kw-pm-warn" role="note">
              <Badge kind="amber">{t("many.noSender")}</Badge>
              {t("many.noneOfYourAddresses")}
            </p>
          )}
          <div className="kw-pm-actions">
            {confirming && !result ? (
              <div className="kw-pm-confirm" role="alert">
                <span>{n === 1 ? t("many.n1EmailGoesOut") : t("many.separateEmailsGoOut", { n })}</span>
                <Button onClick={() => dispatch({ type: "cancelConfirm" })}>{translate("action.cancel")}</Button>
                <Button
                  variant="primary"
                  icon="send"
                  disabled={sending}
                  disabledReason={blocked}
                  onClick={() => void send()}
                >
                  {t("many.yesSend", { n })}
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
                {result ? t("many.sent") : translate("action.send")}
              </Button>
            )}
            <SaveAsTemplate
              blocked={saveBlocked}
              defaultName={subjectTemplateName(writeSubject)}
              subject={writeSubject}
              body={writeBody}
              texts={{
                published: t("many.savedAndPublishedTo"),
                draft: t("many.savedToTemplatesAs"),
              }}
              note={saved}
              onNote={(note) => {
                dispatch({ type: "saved", note });
                if (!note.failed) void queryClient.resetQueries({ queryKey: workspaceKeys.templates(), exact: true });
              }}
            />
            {!wide && (
              <Button icon="spark" onClick={() => setAiOpen(!aiOpen)}>
                {aiOpen ? t("many.backToThePreview") : t("many.writeItWithEmail")}
              </Button>
            )}
            {wide && (
              <Button icon="spark" onClick={() => setAiOpen(!aiOpen)}>
                {aiOpen ? t("many.hideEmailAi") : t("many.writeItWithEmail")}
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
                {t("many.eachOneShowsIn")}
                <RouterLink href="/logs">{t("many.openEmails")}</RouterLink>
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
    <section className="kw-pm-everyone" aria-label={t("many.everyone")}>
      <div className="kw-pm-label">{t("many.everyone")}</div>
      {without && <p className="kw-pm-muted">{without}</p>}
      <ul>
        {rows.map((x, i) => (
          <li key={x.r.contactId} className={i === previewAt ? "kw-pm-current" : undefined}>
            <input
              type="checkbox"
              aria-label={t("many.sendTo2", { name: x.r.name || x.r.email })}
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
