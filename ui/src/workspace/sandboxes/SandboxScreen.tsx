// One e-mail sandbox in the mail tab's main pane: its trapped messages, a message in four views,
// and how to connect a project (credentials and code samples). Trapped HTML comes from anyone who
// can reach a live sandbox: it is cleaned, then shown in the message frame with the link bar.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { askDialog } from "../../engine/client";
import type { Desk } from "../../engine/desk";
import { Button, EmptyState, SearchInput, SelectField } from "../../kit";
import { Segmented } from "../../kit/controls";
import { MessageFrame } from "../../mail/frame/MessageFrame";
import { useAppStore } from "../../app/store";
import { t as mailT } from "../../mail/texts";
import { useWorkspaceUser } from "../user";
import { workspaceApiUrl, workspaceToken } from "../client";
import { permissionGate } from "../permissions";
import { realtimeSocket, type RealtimeSocket } from "../realtime";
import { RouterLink } from "../RouterLink";
import { cleanUntrustedHtml } from "../purify";
import {
  sandboxApi,
  sandboxesKey,
  sandboxesQuery,
  type Sandbox,
  type SandboxCredentials,
  type TrappedDetail,
  type TrappedRow,
} from "./api";
import { sandboxCodeSample, SAMPLE_LANGUAGES, type SampleLanguage } from "./codeSample";
import { SandboxDialog } from "./SandboxDialog";
import "../workspace.css";
import "./sandboxes.css";
import { t } from "./texts";

export const REFRESH_MS = 5000;
export const REFRESH_LIVE_MS = 30000;
export const SEARCH_SETTLE_MS = 220;
export const COPIED_MS = 1400;

type Tab = "integration" | "message" | "forwarding" | "access";
type BodyView = "html" | "text" | "raw" | "tech";
type Transport = "smtp" | "email" | "api" | "pop3";

/** "{s}s" under a minute, "{m}m" under an hour, "{h}h" under a day, else "{d}d"; never negative. */
export function trapAge(trappedAt: string, now: number = Date.now()): string {
  const s = Math.max(0, Math.floor((now - Date.parse(trappedAt)) / 1000));
  if (Number.isNaN(s)) return "0s";
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

const trappedWhen = (at: string) =>
  new Date(at).toLocaleString(undefined, {
    month: "short",
    day: "numeric",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });

const messagesKey = (sandboxId: string, search: string) => ["sandboxMessages", sandboxId, search] as const;

/** The search text the list asks with: 220 ms after the last change, at once when cleared. */
function useSettledSearch(search: string): string {
  const [settled, setSettled] = useState(search);
  useEffect(() => {
    if (search === "") return;
    const t = setTimeout(() => setSettled(search), SEARCH_SETTLE_MS);
    return () => clearTimeout(t);
  }, [search]);
  return search === "" ? "" : settled;
}

/**
 * The refresh loop: every 5000 ms, or every 30000 ms while the socket says sandboxes are live; a
 * tick while the page is hidden does nothing. "ready", "sandbox.changed" and the page becoming
 * visible refresh at once.
 */
export function useSandboxRefresh(
  sandboxId: string,
  refresh: (messagesToo: boolean) => void,
  socket: RealtimeSocket = realtimeSocket(),
) {
  const [live, setLive] = useState(() => socket.isSandboxesLive());
  const run = useEffectEvent(refresh);
  useEffect(
    () =>
      socket.subscribe(
        (m) => {
          if (m.type === "ready") run(true);
          else if (m.type === "sandbox.changed") {
            const id = m.sandboxId;
            run(id === undefined || id === null || id === sandboxId);
          }
        },
        () => setLive(socket.isSandboxesLive()),
      ),
    [socket, sandboxId],
  );
  useEffect(() => {
    const t = setInterval(
      () => {
        if (document.visibilityState !== "hidden") run(true);
      },
      live ? REFRESH_LIVE_MS : REFRESH_MS,
    );
    return () => clearInterval(t);
  }, [live]);
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === "visible") run(true);
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, []);
}

export interface SandboxScreenProps {
  sandboxId: string;
  desk: Desk;
}

