// "Agent for this chat": this computer's AIs through the bridge, and the service's. Connecting,
// pairing and the bridge's set-up live here.
import { useEffect, useRef, useState } from "react";
import { webAppUrl } from "../../engine/client";
import type { Provider } from "./bridge";
import { bridgeSetupLines, SETUP_TEXT, type Selection, type Source } from "./probe";
import type { Assistants } from "./useAssistants";
import { t } from "./texts";

export const PROVIDER_BADGE = (id: string) =>
  id === "claude" ? { letter: "C", color: "#d97757" } : { letter: "O", color: "#0f9d8a" };

function Badge({ id }: { id: string }) {
  const b = PROVIDER_BADGE(id);
  return (
    <span className="kw-ai-badge" style={{ background: b.color }} aria-hidden="true">
      {b.letter}
    </span>
  );
}

/** The set-up lines, with the bridge file from the web app's origin, and a copy button. */
export function BridgeSetup({ fileUrl = webAppUrl }: { fileUrl?: (path: string) => Promise<string> }) {
  const [url, setUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let on = true;
    fileUrl(SETUP_TEXT.bridgeFile).then(
      (u) => on && setUrl(u),
      () => {},
    );
    return () => {
      on = false;
    };
  }, [fileUrl]);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), SETUP_TEXT.copiedMs);
    return () => clearTimeout(t);
  }, [copied]);
  const lines = url === null ? null : bridgeSetupLines(url);
  return (
    <div className="kw-ai-setup">
      <p>{SETUP_TEXT.intro}</p>
      {lines && (
        <>
          <pre className="kw-ai-setup-lines">{lines.join("\n")}</pre>
          <button
            type="button"
            className="kw-btn kw-btn-secondary"
            onClick={() =>
              void navigator.clipboard?.writeText(lines.join("\n")).then(
                () => setCopied(true),
                () => {},
              )
            }
          >
            {copied ? SETUP_TEXT.copied : t("picker.copy")}
          </button>
        </>
      )}
      <p className="kw-ai-hint">{SETUP_TEXT.needs}</p>
    </div>
  );
}

function bridgeStatus(a: Assistants): string {
  switch (a.probe.kind) {
    case "online":
      return t("picker.connected", { machine: a.probe.machine });
    case "probing":
      return "Looking…";
    case "pairing":
      return t("picker.waitingForYou");
    default:
      return t("picker.notConnected");
  }
}

function Models({
  providers,
  source,
  selection,
  onPick,
}: {
  providers: Provider[];
  source: Source;
  selection: Selection | null;
  onPick: (s: Selection) => void;
}) {
  return (
    <ul className="kw-ai-models">
      {providers.map((p) => (
        <li key={p.id}>
          <div className="kw-ai-provider">
            <Badge id={p.id} /> {p.label}
            {!p.installed && <span className="kw-ai-hint">{t("picker.notInstalled")}</span>}
          </div>
          {p.installed &&
            p.models.map((m) => {
              const chosen = selection?.source === source && selection.provider === p.id && selection.model === m.id;
              return (
                <button
                  key={m.id}
                  type="button"
                  role="menuitemradio"
                  aria-checked={chosen}
                  className="kw-ai-model"
                  onClick={() => onPick({ source, provider: p.id, model: m.id })}
                >
                  {m.label}
                  {m.note !== "" && <span className="kw-ai-hint"> {m.note}</span>}
                </button>
              );
            })}
        </li>
      ))}
    </ul>
  );
}

export interface AiPickerProps {
  assistants: Assistants;
  /** The Company AI panel's wording: the page's host named while pairing, Escape closes. */
  pageHost?: string;
  fileUrl?: (path: string) => Promise<string>;
}

export function AiPicker({ assistants: a, pageHost, fileUrl }: AiPickerProps) {
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState("");
  const [refused, setRefused] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && pageHost !== undefined) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, pageHost]);
  const s = a.selection;
  const models = s
    ? (s.source === "bridge" && a.probe.kind === "online" ? a.probe.providers : (a.server ?? [])).find(
        (p) => p.id === s.provider,
      )?.models
    : undefined;
  const modelLabel = s ? (models?.find((m) => m.id === s.model)?.label ?? s.model) : "";
  const looking = a.server === null || a.probe.kind === "probing" || a.probe.kind === "pairing";
  const serverInstalled = (a.server ?? []).filter((p) => p.installed);
  const pairingLine =
    pageHost === undefined ? t("picker.foundTheBridgeSwitch") : t("picker.foundTheBridgeSwitch2", { pageHost });
  const pick = (next: Selection) => {
    a.pick(next);
    setOpen(false);
  };
  return (
    <div className="kw-ai-picker" ref={box}>
      <button
        type="button"
        className="kw-ai-picker-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {s ? (
          <>
            <Badge id={s.provider} /> {a.providerLabel(s)} {modelLabel}{" "}
            <span className="kw-ai-tag">{s.source === "bridge" ? t("picker.yourComputer") : t("picker.server")}</span>
          </>
        ) : looking ? (
          t("picker.lookingForAssistants")
        ) : (
          t("picker.noAssistantYetConnect")
        )}
      </button>
      {!open && a.probe.kind === "pairing" && (
        <p className="kw-ai-hint" role="status">
          {pairingLine}
        </p>
      )}
      {open && (
        <div className="kw-ai-menu" role="menu" aria-label={t("picker.agentForThisChat")}>
          <div className="kw-ai-menu-title">{t("picker.agentForThisChat")}</div>
          <section>
            <div className="kw-ai-menu-head">
              {t("picker.yourComputer2")}
              <span className="kw-ai-hint">{bridgeStatus(a)}</span>
            </div>
            {a.probe.kind === "online" ? (
              <Models providers={a.probe.providers} source="bridge" selection={s} onPick={pick} />
            ) : a.probe.kind === "pairing" ? (
              <p>{pairingLine}</p>
            ) : (
              <>
                {a.probe.kind === "offline" && <p className="kw-ai-reason">{a.probe.reason}</p>}
                <button
                  type="button"
                  className="kw-btn kw-btn-primary"
                  disabled={a.probe.kind === "probing"}
                  onClick={a.connect}
                >
                  {a.probe.kind === "probing" ? t("picker.looking") : t("picker.connectThisComputer")}
                </button>
                <BridgeSetup fileUrl={fileUrl} />
                <details>
                  <summary>{t("picker.changeTheBridgeAddress")}</summary>
                  <form
                    onSubmit={(e) => {
                      e.preventDefault();
                      setRefused(a.changeAddress(typed));
                    }}
                  >
                    <input
                      aria-label={t("picker.bridgeAddress")}
                      value={typed}
                      placeholder={a.address}
                      onChange={(e) => setTyped(e.target.value)}
                    />
                    <button type="submit" className="kw-btn kw-btn-secondary">
                      {t("picker.connect")}
                    </button>
                  </form>
                  {refused && <p className="kw-ai-reason">{refused}</p>}
                </details>
              </>
            )}
          </section>
          <section>
            <div className="kw-ai-menu-head">
              {t("picker.apiServer")}{" "}
              <span className="kw-ai-hint">
                {a.server === null
                  ? t("picker.looking")
                  : serverInstalled.length > 0
                    ? t("picker.available")
                    : t("picker.nothingInstalled")}
              </span>
            </div>
            <Models providers={serverInstalled} source="server" selection={s} onPick={pick} />
          </section>
        </div>
      )}
    </div>
  );
}
