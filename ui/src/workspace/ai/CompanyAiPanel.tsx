// Company AI, the company editor's AI pane: a chat that reads the company's site and proposes
// profile changes, reviewed field by field; also enrichment through this computer's bridge.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useEffectEvent, useLayoutEffect, useRef, useState } from "react";
import { workspaceQueries } from "../queries";
import { RouterLink } from "../RouterLink";
import { applyEvent, EMPTY_ACTIVITY, type Activity, type ActivityStep } from "./activity";
import { AiBridgeClient, isLoopbackPage, readPaired } from "./bridge";
import { ChangeReviewCard, type ReviewPatch, type RunLogo, type RunSocial } from "./ChangeReviewCard";
import { AiComposer } from "./AiComposer";
import { FinishedSteps, LiveActivity } from "./ActivityView";
import { AiPicker } from "./AiPicker";
import { ENRICH_MESSAGE, enrichViaBridge } from "./enrichViaBridge";
import { MIN_VERSION, type Selection } from "./probe";
import { fieldWord, isFilled } from "./profileFields";
import { readAssistStream, workspaceStream, type AssistEvent } from "./stream";
import {
  COMPANY_LANGUAGES,
  companyMeta,
  failureTurnText,
  historyOf,
  languageTitle,
  oldBridgeLanguage,
  peopleLine,
  readChatLanguage,
  seconds,
  storeChatLanguage,
  STOPPED_UNSAVED,
  type Turn,
} from "./turns";
import { useAssistants } from "./useAssistants";
import { whereToLook, readsOf } from "./whereToLook";
import "./ai.css";
import { t } from "./texts";

export const AUTO_ENRICH_OFFLINE = t("company.yourComputersAiBridge");
export const NO_TEMPLATES = t("company.everyTemplateIsHidden");

const READY_FIELDS = [
  "name",
  "domain",
  "what",
  "category",
  "city",
  "country",
  "founded",
  "teamSize",
  "markets",
  "tech",
  "projects",
  "talkingPoints",
];

/** What a stored enrichment changed, as the host reads it from the company the service answered. */
export interface RunView {
  /** The run's one-line summary. */
  summary: string;
  logo?: RunLogo | null;
  social?: RunSocial | null;
}

export interface LastRun extends RunView {
  reply?: string;
  log: ActivityStep[];
  provider?: string | null;
  model?: string | null;
  answer?: Record<string, unknown>;
}

export interface CompanyAiPanelProps {
  companyId: string;
  name: string;
  domain: string;
  draft: Record<string, unknown>;
  onApply: (patch: ReviewPatch) => void;
  onClose: () => void;
  autoEnrich?: boolean;
  lastRun?: LastRun | null;
  /** Gets the company an enrichment stored. */
  onEnriched?: (company: unknown) => void;
  initialPrompt?: string;
  enrichLog?: ActivityStep[];
  currentLogoUrl?: string | null;
  onLogoApply?: (url: string) => Promise<unknown>;
  /** What a company's last enrichment changed, read before the company is handed on. */
  runOf?: (company: unknown) => RunView;
}

let lastId = 0;
const turnId = () => `t${++lastId}`;