export function SandboxScreen({ sandboxId, desk }: SandboxScreenProps) {
  const accountId = useAppStore((s) => s.accountId);
  const queryClient = useQueryClient();
  const user = useWorkspaceUser();
  const blocked = permissionGate(user?.role, "manage:sandboxes", t("action"));
  const list = useQuery(sandboxesQuery(accountId, true));
  const sandbox = list.data?.find((s) => s.id === sandboxId) ?? null;
  const [search, setSearch] = useState("");
  const settledSearch = useSettledSearch(search);
  const [tab, setTab] = useState<Tab>("integration");
  const [view, setView] = useState<BodyView>("html");
  const [selected, setSelected] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"new" | "rename" | null>(null);
  const [freshToken, setFreshToken] = useState<string | null>(null);

  const messages = useQuery({
    queryKey: messagesKey(sandboxId, settledSearch),
    queryFn: () => sandboxApi.messages(sandboxId, settledSearch),
    enabled: sandbox !== null,
  });
  const credentials = useQuery({
    queryKey: ["sandboxCredentials", sandboxId],
    queryFn: () => sandboxApi.credentials(sandboxId),
    enabled: sandbox !== null,
  });

  const reloadList = useCallback(
    () => queryClient.invalidateQueries({ queryKey: sandboxesKey(accountId) }),
    [queryClient, accountId],
  );
  const reloadMessages = useCallback(
    () => queryClient.invalidateQueries({ queryKey: ["sandboxMessages", sandboxId] }),
    [queryClient, sandboxId],
  );
  const reloadBoth = () => Promise.all([reloadList(), reloadMessages()]);
  useSandboxRefresh(sandboxId, (messagesToo) => {
    void reloadList();
    if (messagesToo) void reloadMessages();
  });

  const open = (id: string) => {
    setSelected(id);
    setTab("message");
    setView("html");
  };
  const afterCreate = (created: Sandbox) => {
    void reloadList();
    setDialog(null);
    useAppStore.getState().set({
      tab: "mail",
      sandboxId: created.id,
      selectedId: null,
      draftId: null,
      flash: null,
      checked: [],
      mode: "read",
    });
  };

  if (list.isError || list.isPending)
    return <section className="kw-reader-pane" aria-label={mailT("sandboxes.pane")} />;
  if (list.data.length === 0) {
    return (
      <section className="kw-sandbox kw-sandbox-first" aria-label={mailT("sandboxes.pane")}>
        <EmptyState icon="inbox" title={t("first.title")} text={t("first.text1")}>
          <p className="kw-sandbox-note">{t("first.text2")}</p>
          <Button variant="primary" icon="plus" disabledReason={blocked} onClick={() => setDialog("new")}>
            {t("new")}
          </Button>
        </EmptyState>
        <SandboxDialog open={dialog === "new"} sandbox={null} onClose={() => setDialog(null)} onSaved={afterCreate} />
      </section>
    );
  }
  if (!sandbox) return <section className="kw-reader-pane" aria-label={mailT("sandboxes.pane")} />;

  const rows = messages.data ?? [];
  const emptyText =
    sandbox.inboundLive && sandbox.inboxAddress
      ? t("list.emptyLive", { address: sandbox.inboxAddress })
      : t("list.empty");

  const markAllRead = async () => {
    await sandboxApi.readAll(sandboxId);
    await reloadBoth();
  };
  const emptyAll = async () => {
    if (
      !(await askDialog(t("empty.confirm", { total: sandbox.total, name: sandbox.name }), t("empty")).catch(
        () => false,
      ))
    )
      return;
    await sandboxApi.empty(sandboxId);
    setSelected(null);
    await reloadBoth();
  };
  const quiet = (p: Promise<unknown>) => void p.catch(() => {});

  return (
    <section className="kw-sandbox kw-ws" aria-label={mailT("sandboxes.pane")}>
      <div className="kw-sandbox-list">
        <div className="kw-sandbox-list-head">
          <SearchInput value={search} onChange={setSearch} placeholder={t("search")} aria-label={t("searchLabel")} />
          <div className="kw-sandbox-list-actions">
            <Button icon="repeat" onClick={() => void reloadMessages()}>
              {t("refresh")}
            </Button>
            <Button disabledReason={blocked} onClick={() => quiet(markAllRead())}>
              {t("markAllRead")}
            </Button>
            <Button danger disabledReason={blocked} onClick={() => quiet(emptyAll())}>
              {t("empty")}
            </Button>
          </div>
        </div>
        {messages.isError ? (
          <p className="kw-sandbox-error" role="alert">
            {String((messages.error as Error).message)}
          </p>
        ) : rows.length === 0 && messages.isSuccess ? (
          <p className="kw-sandbox-empty">{emptyText}</p>
        ) : (
          <ul className="kw-sandbox-rows" aria-label={t("searchLabel")}>
            {rows.map((r) => (
              <TrappedRowItem key={r.id} row={r} active={r.id === selected} onOpen={() => open(r.id)} />
            ))}
          </ul>
        )}
      </div>
      <div className="kw-sandbox-detail">
        <header className="kw-sandbox-head">
          <span className="kw-rail-swatch" style={{ background: sandbox.color }} aria-hidden="true" />
          <div className="kw-sandbox-title">
            <h2>{sandbox.name}</h2>
            <p>{t("total", { total: sandbox.total })}</p>
          </div>
          <Button disabledReason={blocked} onClick={() => setDialog("rename")}>
            {t("rename")}
          </Button>
          <Button variant="primary" icon="plus" disabledReason={blocked} onClick={() => setDialog("new")}>
            {t("new")}
          </Button>
        </header>
        <Segmented<Tab>
          label={mailT("sandboxes.pane")}
          value={tab}
          onChange={setTab}
          options={[
            { value: "integration", label: t("tab.integration") },
            { value: "message", label: t("tab.message") },
            { value: "forwarding", label: t("tab.forwarding") },
            { value: "access", label: t("tab.access") },
          ]}
        />
        <div className="kw-sandbox-tab">
          {tab === "integration" && (
            <Integration
              sandbox={sandbox}
              credentials={credentials.isError ? null : (credentials.data ?? null)}
              credentialsFailed={credentials.isError}
              freshToken={freshToken}
              blocked={blocked}
              onReset={async () => {
                if (!(await askDialog(t("reset.confirm"), t("reset")).catch(() => false))) return;
                const r = await sandboxApi.resetCredentials(sandboxId);
                setFreshToken(r.apiToken);
                await queryClient.invalidateQueries({ queryKey: ["sandboxCredentials", sandboxId] });
              }}
            />
          )}
          {tab === "message" &&
            (selected === null ? (
              <p className="kw-sandbox-pick">{t("pick")}</p>
            ) : (
              <TrappedMessage
                key={selected}
                sandboxId={sandboxId}
                messageId={selected}
                view={view}
                onView={setView}
                desk={desk}
                blocked={blocked}
                onOpened={() => void reloadBoth()}
                onDeleted={() => {
                  setSelected(null);
                  void reloadBoth();
                }}
              />
            ))}
          {tab === "forwarding" && <NotYet text={t("forwarding.text")} />}
          {tab === "access" && <NotYet text={t("access.text")} />}
        </div>
      </div>
      <SandboxDialog open={dialog === "new"} sandbox={null} onClose={() => setDialog(null)} onSaved={afterCreate} />
      <SandboxDialog
        open={dialog === "rename"}
        sandbox={sandbox}
        onClose={() => setDialog(null)}
        onSaved={() => {
          setDialog(null);
          void reloadList();
        }}
      />
    </section>
  );
}

