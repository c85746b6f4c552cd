// The research data sources: the workspace's own key per provider, connected, replaced or removed
// at once (apart from the settings' Save). A key goes out once and is never read back; the card
// shows the hint the service gives.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Badge, Button } from "../../kit";
import { MIN_KEY_LENGTH, changedAt, keyBadge } from "./agentRules";
import { AgentCard, messageOf } from "./parts";
import { agentApi, researchKeysKey, researchKeysQuery, type ResearchKey } from "./settings";
import { translate } from "../../texts/translate";
import { t } from "./texts";

/** What each provider adds, and where it issues keys. */
export const RESEARCH_INFO: Readonly<Record<string, { text: string; link: string }>> = {
  hunter: {
    text: t("keys.findsAndVerifiesThe"),
    link: "https://hunter.io/api-keys",
  },
  google_places: {
    text: t("keys.theBusinessAsGoogle"),
    link: "https://console.cloud.google.com/apis/credentials",
  },
  companies_house: {
    text: t("keys.ukCompaniesTheOfficial"),
    link: "https://developer.company-information.service.gov.uk/",
  },
};

export function ResearchKeysCard({ accountId, blocked }: { accountId: string | null; blocked: string | null }) {
  const queryClient = useQueryClient();
  const keys = useQuery(researchKeysQuery(accountId));
  const [connecting, setConnecting] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const take = (list: ResearchKey[]) => queryClient.setQueryData(researchKeysKey(accountId), list);
  const remove = async (provider: string) => {
    setFailure(null);
    try {
      take(await agentApi.removeKey(provider));
    } catch (e) {
      setFailure(messageOf(e, t("keys.couldNotRemoveThe")));
    }
  };
  return (
    <AgentCard title={t("keys.researchDataSources")} intro={t("keys.yourOwnKeysFor")}>
      {keys.isError && (
        <p role="alert" className="kw-agent-error">
          {messageOf(keys.error, t("keys.couldNotLoadThe"))}
        </p>
      )}
      <ul className="kw-agent-keys">
        {(keys.data ?? []).map((k) => {
          const info = RESEARCH_INFO[k.provider];
          const since = k.connected ? changedAt(k.updatedAt) : null;
          return (
            <li key={k.provider} className="kw-agent-key" aria-label={k.label}>
              <div className="kw-agent-key-head">
                <strong>{k.label}</strong>
                <Badge kind={k.connected ? "green" : k.serverFallback ? "blue" : "gray"}>{keyBadge(k)}</Badge>
                <span className="kw-agent-grow" />
                <Button disabledReason={blocked} onClick={() => (setConnecting(k.provider), setFailure(null))}>
                  {k.connected ? t("keys.replace") : t("keys.connect")}
                </Button>
                {k.connected && (
                  <Button danger disabledReason={blocked} onClick={() => void remove(k.provider)}>
                    {translate("action.remove")}
                  </Button>
                )}
              </div>
              <p className="kw-agent-muted">
                {info?.text}{" "}
                {info && (
                  <a href={info.link} target="_blank" rel="noreferrer">
                    {t("keys.getAKey")}
                  </a>
                )}
                {since && t("keys.connected", { since })}
              </p>
              {connecting === k.provider && !blocked && (
                <KeyForm
                  label={k.label}
                  onCancel={() => setConnecting(null)}
                  onSave={async (key) => {
                    setFailure(null);
                    try {
                      take(await agentApi.saveKey(k.provider, key));
                      setConnecting(null);
                    } catch (e) {
                      setFailure(messageOf(e, t("keys.couldNotSaveThe")));
                    }
                  }}
                />
              )}
            </li>
          );
        })}
      </ul>
      {failure && (
        <p role="alert" className="kw-agent-error">
          {failure}
        </p>
      )}
    </AgentCard>
  );
}

function KeyForm({
  label,
  onCancel,
  onSave,
}: {
  label: string;
  onCancel: () => void;
  onSave: (key: string) => Promise<void>;
}) {
  const [key, setKey] = useState("");
  const [testing, setTesting] = useState(false);
  const trimmed = key.trim();
  const ready = trimmed.length >= MIN_KEY_LENGTH && !testing;
  const submit = async () => {
    if (!ready) return;
    setTesting(true);
    try {
      await onSave(trimmed);
    } finally {
      setTesting(false);
    }
  };
  return (
    <form
      className="kw-agent-key-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input
        type="password"
        className="kw-input kw-mono"
        aria-label={t("keys.apiKey", { label })}
        placeholder={t("keys.pasteTheApiKey")}
        autoComplete="off"
        spellCheck={false}
        autoFocus
        value={key}
        onChange={(e) => setKey(e.target.value)}
      />
      <Button type="submit" variant="primary" disabled={!ready}>
        {testing ? t("keys.testing") : t("keys.testAndSave")}
      </Button>
      <Button onClick={onCancel}>{translate("action.cancel")}</Button>
    </form>
  );
}
