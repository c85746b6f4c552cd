// About: the version, crash-report sharing and saving the logs for support.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { shellBridge } from "../engine/bridge";
import { mailClient, revealItemInDir, saveFileDialog } from "../engine/client";
import { errorText } from "../engine/errors";
import { engineQueries } from "../engine/queries";
import { Button } from "../kit";
import { Switch } from "../kit/controls";
import { Outcome } from "./Outcome";
import { t } from "./texts";
import type { useSettings } from "./writes";

/** The version shown until the engine says its own. */
const VERSION_UNTIL_KNOWN = "0.1.0";

const two = (n: number) => String(n).padStart(2, "0");

/** "kestrelwing-mail-logs-" and the local date as year-month-day. */
export function logsFileName(now: Date): string {
  return `kestrelwing-mail-logs-${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}.txt`;
}

/** The last component of a path, with either separator. */
export function fileNameOf(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

type Message = { kind: "saved"; name: string; path: string } | { kind: "error"; text: string };

export function DiagnosticsPanel({ settings }: { settings: ReturnType<typeof useSettings> }) {
  const diagnostics = useQuery(engineQueries.diagnostics());
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const inWebview = shellBridge() !== undefined;
  const sharing = settings.value("share_diagnostics", "off") === "on";

  const share = async (on: boolean) => {
    const result = await settings.write("share_diagnostics", on ? "on" : "off");
    if (!result.ok) setMessage({ kind: "error", text: errorText(result.error) });
  };

  const save = async () => {
    setMessage(null);
    setSaving(true);
    try {
      let path: string | null = null;
      if (inWebview) {
        path = await saveFileDialog(logsFileName(new Date()));
        if (path === null) return;
      }
      const saved = await mailClient.saveLogs(path);
      setMessage({ kind: "saved", name: fileNameOf(saved.path), path: saved.path });
    } catch (e) {
      setMessage({ kind: "error", text: errorText(e) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="kw-settings-block">
      <div className="kw-settings-line">
        {t("settings.versionLine", { version: diagnostics.data?.appVersion ?? VERSION_UNTIL_KNOWN })}
      </div>
      <Switch
        label={t("settings.shareDiagnostics")}
        hint={t("settings.shareDiagnosticsHint")}
        checked={sharing}
        onChange={(on) => void share(on)}
      >
        {sharing && diagnostics.data?.reportingAvailable === false && (
          <div role="status" className="kw-switch-hint">
            {t("settings.shareDiagnosticsLocal")}
          </div>
        )}
      </Switch>
      <div className="kw-settings-row">
        <div className="kw-switch-text">
          <div className="kw-switch-label">{t("settings.saveLogs")}</div>
          <div className="kw-switch-hint">{t("settings.saveLogsHint")}</div>
          {message?.kind === "saved" && (
            <Outcome text={t("settings.logsSaved", { name: message.name })}>
              {inWebview && (
                <>
                  {" "}
                  <button
                    type="button"
                    className="kw-link-button"
                    onClick={() => void revealItemInDir(message.path).catch(() => {})}
                  >
                    {t("settings.showInFolder")}
                  </button>
                </>
              )}
            </Outcome>
          )}
          {message?.kind === "error" && <Outcome failed text={message.text} />}
        </div>
        <Button disabled={saving} onClick={() => void save()}>
          {t("settings.saveLogsButton")}
        </Button>
      </div>
    </div>
  );
}