function NotYet({ text }: { text: string }) {
  return (
    <div className="kw-sandbox-notyet">
      <strong>{t("notYet")}</strong>
      <p>{text}</p>
    </div>
  );
}

function TrappedRowItem({ row, active, onOpen }: { row: TrappedRow; active: boolean; onOpen: () => void }) {
  const to = row.toAddresses[0];
  return (
    <li>
      <button
        type="button"
        className={`kw-sandbox-row${active ? " kw-active" : ""}${row.read ? "" : " kw-unread"}`}
        aria-current={active ? "true" : undefined}
        onClick={onOpen}
      >
        <span className="kw-sandbox-dot" aria-hidden="true" />
        <span className="kw-sandbox-subject">{row.subject || t("noSubject")}</span>
        <span className="kw-sandbox-age">{trapAge(row.trappedAt)}</span>
        <span className="kw-sandbox-to kw-mono">{to ? t("to", { address: to }) : t("toNone")}</span>
      </button>
    </li>
  );
}

function TrappedMessage({
  sandboxId,
  messageId,
  view,
  onView,
  desk,
  blocked,
  onOpened,
  onDeleted,
}: {
  sandboxId: string;
  messageId: string;
  view: BodyView;
  onView: (v: BodyView) => void;
  desk: Desk;
  blocked: string | null;
  onOpened: () => void;
  onDeleted: () => void;
}) {
  const detail = useQuery({
    queryKey: ["sandboxMessage", sandboxId, messageId],
    queryFn: () => sandboxApi.message(sandboxId, messageId),
    staleTime: Infinity,
  });
  const opened = useEffectEvent(onOpened);
  useEffect(() => {
    if (detail.isSuccess) opened();
  }, [detail.isSuccess]);
  if (detail.isError)
    return (
      <p className="kw-sandbox-error" role="alert">
        {String((detail.error as Error).message)}
      </p>
    );
  if (!detail.data) return null;
  const d = detail.data;
  const from = d.fromName && d.fromAddress ? `${d.fromName} <${d.fromAddress}>` : d.fromAddress || t("none");
  const remove = async () => {
    await sandboxApi.remove(sandboxId, messageId);
    onDeleted();
  };
  return (
    <article className="kw-sandbox-message">
      <div className="kw-sandbox-message-head">
        <h3>{d.subject || t("noSubject")}</h3>
        <Button danger icon="trash2" disabledReason={blocked} onClick={() => void remove().catch(() => {})}>
          {t("delete")}
        </Button>
      </div>
      <dl className="kw-sandbox-facts">
        <dt>{t("from")}</dt>
        <dd>{from}</dd>
        <dt>{t("toLabel")}</dt>
        <dd>{d.toAddresses.length ? d.toAddresses.join(", ") : t("none")}</dd>
        {d.ccAddresses.length > 0 && (
          <>
            <dt>{t("cc")}</dt>
            <dd>{d.ccAddresses.join(", ")}</dd>
          </>
        )}
        <dt>{t("trapped")}</dt>
        <dd>{trappedWhen(d.trappedAt)}</dd>
      </dl>
      <Segmented<BodyView>
        label={t("views")}
        value={view}
        onChange={onView}
        options={[
          { value: "html", label: t("view.html") },
          { value: "text", label: t("view.text") },
          { value: "raw", label: t("view.raw") },
          { value: "tech", label: t("view.tech") },
        ]}
      />
      <div className="kw-sandbox-body">
        {view === "html" && <HtmlView detail={d} desk={desk} />}
        {view === "text" && <pre className="kw-sandbox-text">{d.bodyText ?? t("noText")}</pre>}
        {view === "raw" && <RawView sandboxId={sandboxId} messageId={messageId} />}
        {view === "tech" && <TechView detail={d} />}
      </div>
    </article>
  );
}

