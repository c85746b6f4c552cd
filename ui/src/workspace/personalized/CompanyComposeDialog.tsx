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
import { permissionGate } from "../permissions";
import { RouterLink } from "../RouterLink";
import { newIdempotencyKey, personalizedApi } from "./api";
import {
  companyTemplateName,
  defaultPerson,
  EDITOR_FIELDS,
  fillMerge,
  firstName,
  mergeValues,
  openingLineReadiness,
  openingLineSuggestions,
  paragraphs,
  PROFILE_FIELD_SET,
  READINESS_ITEMS,
} from "./merge";
import { FromField, InlineLine, MarkedPieces, MergeTextFields, SaveAsTemplate, useSendingSetup } from "./parts";
import {
  chooseFrom,
  COMPANY_BLOCKERS,
  COMPANY_SUBJECT,
  companyBody,
  firstBlock,
  fromLine,
  POSTAL_WARNING,
  senders as sendersOf,
  signature,
  textBlock,
} from "./rules";
import "./personalized.css";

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
  const { mailboxes, workspace } = useSendingSetup();
  const people = company.people ?? [];
  const offers = company.offers ?? [];
  const [chosenPerson, setChosenPerson] = useState<string | null>(personId);
  const [offerId, setOfferId] = useState<string | null>(initialOffer?.id ?? null);
  const [chosenFrom, setChosenFrom] = useState<string | null>(null);
  const [subject, setSubject] = useState<string | null>(null);
  const [body, setBody] = useState<string | null>(null);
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
  const [sent, setSent] = useState(false);
  const [sendError, setSendError] = useState<string | null>(null);
  const [saved, setSaved] = useState<{ text: string; id: string | null; failed: boolean } | null>(null);
  const sendKey = useRef<string | null>(null);
  const lineRequest = useRef<AbortController | null>(null);
  const sendRequest = useRef<AbortController | null>(null);

  const person = people.find((p) => p.id === chosenPerson) ?? defaultPerson(company);
  const offer = offers.find((o) => o.id === offerId) ?? offers[0] ?? null;
  const readiness = openingLineReadiness(company, person);
  const aiReady = readiness.text === null && (writerKind === "server" || writerKind === "bridge");
  const shownLine = line?.text ?? suggestions[suggestionAt % suggestions.length] ?? null;

  const edited = () => {
    setSent(false);
    setSendError(null);
    setSaved(null);
    sendKey.current = null;
  };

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
      setAiNote("The AI didn’t answer; showing a line from the profile.");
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
    edited();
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

  const sig = signature(user?.name, workspace?.name);
  const writeSubject = subject ?? COMPANY_SUBJECT;
  const writeBody = body ?? companyBody(sig);
  const texts = [writeSubject, writeBody];
  const values = mergeValues(company, person, offer, shownLine);
  const filled = fillMerge(texts, values, PROFILE_FIELD_SET, { unknownIsMissing: true });
  const missing = filled.missing.filter((k) => person !== null || k !== "contact.first_name");

  const senderList = mailboxes === null ? null : sendersOf(mailboxes);
  const from = senderList === null ? null : chooseFrom(senderList, chosenFrom, user?.email);
  const noPostal = workspace !== null && !(workspace.postalAddress ?? "").trim();
  const blocked = firstBlock(COMPANY_BLOCKERS, {
    sendGate: permissionGate(user?.role, "send:email", "send email"),
    companyName: company.name,
    person,
    missing: filled.missing,
    senders: senderList,
    postalAddress: !noPostal,
    from,
  });
  const saveBlocked =
    permissionGate(user?.role, "manage:templates", "save a template") ??
    textBlock(writeSubject, writeBody, fillMerge(texts, {}, EDITOR_FIELDS).unknown);
  const mayEdit = permissionGate(user?.role, "manage:contacts", "edit a company") === null;
  const lacksMoreThanName = readiness.missing.some((m) => m !== READINESS_ITEMS.firstName);

  const warnings: { badge: string; text: string; red?: boolean }[] = [];
  const who = firstName(person?.name) ?? person?.name ?? person?.email ?? "";
  if (!person)
    warnings.push({
      badge: "no contact",
      text: `Nobody at ${company.name} is linked yet. Link a contact from People to send.`,
      red: true,
    });
  else if (person.status === "bounced")
    warnings.push({
      badge: "bounced",
      text: `${person.email} bounced earlier and is on the suppression list, so Kestrelwing will skip it.`,
      red: true,
    });
  else if (person.status === "unsubscribed")
    warnings.push({
      badge: "unsubscribed",
      text: `${who} unsubscribed. Kestrelwing won’t email this address.`,
      red: true,
    });
  for (const key of missing) {
    warnings.push({
      badge: "missing",
      text: PROFILE_FIELD_SET.has(key)
        ? `No value for {{${key}}} on this profile. Fill it in, remove the field, or give it a fallback like {{${key}|…}}.`
        : `{{${key}}} is not a field. Remove it, or pick one from Insert a field.`,
    });
  }
  if (company.status === "needs_review")
    warnings.push({
      badge: "needs review",
      text: `${company.name}’s profile was enriched but nobody has reviewed it yet.`,
    });
  if (noPostal) warnings.push({ badge: "no postal address", text: POSTAL_WARNING });
  if (senderList !== null && senderList.length === 0)
    warnings.push({
      badge: "no sender",
      text: "None of your addresses can send yet. Add one under Inbox and verify its domain.",
    });

  const send = async () => {
    if (blocked || !person || !from) return;
    sendKey.current ??= newIdempotencyKey();
    const c = new AbortController();
    sendRequest.current = c;
    setSending(true);
    setSendError(null);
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
      setSent(true);
    } catch (e) {
      if (!c.signal.aborted) setSendError(messageOf(e, "Could not send the email. Try again."));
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
      ? "Opening line · written by AI"
      : line?.by === "you"
        ? "Opening line · edited by you"
        : "Opening line";
  const hits = offer?.hits ?? [];

  return (
    <Dialog open title={`Personalized email · ${company.name}`} width={660} onClose={onClose}>
      <div className="kw-pm-company">
        <FromField
          senders={senderList}
          from={from}
          onChange={(a) => {
            edited();
            setChosenFrom(a);
          }}
        />
        <div className="kw-pm-people" role="radiogroup" aria-label="Person">
          <span className="kw-pm-label">To</span>
          {people.length === 0 ? (
            <span className="kw-pm-muted">Nobody at {company.name} is linked yet.</span>
          ) : (
            people.map((p) => (
              <button
                key={p.id}
                type="button"
                role="radio"
                aria-checked={p.id === person?.id}
                className="kw-pm-chip kw-pm-person-chip"
                onClick={() => {
                  edited();
                  setChosenPerson(p.id);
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
            <p className="kw-pm-muted">No offers yet. Add one under What to pitch.</p>
          ) : (
            <label>
              <span className="kw-pm-label">Offer to pitch</span>
              <select
                className="kw-input"
                value={offer?.id ?? ""}
                onChange={(e) => {
                  edited();
                  setOfferId(e.target.value);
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
                  ? `Matches ${hits.join(", ")} on this profile.`
                  : "No matching signals on this profile."}
              </span>
            </label>
          )}
        </div>
        <MergeTextFields
          ids={{ subject: "kw-pm-company-subject", body: "kw-pm-company-body" }}
          subject={writeSubject}
          body={writeBody}
          onSubject={(text) => {
            edited();
            setSubject(text);
          }}
          onBody={(text) => {
            edited();
            setBody(text);
          }}
          picker={{ label: "Insert a field", only: PROFILE_FIELD_SET }}
        />
        <InlineLine
          label={lineLabel}
          line={shownLine}
          empty="Write an opening line…"
          onChange={(text) => {
            edited();
            lineRequest.current?.abort();
            setLine({ text, by: "you" });
          }}
        >
          <p className="kw-pm-muted">
            {writingLine
              ? "Writing the opening line…"
              : `Written from ${company.name}’s profile and talking points. Check it before you send.`}
          </p>
          <Button
            icon="repeat"
            onClick={regenerate}
            disabledReason={
              !aiReady && suggestions.length <= 1 ? "There is only one line to write from this profile yet." : null
            }
          >
            Regenerate
          </Button>
          {aiNote && <p className="kw-pm-muted">{aiNote}</p>}
          {readiness.text !== null && (
            <p className="kw-pm-muted">
              {readiness.text}. Until then the line comes from the profile.{" "}
              {lacksMoreThanName && mayEdit && (
                <button type="button" className="kw-pm-link" onClick={() => void openFill()}>
                  Fill with AI ›
                </button>
              )}
            </p>
          )}
          {readiness.text === null && writerKind === "none" && (
            <p>
              {connecting ? (
                <span className="kw-pm-muted">Connecting to the AI bridge… approve it in its terminal</span>
              ) : (
                <Button icon="spark" onClick={() => void connect()}>
                  Connect an AI to write this line
                </Button>
              )}
              {connectError && (
                <span className="kw-pm-error">
                  {" "}
                  {connectError} <RouterLink href="/templates">Open Templates</RouterLink>
                </span>
              )}
            </p>
          )}
        </InlineLine>
        {warnings.length > 0 && (
          <ul className="kw-pm-warnings" aria-label="Warnings">
            {warnings.map((w, i) => (
              <li key={i}>
                <Badge kind={w.red ? "red" : "amber"}>{w.badge}</Badge> {w.text}
              </li>
            ))}
          </ul>
        )}
        <section className="kw-pm-preview" aria-label="Preview">
          <strong>Preview for {person?.name || person?.email || "a sample contact"}</strong>
          <dl className="kw-pm-envelope">
            <dt>From</dt>
            <dd>{fromLine(user?.name, from)}</dd>
            <dt>To</dt>
            <dd>{person?.email || "—"}</dd>
            <dt>Subject</dt>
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
            <p className="kw-pm-muted">Kestrelwing adds your postal address and an unsubscribe link below this.</p>
          </div>
        </section>
        <div className="kw-pm-actions">
          <Button variant="primary" icon="send" disabled={sending} disabledReason={blocked} onClick={() => void send()}>
            {person && firstName(person.name) ? `Send to ${firstName(person.name)}` : "Send"}
          </Button>
          <SaveAsTemplate
            blocked={saveBlocked}
            defaultName={companyTemplateName(company.name, offer?.name ?? null)}
            subject={writeSubject}
            body={writeBody}
            texts={{
              published: "Saved to Templates and published — use it for many people from Write to many.",
              draft: "Saved to Templates as a draft (publishing failed).",
            }}
            note={saved}
            onNote={setSaved}
          />
        </div>
        {sent && (
          <p className="kw-pm-ok" role="status">
            <Badge kind="green">queued</Badge> Shows in Emails in a few seconds{" "}
            <RouterLink href="/logs">Open Emails</RouterLink>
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
