// About: the version, the update channel and what the updater is doing.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { errorText } from "../engine/errors";
import { Button } from "../kit";
import { Segmented } from "../kit/controls";
import { Outcome } from "./Outcome";
import { t } from "./texts";
import { checkForUpdate, managedText, restartForUpdate, updateStateText, useUpdateStatus } from "./update";

export type Channel = "stable" | "beta";

export function UpdatePanel({ channel, onChannel }: { channel: Channel; onChannel: (channel: Channel) => void }) {
  const queryClient = useQueryClient();
  const update = useUpdateStatus();
  const [failure, setFailure] = useState<string | null>(null);
  const status = update.data;
  if (!status) return null;
  const inApp = status.support?.mode === "inApp";
  const state = status.state;
  const version = t("update.version", { version: status.currentVersion });

  if (!inApp) {
    return (
      <div className="kw-settings-block">
        <div className="kw-settings-line">{version}</div>
        <div className="kw-settings-hint">{managedText(status.support?.install ?? "")}</div>
      </div>
    );
  }

  const check = async () => {
    setFailure(null);
    try {
      await checkForUpdate(queryClient);
    } catch {
      // The shell reports check failures through the state itself.
    }
  };
  const restart = async () => {
    setFailure(null);
    try {
      await restartForUpdate();
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  const alert = state.state === "refused" || state.state === "failed";
  const busy = state.state === "checking" || state.state === "downloading";
  return (
    <div className="kw-settings-block">
      <div className="kw-settings-line">
        {version}
        {" · "}
        {t(channel === "beta" ? "update.beta" : "update.stable")}
      </div>
      <Segmented
        label={t("update.channel")}
        large
        options={[
          { value: "stable", label: t("update.stable") },
          { value: "beta", label: t("update.beta") },
        ]}
        value={channel}
        onChange={onChannel}
      />
      <div className="kw-settings-hint">{t("update.channelHint")}</div>
      <div className="kw-update-status">
        <div className="kw-update-status-text">
          <div role="status" className={`kw-settings-line${alert ? " kw-settings-error" : ""}`}>
            {updateStateText(state)}
          </div>
          <Outcome failed text={failure} />
        </div>
        {state.state === "ready" ? (
          <Button variant="primary" className="kw-tall" onClick={() => void restart()}>
            {t("update.restart")}
          </Button>
        ) : (
          <Button className="kw-tall" disabled={busy} onClick={() => void check()}>
            {t("update.checkNow")}
          </Button>
        )}
      </div>
    </div>
  );
}