function HtmlView({ detail, desk }: { detail: TrappedDetail; desk: Desk }) {
  const html = useMemo(() => (detail.bodyHtml ? cleanUntrustedHtml(detail.bodyHtml) : null), [detail.bodyHtml]);
  if (html === null) return <p className="kw-sandbox-pick">{t("noHtml")}</p>;
  return <MessageFrame html={html} desk={desk} allowRemote fillWindow />;
}

/** The raw source, fetched once per message straight from the route (the hook takes it). */
async function fetchRaw(sandboxId: string, messageId: string): Promise<string> {
  const token = workspaceToken();
  const answer = await fetch(
    workspaceApiUrl(`/sandboxes/${encodeURIComponent(sandboxId)}/messages/${encodeURIComponent(messageId)}/raw`),
    {
      headers: token ? { Authorization: `Bearer ${token}` } : {},
    },
  );
  if (!answer.ok) throw new Error(t("rawStatus", { status: answer.status }));
  return answer.text();
}

function RawView({ sandboxId, messageId }: { sandboxId: string; messageId: string }) {
  const raw = useQuery({
    queryKey: ["sandboxRaw", sandboxId, messageId],
    queryFn: () => fetchRaw(sandboxId, messageId),
    staleTime: Infinity,
  });
  if (raw.isError)
    return <p className="kw-sandbox-error">{t("rawFailed", { message: (raw.error as Error).message })}</p>;
  return <pre className="kw-sandbox-text kw-mono">{raw.data ?? t("rawLoading")}</pre>;
}