export function CompanyAiPanel(props: CompanyAiPanelProps) {
  const { companyId, name, domain, draft } = props;
  const a = useAssistants(MIN_VERSION.companyAi, "companyAi");
  const settingsRead = useQuery(workspaceQueries.companyAiSettings());
  // A failed read shows as no settings: the templates say none are there.
  const settings = settingsRead.data ?? null;
  const settingsLoaded = !settingsRead.isPending;
  const [turns, setTurns] = useState<Turn[]>(() =>
    props.lastRun
      ? [
          { id: turnId(), role: "user", text: ENRICH_MESSAGE },
          {
            id: turnId(),
            role: "assistant",
            text: props.lastRun.reply || props.lastRun.summary,
            meta: props.lastRun.summary,
            steps: props.lastRun.log,
            answer: props.lastRun.answer,
            saved: true,
            runLogo: props.lastRun.logo ?? null,
            runSocial: props.lastRun.social ?? null,
          },
        ]
      : [],
  );
  const [message, setMessage] = useState(props.initialPrompt ?? "");
  const [running, setRunning] = useState<{ activity: Activity; label: string } | null>(null);
  const [language, setLanguage] = useState<string | null>(() => readChatLanguage(companyId));
  const controller = useRef<AbortController | null>(null);
  const log = useRef<HTMLDivElement>(null);
  const autoDone = useRef(false);

  // Closing the panel stops the question or enrichment it runs.
  useEffect(() => () => controller.current?.abort(), []);
  useEffect(() => {
    if (a.serverError !== null) setTurns((ts) => [...ts, { id: turnId(), role: "error", text: a.serverError! }]);
  }, [a.serverError]);

  const firstScroll = useRef(true);
  useLayoutEffect(() => {
    const el = log.current;
    if (!el) return;
    if (firstScroll.current && props.lastRun) el.scrollTop = 0;
    else el.scrollTop = el.scrollHeight;
    firstScroll.current = false;
  }, [turns, running, props.lastRun]);

  const settingsLanguage = settings?.settings.language ?? null;
  const chatLanguage = language ?? settingsLanguage;
  const sel = a.selection;
  const bridgeOnline = a.probe.kind === "online";
  const anyAi = sel !== null;
  const fields = settings?.settings.fields ?? {};

  const activity = useRef<Activity>(EMPTY_ACTIVITY);
  const onEvent = (e: AssistEvent) => {
    activity.current = applyEvent(activity.current, e, true);
    const now = activity.current;
    setRunning((r) => (r ? { ...r, activity: now } : r));
  };

  const begin = (text: string, label: string) => {
    controller.current?.abort();
    const c = new AbortController();
    controller.current = c;
    setTurns((ts) => [...ts, { id: turnId(), role: "user", text }]);
    activity.current = EMPTY_ACTIVITY;
    setRunning({ activity: EMPTY_ACTIVITY, label });
    return c;
  };

  const send = async (text: string = message) => {
    const s = sel;
    if (!s || running || text.trim() === "") return;
    const history = historyOf(turns);
    const before = { ...draft };
    setMessage("");
    const c = begin(text, t("company.writingTheAnswer"));
    const started = performance.now();
    try {
      const lang = chatLanguage ?? undefined;
      let answer: Record<string, unknown>;
      if (s.source === "bridge") {
        const ctx = await workspaceStream(
          `/companies/${encodeURIComponent(companyId)}/ai/context`,
          { message: text, draft, ...(lang ? { language: lang } : {}) },
          onEvent,
          c.signal,
        );
        const bridge = new AiBridgeClient(a.address);
        answer = await readAssistStream(
          await bridge.companyAssist(
            { provider: s.provider, model: s.model, message: text, history, context: ctx.context },
            c.signal,
          ),
          onEvent,
        );
      } else {
        answer = await workspaceStream(
          `/companies/${encodeURIComponent(companyId)}/ai/assist`,
          {
            message: text,
            history,
            provider: s.provider,
            ...(s.model ? { model: s.model } : {}),
            draft,
            ...(lang ? { language: lang } : {}),
          },
          onEvent,
          c.signal,
        );
      }
      if (typeof answer.durationMs !== "number") answer.durationMs = performance.now() - started;
      const done = activity.current.steps;
      setTurns((ts) => [
        ...ts,
        {
          id: turnId(),
          role: "assistant",
          text: String(answer.reply ?? ""),
          meta: companyMeta(answer, { providerLabel: a.providerLabel(s), source: s.source }),
          steps: done,
          answer,
          before,
        },
      ]);
    } catch (e) {
      setTurns((ts) => [...ts, { id: turnId(), role: "error", text: failureTurnText(e) }]);
    } finally {
      if (controller.current === c) controller.current = null;
      setRunning(null);
    }
  };

  const enrich = async (s: Selection | null = sel) => {
    if (!s || s.source !== "bridge" || running) return;
    const before = { ...draft };
    const c = begin(ENRICH_MESSAGE, t("company.writingTheAnswer"));
    const started = performance.now();
    try {
      let answer: Record<string, unknown> | undefined;
      const company = await enrichViaBridge({ id: companyId }, s, {
        onEvent,
        onAnswer: (x) => (answer = x),
        signal: c.signal,
        bridge: new AiBridgeClient(a.address),
      });
      const run = props.runOf?.(company);
      const summary = run?.summary || t("company.enriched");
      const done = activity.current.steps;
      setTurns((ts) => [
        ...ts,
        {
          id: turnId(),
          role: "assistant",
          text: typeof answer?.reply === "string" && answer.reply !== "" ? answer.reply : summary,
          meta: t("company.saved", { summary, time: seconds(performance.now() - started) }),
          steps: done,
          answer,
          before,
          saved: true,
          runLogo: run?.logo ?? null,
          runSocial: run?.social ?? null,
        },
      ]);
      props.onEnriched?.(company);
    } catch (e) {
      setTurns((ts) => [...ts, { id: turnId(), role: "error", text: failureTurnText(e, STOPPED_UNSAVED) }]);
    } finally {
      if (controller.current === c) controller.current = null;
      setRunning(null);
    }
  };

  // Auto-enrich once the server's providers are known and the bridge has settled.
  const autoEnrichStep = useEffectEvent(() => {
    if (!props.autoEnrich || autoDone.current || a.server === null) return;
    const idleOff = a.probe.kind === "idle" && !isLoopbackPage() && !readPaired();
    if (a.probe.kind === "online" && sel?.source === "bridge") {
      autoDone.current = true;
      void enrich(sel);
    } else if (a.probe.kind === "offline" || idleOff) {
      autoDone.current = true;
      setTurns((ts) => [...ts, { id: turnId(), role: "error", text: AUTO_ENRICH_OFFLINE }]);
    }
  });
  useEffect(() => autoEnrichStep(), [props.autoEnrich, a.server, a.probe, sel?.source]);

  const templates = settings?.promptTemplates ?? [];
  const lastSteps = [...turns].reverse().find((t) => t.steps && t.steps.length > 0)?.steps;
  const suggestions = whereToLook(
    { domain, profile: draft, enrichLog: props.enrichLog },
    lastSteps ? readsOf(lastSteps) : null,
    fields,
  );
  const filled = READY_FIELDS.filter((f) => isFilled(draft, f)).map(fieldWord);
  const missing = Object.keys({
    ...Object.fromEntries(Object.entries(fields).filter(([, m]) => m === "required")),
    what: "",
    talkingPoints: "",
  }).filter((f) => fields[f] !== "skip" && !isFilled(draft, f));
  const oldLanguage =
    sel?.source === "bridge" &&
    a.probe.kind === "online" &&
    a.probe.version < MIN_VERSION.companyAiLanguage &&
    chatLanguage !== null &&
    chatLanguage !== "en";
  const serverNone = a.server !== null && a.server.every((p) => !p.installed);
  const lookingForBridge = a.probe.kind === "probing" || a.probe.kind === "pairing";
  const greeting = sel
    ? t("company.connectedToAskMe", {
        sel: a.providerLabel(sel),
        where: sel.source === "bridge" ? t("company.onYourComputer") : t("company.onTheApiServer"),
        name,
        domain,
      })
    : serverNone && !lookingForBridge
      ? t("company.noAssistantIsConnected")
      : null;
  const pageHost = typeof window === "undefined" ? "" : window.location.host || t("company.thisApp");

  return (
    <div className="kw-ai-panel" aria-label={t("company.companyAi")}>
      <header className="kw-ai-head">
        <div>
          <div className="kw-ai-title">{t("company.companyAi")}</div>
          <div className="kw-ai-hint">{t("company.reads", { domain })}</div>
        </div>
        <label className="kw-ai-chip" title={languageTitle(language, settingsLanguage)}>
          <select
            aria-label={t("company.theLanguageCompanyAi")}
            value={chatLanguage ?? ""}
            onChange={(e) => {
              storeChatLanguage(companyId, e.target.value, settingsLanguage);
              setLanguage(e.target.value === settingsLanguage ? null : e.target.value);
            }}
          >
            {chatLanguage === null && <option value="">…</option>}
            {COMPANY_LANGUAGES.map((l) => (
              <option key={l.id} value={l.id}>
                {l.short}
                {l.id === settingsLanguage ? t("company.settings") : ""}
              </option>
            ))}
          </select>
        </label>
        <details className="kw-ai-guardrails">
          <summary>{t("company.whatCompanyAiWill")}</summary>
          <div>{t("company.always")}</div>
          <ul>
            {(settings?.guardrails.always ?? []).map((g) => (
              <li key={g}>{g}</li>
            ))}
          </ul>
          <div>{t("company.yourWorkspacesSettings")}</div>
          <ul>
            {(settings?.guardrails.settings ?? []).map((g) => (
              <li key={g}>{g}</li>
            ))}
          </ul>
          <RouterLink href="/settings?tab=enrichment">{t("company.changeThemInSettings")}</RouterLink>
        </details>
        <button type="button" className="kw-btn kw-btn-secondary" onClick={props.onClose}>
          {t("company.backToTheForm")}
        </button>
      </header>
      <AiPicker assistants={a} pageHost={pageHost} />
      {oldLanguage && <p className="kw-ai-reason">{oldBridgeLanguage(chatLanguage)}</p>}
      {serverNone && turns.length === 0 && <p className="kw-ai-hint">{t("company.theMachineRunningThe")}</p>}
      <p className="kw-ai-ready" data-ready={anyAi}>
        {t("company.thisProfileHas")}
        {filled.length > 0 ? filled.join(", ") : t("company.nothingYet")}
        {missing.length > 0 ? t("company.missing", { fields: missing.map(fieldWord).join(", ") }) : ""}
      </p>
      <div className="kw-ai-log" ref={log}>
        {turns.length === 0 && greeting && <div className="kw-ai-turn kw-ai-assistant">{greeting}</div>}
        {turns.length === 0 && templates.length > 0 && (
          <div className="kw-ai-starters">
            {templates.slice(0, 4).map((t) => (
              <button key={t.id} type="button" className="kw-btn kw-btn-secondary" onClick={() => setMessage(t.prompt)}>
                {t.title}
              </button>
            ))}
          </div>
        )}
        {turns.map((t) => (
          <div key={t.id} className={`kw-ai-turn kw-ai-${t.role}`}>
            <div className="kw-ai-text">{t.text}</div>
            {t.answer && Array.isArray(t.answer.people) && t.answer.people.length > 0 && (
              <div className="kw-ai-hint">
                {peopleLine(
                  t.answer.people as { name?: string }[],
                  Number(t.answer.peopleSaved) > 0 ? "added" : t.saved ? "already" : "none",
                  Number(t.answer.peopleSaved) || 0,
                )}
              </div>
            )}
            {t.meta && <div className="kw-ai-meta">{t.meta}</div>}
            {t.steps && <FinishedSteps steps={t.steps} />}
            {(t.answer || t.runLogo || t.runSocial) && (
              <ChangeReviewCard
                answer={t.answer ?? {}}
                before={t.before}
                draft={draft}
                dismissed={t.dismissed}
                saved={t.saved}
                onApply={props.onApply}
                onDismiss={() => setTurns((ts) => ts.map((x) => (x.id === t.id ? { ...x, dismissed: true } : x)))}
                runLogo={t.runLogo}
                runSocial={t.runSocial}
                currentLogoUrl={props.currentLogoUrl}
                onLogoApply={props.onLogoApply}
              />
            )}
          </div>
        ))}
        {running && <LiveActivity activity={running.activity} title={t("company.workingOnIt")} label={running.label} />}
      </div>
      <details className="kw-ai-templates">
        <summary>{t("company.templates")}</summary>
        {!settingsLoaded ? (
          <p>{t("company.loadingTheTemplates")}</p>
        ) : templates.length === 0 ? (
          <p>{NO_TEMPLATES}</p>
        ) : (
          (["Your workspace", "Ready-made"] as const).map((group) => {
            const list = templates.filter((t) => t.builtin === (group === "Ready-made"));
            return list.length === 0 ? null : (
              <div key={group}>
                <div className="kw-ai-menu-head">{group}</div>
                {list.map((t) => (
                  <button key={t.id} type="button" className="kw-ai-template" onClick={() => setMessage(t.prompt)}>
                    <span>{t.title}</span> <span className="kw-ai-hint">{t.description}</span>{" "}
                    <span className="kw-ai-hint">{t.fields.map(fieldWord).join(", ")}</span>
                  </button>
                ))}
              </div>
            );
          })
        )}
        {suggestions.length > 0 && <div className="kw-ai-menu-head">{t("company.whereToLook")}</div>}
        {suggestions.map((s) => (
          <button key={s.id} type="button" className="kw-ai-template" onClick={() => setMessage(s.prompt)}>
            {s.text}
          </button>
        ))}
        <RouterLink href="/settings?tab=enrichment">{t("company.addYourOwnIn")}</RouterLink>
      </details>
      {suggestions[0] && (
        <button type="button" className="kw-ai-link" onClick={() => setMessage(suggestions[0].prompt)}>
          {t("company.whereToLookAt", { text: suggestions[0].text })}
        </button>
      )}
      {sel?.source === "bridge" && bridgeOnline && (
        <button
          type="button"
          className="kw-btn kw-btn-secondary"
          disabled={running !== null}
          onClick={() => void enrich()}
        >
          {t("company.enrichFromWebsite")}
        </button>
      )}
      <AiComposer
        value={message}
        onChange={setMessage}
        onSend={() => void send()}
        onStop={() => controller.current?.abort()}
        running={running !== null}
        canSend={sel !== null}
        placeholder={t("company.askAboutOrName", { name })}
      />
    </div>
  );
}
