// The single-company composer on a company profile: one personalised e-mail to one of its people
// with the chosen offer, its fields filled from the profile, and an opening line written by AI
// (or taken from the profile) that the writer can edit.
import { useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { useWorkspaceUser } from "../user";
import { Badge, Button, Dialog } from "../../kit";
import { agentApi } from "../agent/settings";
import { isAbort } from "../ai/bridge";
import { OpeningLineWriter, type WriterKind } from "../ai/openingLines";
import { messageOf } from "../companies/api";
import type { Company, CompanyPerson, RankedOffer } from "../companies/model";
import { RouterLink } from "../RouterLink";
import { newIdempotencyKey, personalizedApi } from "./api";
import {
  companyTemplateName,
  fillMerge,
  firstName,
  openingLineReadiness,
  openingLineSuggestions,
  paragraphs,
  PROFILE_FIELD_SET,
  READINESS_ITEMS,
} from "./merge";
import { FromField, InlineLine, MarkedPieces, MergeTextFields, SaveAsTemplate } from "./parts";
import { fromLine } from "./rules";
import { useCompanyCompose } from "./useCompanyCompose";
import "./personalized.css";
import { translate } from "../../texts/translate";
import { t } from "./texts";

export interface CompanyComposeDialogProps {
  company: Company;
  /** The person asked for; null takes the default one. */
  personId: string | null;
  offer: RankedOffer | null;
  /** Opens the profile's Company AI with a prompt. */
  fillWithAi: (prompt: string) => void;
  onClose: () => void;
}

/** Lines passed as ones to avoid when the AI writes again. */
export const AVOID_LINES = 5;
export const FILL_FALLBACK_PROMPT =
  "Read /news, /blog and /careers. Suggest talking points for outreach: specific, recent facts a salesperson could open an email with.";

const FALLBACK_TITLE = (key: string) => `No {{${key}}} on this profile — the fallback`;

/** The prompt of the built-in template for what the profile lacks, else the fixed one. */
export async function fillPrompt(lacksPoint: boolean): Promise<string> {
  const id = lacksPoint ? "talking-points" : "basics";
  const settings = await agentApi.settings().catch(() => null);
  return settings?.builtinTemplates.find((t) => t.id === id)?.prompt || FILL_FALLBACK_PROMPT;
}

type LineSource = "profile" | "ai" | "you";

export function CompanyComposeDialog({
  company,
  personId,
  offer: initialOffer,
  fillWithAi,
  onClose,
}: CompanyComposeDialogProps) {
  const user = useWorkspaceUser();
  const people = company.people ?? [];
  const offers = company.offers ?? [];
  const form = useCompanyCompose(company, personId, initialOffer);
  const { dispatch, sendKey } = form;
  const { sent, sendError, saved } = form.state;
  const suggestions = useMemo(() => openingLineSuggestions(company), [company]);
  const [suggestionAt, setSuggestionAt] = useState(0);
  const [line, setLine] = useState<{ text: string; by: LineSource } | null>(null);
  const [recent, setRecent] = useState<string[]>([]);
  const writer = useMemo(() => new OpeningLineWriter(), []);
  const [writerKind, setWriterKind] = useState<WriterKind>("checking");
  const [writingLine, setWritingLine] = useState(false);
  const [aiNote, setAiNote] = useState<string | null>(null);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const lineRequest = useRef<AbortController | null>(null);
  const sendRequest = useRef<AbortController | null>(null);

  const shownLine = line?.text ?? suggestions[suggestionAt % suggestions.length] ?? null;
  const view = form.view(user, shownLine);
  const { person, offer, writeSubject, writeBody, values, filled, senderList, from, blocked, saveBlocked } = view;
  const { mayEdit, warnings } = view;
  const readiness = openingLineReadiness(company, person);
  const aiReady = readiness.text === null && (writerKind === "server" || writerKind === "bridge");

  /** Asks the AI for a line for the person, avoiding the given ones. */
  const writeLine = async (who: CompanyPerson, avoid: string[]) => {
    lineRequest.current?.abort();
    const c = new AbortController();
    lineRequest.current = c;
    setWritingLine(true);
    setAiNote(null);
    try {
      const text = await writer.write(company.id, who.id, offer?.id ?? null, avoid, c.signal);
      if (c.signal.aborted) return;
      setLine({ text, by: "ai" });
      setRecent((r) => [...r, text].slice(-AVOID_LINES));
    } catch (e) {
      if (c.signal.aborted || isAbort(e)) return;
      setLine(null);
      setAiNote(t("company.theAiDidntAnswer"));
    } finally {
      if (lineRequest.current === c) {
        lineRequest.current = null;
        setWritingLine(false);
      }
    }
  };

  /** A line the user wrote stays; else the AI writes one when it can, or the profile's shows. */
  function writeFor(who: CompanyPerson | null, kind: WriterKind) {
    if (line?.by === "you") return;
    if (who && openingLineReadiness(company, who).text === null && (kind === "server" || kind === "bridge"))
      void writeLine(who, []);
    else {
      lineRequest.current?.abort();
      if (line?.by === "ai") setLine(null);
    }
  }

  // The AI writes the line as soon as it is known to be there (and on each change of person).
  const writeOnArrival = useEffectEvent((kind: WriterKind) => writeFor(person, kind));
  useEffect(() => {
    let alive = true;
    void writer.open().then((k) => {
      if (!alive) return;
      setWriterKind(k);
      writeOnArrival(k);
    });
    return () => {
      alive = false;
      writer.stop();
      lineRequest.current?.abort();
      sendRequest.current?.abort();
    };
  }, [writer]);

  const regenerate = () => {
    dispatch({ type: "line" });
    if (aiReady) {
      const avoid = [...recent, ...(shownLine && !recent.includes(shownLine) ? [shownLine] : [])].slice(-AVOID_LINES);
      if (person) void writeLine(person, avoid);
      return;
    }
    setLine(null);
    setSuggestionAt((i) => (i + 1) % Math.max(1, suggestions.length));
  };

  const connect = async () => {
    setConnecting(true);
    setConnectError(null);
    try {
      await writer.connect(false);
      setWriterKind(writer.kind);
      writeFor(person, writer.kind);
    } catch (e) {
      setConnectError(e instanceof Error ? e.message : String(e));
    } finally {
      setConnecting(false);
    }
  };

  const lacksMoreThanName = readiness.missing.some((m) => m !== READINESS_ITEMS.firstName);

  const send = async () => {
    if (blocked || !person || !from) return;
    sendKey.current ??= newIdempotencyKey();
    const c = new AbortController();
    sendRequest.current = c;
    setSending(true);
    dispatch({ type: "sending" });
    try {
      await personalizedApi.sendToCompany(
        company.id,
        {
          contactId: person.id,
          from,
          subject: writeSubject,
          body: writeBody,
          offerId: offer?.id ?? null,
          openingLine: shownLine,
        },
        sendKey.current,
        c.signal,
      );
      dispatch({ type: "sent" });
    } catch (e) {
      if (!c.signal.aborted) dispatch({ type: "sendFailed", error: messageOf(e, t("company.couldNotSendThe")) });
    } finally {
      setSending(false);
    }
  };

  const openFill = async () => {
    const prompt = await fillPrompt(readiness.missing.includes(READINESS_ITEMS.point));
    onClose();
    fillWithAi(prompt);
  };

  const lineLabel =
    line?.by === "ai"
      ? t("many.openingLineWrittenBy")
      : line?.by === "you"
        ? t("many.openingLineEditedBy")
        : t("company.openingLine");
  const hits = offer?.hits ?? [];

  return (
    <Dialog open title={t("company.personalizedEmail", { name: company.name })} width={660} onClose={onClose}>
      <div className="kw-pm-company">
        <FromField
          senders={senderList}
          from={from}
          onChange={(a) => {
            dispatch({ type: "from", address: a });
          }}
        />
        <div className="kw-pm-people" role="radiogroup" aria-label={t("company.person")}>
          <span className="kw-pm-label">{t("many.to")}</span>
          {people.length === 0 ? (
            <span className="kw-pm-muted">{t("company.nobodyLinked", { name: company.name })}</span>
          ) : (
            people.map((p) => (
              <button
                key={p.id}
                type="button"
                role="radio"
                aria-checked={p.id === person?.id}
                className="kw-pm-chip kw-pm-person-chip"
                onClick={() => {
                  dispatch({ type: "person", id: p.id });
                  if (p.id !== person?.id) writeFor(p, writerKind);
                }}
              >
                {p.name || p.email}
              </button>
            ))
          )}
        </div>
        <div className="kw-pm-offer">
          {offers.length === 0 ? (
            <p className="kw-pm-muted">{t("company.noOffersYetAdd")}</p>
          ) : (
            <label>
              <span className="kw-pm-label">{t("company.offerToPitch")}</span>
              <select
                className="kw-input"
                value={offer?.id ?? ""}
                onChange={(e) => {
                  dispatch({ type: "offer", id: e.target.value });
                }}
              >
                {offers.map((o) => (
                  <option key={o.id} value={o.id}>
                    {o.name}
                  </option>
                ))}
              </select>
              <span className="kw-pm-muted">
                {hits.length > 0
                  ? t("company.matchesOnThisProfile", { signals: hits.join(", ") })
                  : t("company.noMatchingSignalsOn")}
              </span>
            </label>
          )}
        </div>
        <MergeTextFields
          ids={{ subject: "kw-pm-company-subject", body: "kw-pm-company-body" }}
          subject={writeSubject}
          body={writeBody}
          onSubject={(text) => dispatch({ type: "subject", text })}
          onBody={(text) => dispatch({ type: "body", text })}
          picker={{ label: t("company.insertAField"), only: PROFILE_FIELD_SET }}
        />
        <InlineLine
          label={lineLabel}
          line={shownLine}
          empty={t("company.writeAnOpeningLine")}
          onChange={(text) => {
            dispatch({ type: "line" });
            lineRequest.current?.abort();
            setLine({ text, by: "you" });
          }}
        >
          <p className="kw-pm-muted">
            {writingLine
              ? t("company.writingTheOpeningLine")
              : t("company.writtenFromSProfile", { name: company.name })}
          </p>
          <Button
            icon="repeat"
            onClick={regenerate}
            disabledReason={!aiReady && suggestions.length <= 1 ? t("company.thereIsOnlyOne") : null}
          >
            {t("company.regenerate")}
          </Button>
          {aiNote && <p className="kw-pm-muted">{aiNote}</p>}
          {readiness.text !== null && (
            <p className="kw-pm-muted">
              {readiness.text}
              {t("company.untilThenTheLine")}{" "}
              {lacksMoreThanName && mayEdit && (
                <button type="button" className="kw-pm-link" onClick={() => void openFill()}>
                  {t("company.fillWithAi")}
                </button>
              )}
            </p>
          )}
          {readiness.text === null && writerKind === "none" && (
            <p>
              {connecting ? (
                <span className="kw-pm-muted">{t("company.connectingToTheAi")}</span>
              ) : (
                <Button icon="spark" onClick={() => void connect()}>
                  {t("company.connectAnAiTo")}
                </Button>
              )}
              {connectError && (
                <span className="kw-pm-error">
                  {" "}
                  {connectError} <RouterLink href="/templates">{t("company.openTemplates")}</RouterLink>
                </span>
              )}
            </p>
          )}
        </InlineLine>
        {warnings.length > 0 && (
          <ul className="kw-pm-warnings" aria-label={t("company.warnings")}>
            {warnings.map((w, i) => (
              <li key={i}>
                <Badge kind={w.red ? "red" : "amber"}>{w.badge}</Badge> {w.text}
              </li>
            ))}
          </ul>
        )}
        <section className="kw-pm-preview" aria-label={t("many.preview")}>
          <strong>
            {t("many.previewFor", { name: person?.name || person?.email || t("company.aSampleContact") })}
          </strong>
          <dl className="kw-pm-envelope">
            <dt>{t("many.from")}</dt>
            <dd>{fromLine(user?.name, from)}</dd>
            <dt>{t("many.to")}</dt>
            <dd>{person?.email || "—"}</dd>
            <dt>{t("many.subject")}</dt>
            <dd>
              <MarkedPieces pieces={filled.pieces[0]} fallbackTitle={FALLBACK_TITLE} />
            </dd>
          </dl>
          <div className="kw-pm-body">
            {paragraphs(writeBody).map((p, i) => (
              <p key={i}>
                <MarkedPieces
                  pieces={fillMerge([p], values, PROFILE_FIELD_SET, { unknownIsMissing: true }).pieces[0]}
                  fallbackTitle={FALLBACK_TITLE}
                />
              </p>
            ))}
            <p className="kw-pm-muted">{t("company.kestrelwingAddsYourPostal")}</p>
          </div>
        </section>
        <div className="kw-pm-actions">
          <Button variant="primary" icon="send" disabled={sending} disabledReason={blocked} onClick={() => void send()}>
            {person && firstName(person.name)
              ? t("many.sendTo2", { name: firstName(person.name) })
              : translate("action.send")}
          </Button>
          <SaveAsTemplate
            blocked={saveBlocked}
            defaultName={companyTemplateName(company.name, offer?.name ?? null)}
            subject={writeSubject}
            body={writeBody}
            texts={{
              published: t("company.savedToTemplatesAnd"),
              draft: t("company.savedToTemplatesAs"),
            }}
            note={saved}
            onNote={(note) => dispatch({ type: "saved", note })}
          />
        </div>
        {sent && (
          <p className="kw-pm-ok" role="status">
            <Badge kind="green">{t("company.queued")}</Badge>
            {t("company.showsInEmailsIn")} <RouterLink href="/logs">{t("many.openEmails")}</RouterLink>
          </p>
        )}
        {sendError && (
          <p className="kw-pm-error" role="alert">
            {sendError}
          </p>
        )}
      </div>
    </Dialog>
  );
}