function TechView({ detail: d }: { detail: TrappedDetail }) {
  return (
    <div className="kw-sandbox-tech">
      <h4>{t("envelope")}</h4>
      <dl className="kw-sandbox-facts">
        <dt>{t("mailFrom")}</dt>
        <dd className="kw-mono">{d.envelopeFrom || t("none")}</dd>
        <dt>{t("rcptTo")}</dt>
        <dd className="kw-mono">{d.envelopeTo.length ? d.envelopeTo.join(", ") : t("none")}</dd>
        <dt>{t("transport")}</dt>
        <dd>{d.transport ?? t("none")}</dd>
        <dt>{t("client")}</dt>
        <dd className="kw-mono">{d.clientIp || t("notRecorded")}</dd>
        <dt>{t("size")}</dt>
        <dd>{t("bytes", { n: d.sizeBytes })}</dd>
      </dl>
      <h4>{t("headers")}</h4>
      {d.headers.length === 0 ? (
        <p>{t("noHeaders")}</p>
      ) : (
        <dl className="kw-sandbox-facts kw-mono">
          {d.headers.map((h, i) => (
            <div key={i} className="kw-sandbox-header">
              <dt>{h.name}</dt>
              <dd>{h.value}</dd>
            </div>
          ))}
        </dl>
      )}
    </div>
  );
}

/** Copies text to the clipboard; the check mark shows for 1400 ms. */
function CopyButton({ text, label }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = () => {
    void navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };
  return (
    <Button
      icon={copied ? "check" : "copy"}
      onClick={copy}
      aria-label={`${t(copied ? "copied" : "copy")}${label ? ` ${label}` : ""}`}
    >
      {t(copied ? "copied" : "copy")}
    </Button>
  );
}

function Row({
  label,
  value,
  copy = false,
  mono = false,
}: {
  label: string;
  value: string;
  copy?: boolean;
  mono?: boolean;
}) {
  return (
    <div className="kw-sandbox-cred">
      <dt>{label}</dt>
      <dd className={mono ? "kw-mono" : undefined}>{value}</dd>
      <dd className="kw-sandbox-cred-actions">{copy && <CopyButton text={value} label={label} />}</dd>
    </div>
  );
}

/** "••••" and the last four characters until Show. */
function SecretRow({
  label,
  value,
  shown,
  onToggle,
}: {
  label: string;
  value: string;
  shown: boolean;
  onToggle: () => void;
}) {
  return (
    <div className="kw-sandbox-cred">
      <dt>{label}</dt>
      <dd className="kw-mono">{shown ? value : `••••${value.slice(-4)}`}</dd>
      <dd className="kw-sandbox-cred-actions">
        <Button onClick={onToggle} aria-label={`${t(shown ? "hide" : "show")} ${label}`}>
          {t(shown ? "hide" : "show")}
        </Button>
        {shown && <CopyButton text={value} label={label} />}
      </dd>
    </div>
  );
}

const TLS_TEXT = {
  required: "tls.required",
  optional: "tls.optional",
  none: "tls.none",
} as const;

