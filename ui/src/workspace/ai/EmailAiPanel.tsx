// Email AI inside Write to many: drafts one e-mail that fits every recipient. Nothing changes in
// the e-mail until the user presses "Use this draft".
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { workspaceApi } from "../client";
import { applyEvent, EMPTY_ACTIVITY, type Activity } from "./activity";
import { AiBridgeClient } from "./bridge";
import { AiComposer } from "./AiComposer";
import { FinishedSteps, LiveActivity } from "./ActivityView";
import { AiPicker } from "./AiPicker";
import { MIN_VERSION } from "./probe";
import { readAssistStream, workspaceStream, type AssistEvent } from "./stream";
import { emailMeta, failureTurnText, historyOf, type Turn } from "./turns";
import { useAssistants } from "./useAssistants";
import "./ai.css";
import { t } from "./texts";

export const EMAIL_STARTERS: readonly { label: string; prompt: string }[] = [
  {
    label: t("email.shortIntro"),
    prompt: t("email.writeAShortFriendly"),
  },
  {
    label: "Follow-up",
    prompt: t("email.writeAShortFollow"),
  },
  {
    label: t("email.eventInvite"),
    prompt: t("email.writeAnInvitationTo"),
  },
  {
    label: t("email.addFallbacks"),
    prompt: t("email.keepTheEmailBut"),
  },
];
export const EMAIL_GREETING = t("email.tellMeWhatThe");
export const EMAIL_NO_AI = t("email.noAssistantIsConnected");

/** Who the e-mail goes to, as Write to many picked them. */
export interface EmailRecipients {
  contactIds?: string[];
  companyIds?: string[];
  audienceId?: string | null;
}

export interface EmailAiPanelProps {
  selection: EmailRecipients;
  recipientCount: number;
  /** The e-mail as it stands; template mode hands two empty texts. */
  draft: { subject: string; body: string };
  onUse: (draft: { subject: string; body: string }) => void;
}

let lastId = 0;
const turnId = () => `e${++lastId}`;
const people = (n: number) => (n === 1 ? t("email.n1Person") : t("email.people2", { n }));