function Integration({
  sandbox,
  credentials: c,
  credentialsFailed,
  freshToken,
  blocked,
  onReset,
}: {
  sandbox: Sandbox;
  credentials: SandboxCredentials | null;
  credentialsFailed: boolean;
  freshToken: string | null;
  blocked: string | null;
  onReset: () => Promise<void>;
}) {
  const [transport, setTransport] = useState<Transport>("smtp");
  const [language, setLanguage] = useState<SampleLanguage>("cURL");
  const [passwordShown, setPasswordShown] = useState(false);
  const [tokenShown, setTokenShown] = useState(false);
  const sample = sandboxCodeSample({
    language,
    transport: transport === "api" ? "api" : "smtp",
    credentials: c,
    sandbox,
    token: freshToken && tokenShown ? freshToken : null,
    passwordShown,
  });
  const credentialRows = (
    <section className="kw-sandbox-section">
      <div className="kw-sandbox-section-head">
        <h4>{t("credentials")}</h4>
        <Button disabledReason={blocked} onClick={() => void onReset().catch(() => {})}>
          {t("reset")}
        </Button>
      </div>
      {credentialsFailed || !c ? (
        credentialsFailed && <p className="kw-sandbox-note">{t("noCredentials")}</p>
      ) : transport === "smtp" ? (
        <dl className="kw-sandbox-creds">
          <Row label={t("host")} value={c.host} copy mono />
          <Row label={t("port")} value={String(c.port)} copy mono />
          <Row label={t("username")} value={c.username} copy mono />
          <SecretRow
            label={t("password")}
            value={c.password}
            shown={passwordShown}
            onToggle={() => setPasswordShown(!passwordShown)}
          />
          <Row label={t("encryption")} value={t(TLS_TEXT[c.tls] ?? "tls.none")} />
          <Row label={t("auth")} value={t(c.tls === "required" ? "auth.tls" : "auth.plain")} />
          <Row label={t("accepts")} value={t("accepts.smtp", { count: c.maxRecipients })} />
          <Row label={t("maxSize")} value={t("maxSize.value", { mb: Math.round(c.maxMessageBytes / 1024 / 1024) })} />
          <Row label={t("retention")} value={t("retention.value", { days: c.retentionDays })} />
        </dl>
      ) : (
        <>
          <dl className="kw-sandbox-creds">
            <Row label={t("endpoint")} value={c.apiEndpoint} copy mono />
            <Row label={t("inboxId")} value={c.inboxId} copy mono />
            {freshToken ? (
              <SecretRow
                label={t("token")}
                value={freshToken}
                shown={tokenShown}
                onToggle={() => setTokenShown(!tokenShown)}
              />
            ) : (
              <Row label={t("token")} value={`••••${c.apiTokenHint ?? ""}`} mono />
            )}
            <Row label={t("authHeader")} value="Authorization: Bearer <token>" mono />
            <Row label={t("body")} value={t("body.value")} />
          </dl>
          {!freshToken && <p className="kw-sandbox-note">{t("tokenHidden")}</p>}
        </>
      )}
    </section>
  );
  return (
    <div className="kw-sandbox-integration">
      <div className="kw-sandbox-banner">
        <div>
          <strong>{t("live.title")}</strong>
          <p>{t("live.text")}</p>
        </div>
        <RouterLink href="/domains" className="kw-btn kw-btn-secondary">
          {t("live.action")}
        </RouterLink>
      </div>
      <Segmented<Transport>
        label={t("transports")}
        value={transport}
        onChange={setTransport}
        options={[
          { value: "smtp", label: t("transport.smtp") },
          { value: "email", label: t("transport.email") },
          { value: "api", label: t("transport.api") },
          { value: "pop3", label: t("transport.pop3") },
        ]}
      />
      {transport === "pop3" && <NotYet text={t("pop3.text")} />}
      {transport === "email" && <EmailTransport sandbox={sandbox} credentials={c} />}
      {(transport === "smtp" || transport === "api") && (
        <>
          {credentialRows}
          <section className="kw-sandbox-section">
            <div className="kw-sandbox-section-head">
              <h4>{t("samples")}</h4>
              <SelectField
                label={t("language")}
                value={language}
                onChange={(e) => setLanguage(e.target.value as SampleLanguage)}
              >
                {SAMPLE_LANGUAGES.map((l) => (
                  <option key={l} value={l}>
                    {l}
                  </option>
                ))}
              </SelectField>
              <CopyButton text={sample} label={t("samples")} />
            </div>
            <pre className="kw-sandbox-sample kw-mono" data-testid="sandbox-sample">
              {sample}
            </pre>
          </section>
        </>
      )}
    </div>
  );
}

function EmailTransport({ sandbox, credentials: c }: { sandbox: Sandbox; credentials: SandboxCredentials | null }) {
  const address = sandbox.inboxAddress || c?.inboxAddress || "";
  const at = address.lastIndexOf("@");
  const local = at > 0 ? address.slice(0, at) : address;
  const domain = c?.inboundDomain || (at > 0 ? address.slice(at + 1) : "");
  const live = sandbox.inboundLive || c?.inboundLive === true;
  const days = sandbox.retentionDays ?? c?.retentionDays ?? null;
  return (
    <section className="kw-sandbox-section">
      <h4>{t("email.title")}</h4>
      {!live && (
        <div className="kw-sandbox-notyet">
          <strong>{t("notLive.title")}</strong>
          <p>{t("notLive.text")}</p>
          <p className="kw-sandbox-note">{t("notLive.operator", { domain })}</p>
        </div>
      )}
      <dl className="kw-sandbox-creds">
        <Row label={t("address")} value={address} copy mono />
        <Row label={t("accepts")} value={t("accepts.email")} />
        <Row label={t("tags")} value={`${local}+signup@${domain}`} mono />
        <Row label={t("retention")} value={days === null ? t("retention.unknown") : t("retention.value", { days })} />
      </dl>
      {sandbox.inboxAddressSuffixed && <p className="kw-sandbox-note">{t("suffixed")}</p>}
      <p className="kw-sandbox-note">{t("email.plus")}</p>
      <p className="kw-sandbox-note">
        {t(live ? "email.send" : "email.sendLater")}
        {t("email.how")}
      </p>
      <p className="kw-sandbox-note">{t("email.nowhere", { domain })}</p>
    </section>
  );
}