export function EmailAiPanel({ selection: recipients, recipientCount, draft, onUse }: EmailAiPanelProps) {
  const a = useAssistants(MIN_VERSION.emailAi);
  const [turns, setTurns] = useState<Turn[]>([]);
  const [message, setMessage] = useState("");
  const [running, setRunning] = useState<Activity | null>(null);
  const controller = useRef<AbortController | null>(null);
  const activity = useRef<Activity>(EMPTY_ACTIVITY);
  const log = useRef<HTMLDivElement>(null);
  useEffect(() => () => controller.current?.abort(), []);
  useLayoutEffect(() => {
    if (log.current) log.current.scrollTop = log.current.scrollHeight;
  }, [turns, running]);

  const onEvent = (e: AssistEvent) => {
    activity.current = applyEvent(activity.current, e);
    setRunning(activity.current);
  };
  const sel = a.selection;
  const noAi = sel === null && a.server !== null && a.probe.kind !== "probing" && a.probe.kind !== "pairing";

  const send = async () => {
    if (!sel || running || message.trim() === "") return;
    const text = message;
    const history = historyOf(turns);
    setMessage("");
    setTurns((ts) => [...ts, { id: turnId(), role: "user", text }]);
    controller.current?.abort();
    const c = new AbortController();
    controller.current = c;
    activity.current = EMPTY_ACTIVITY;
    setRunning(EMPTY_ACTIVITY);
    const request = {
      ...recipients,
      message: text,
      history,
      provider: sel.provider,
      ...(sel.model ? { model: sel.model } : {}),
      draft,
    };
    try {
      let answer: Record<string, unknown>;
      if (sel.source === "bridge") {
        onEvent({ type: "status", text: t("email.readingThePeopleYou") });
        const ctx = await workspaceApi<{ context?: { recipients?: { total?: number; withCompany?: number } } }>(
          "/personalized-emails/ai/context",
          {
            method: "POST",
            json: {
              contactIds: recipients.contactIds ?? [],
              companyIds: recipients.companyIds ?? [],
              audienceId: recipients.audienceId ?? null,
              message: text,
              draft,
            },
            signal: c.signal,
          },
        );
        const r = ctx?.context?.recipients;
        onEvent({
          type: "status",
          text: t("email.withACompanyProfile", { total: people(r?.total ?? 0), withCompany: r?.withCompany ?? 0 }),
        });
        const bridge = new AiBridgeClient(a.address);
        answer = await readAssistStream(
          await bridge.emailAssist(
            { provider: sel.provider, model: sel.model, message: text, history, context: ctx?.context },
            c.signal,
          ),
          onEvent,
        );
      } else {
        answer = await workspaceStream("/personalized-emails/ai/assist", request, onEvent, c.signal);
      }
      const steps = activity.current.steps;
      setTurns((ts) => [
        ...ts,
        {
          id: turnId(),
          role: "assistant",
          text: String(answer.reply ?? ""),
          meta: emailMeta(answer, { providerLabel: a.providerLabel(sel), source: sel.source }),
          steps,
          answer,
        },
      ]);
    } catch (e) {
      setTurns((ts) => [...ts, { id: turnId(), role: "error", text: failureTurnText(e) }]);
    } finally {
      if (controller.current === c) controller.current = null;
      setRunning(null);
    }
  };

  const use = (t: Turn) => {
    const ans = t.answer ?? {};
    onUse({
      subject: typeof ans.subject === "string" && ans.subject !== "" ? ans.subject : draft.subject,
      body: typeof ans.body === "string" && ans.body !== "" ? ans.body : draft.body,
    });
    setTurns((ts) => ts.map((x) => (x.id === t.id ? { ...x, used: true } : x)));
  };

  return (
    <div className="kw-ai-panel" aria-label={t("email.emailAi")}>
      <header className="kw-ai-head">
        <div>
          <div className="kw-ai-title">{t("email.emailAi")}</div>
          <div className="kw-ai-hint">
            {t("email.writesOneEmailThat")}
            {recipientCount === 1 ? t("email.n1Person") : t("email.people", { recipientCount })}
          </div>
        </div>
      </header>
      <AiPicker assistants={a} />
      <div className="kw-ai-log" ref={log}>
        {turns.length === 0 && <div className="kw-ai-turn kw-ai-assistant">{noAi ? EMAIL_NO_AI : EMAIL_GREETING}</div>}
        {turns.length === 0 && (
          <div className="kw-ai-starters">
            {EMAIL_STARTERS.map((s) => (
              <button
                key={s.label}
                type="button"
                className="kw-btn kw-btn-secondary"
                onClick={() => setMessage(s.prompt)}
              >
                {s.label}
              </button>
            ))}
          </div>
        )}
        {turns.map((turn) => {
          const ans = turn.answer;
          const body = ans && typeof ans.body === "string" && ans.body !== "" ? ans.body : null;
          const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
          return (
            <div key={turn.id} className={`kw-ai-turn kw-ai-${turn.role}`}>
              <div className="kw-ai-text">{turn.text}</div>
              {ans && body !== null && (
                <div className="kw-ai-proposal">
                  {typeof ans.subject === "string" && ans.subject !== "" && (
                    <div>
                      <span className="kw-ai-hint">{t("email.subject")}</span> {ans.subject}
                    </div>
                  )}
                  <div className="kw-ai-body">{body}</div>
                  {list(ans.warnings).map((w) => (
                    <div key={w} className="kw-ai-reason">
                      {w}
                    </div>
                  ))}
                  {list(ans.fixed).map((f) => (
                    <div key={f} className="kw-ai-hint">
                      {f}
                    </div>
                  ))}
                  <button type="button" className="kw-btn kw-btn-primary" onClick={() => use(turn)}>
                    {turn.used ? t("email.usedUseAgain") : t("email.useThisDraft")}
                  </button>
                </div>
              )}
              {turn.meta && <div className="kw-ai-meta">{turn.meta}</div>}
              {turn.steps && <FinishedSteps steps={turn.steps} />}
            </div>
          );
        })}
        {running && <LiveActivity activity={running} title={t("email.writing")} label={t("email.writingTheEmail")} />}
      </div>
      <AiComposer
        value={message}
        onChange={setMessage}
        onSend={() => void send()}
        onStop={() => controller.current?.abort()}
        running={running !== null}
        canSend={sel !== null}
        placeholder={t("email.whatIsThisEmail")}
      />
    </div>
  );
}
