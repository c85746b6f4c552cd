// Whether the desktop shows this app's notifications, and a test notification.
import { useEffect, useState } from "react";
import { invokeCommand } from "../engine/client";
import type { NotificationStatus } from "../engine/contract";
import { COMMAND } from "../engine/names";
import { Button } from "../kit";
import { t } from "./texts";

/** The status line for a status, or null for none; `error` lines show in the error colour. */
export function notificationLine(status: NotificationStatus | null): { text: string; error: boolean } | null {
  if (!status) return null;
  if (status.error) return { text: t("settings.notifyStatus.refused", { error: status.error }), error: true };
  if (status.state === "denied") return { text: t("settings.notifyStatus.denied"), error: true };
  if (status.state === "notAsked") return { text: t("settings.notifyStatus.notAsked"), error: false };
  if (status.state !== "allowed") return null;
  if (!status.banners) return { text: t("settings.notifyStatus.noBanners"), error: true };
  if (!status.sound) return { text: t("settings.notifyStatus.noSound"), error: false };
  return { text: t("settings.notifyStatus.allowed"), error: false };
}

export function NotificationCheck() {
  const [status, setStatus] = useState<NotificationStatus | null>(null);
  const [testing, setTesting] = useState(false);

  useEffect(() => {
    let live = true;
    invokeCommand(COMMAND.notificationStatus).then(
      (s) => live && setStatus(s),
      () => {}, // the line stays as it is
    );
    return () => {
      live = false;
    };
  }, []);

  const test = async () => {
    setTesting(true);
    try {
      setStatus(await invokeCommand(COMMAND.notificationTest));
    } catch {
      // the previous line stays
    }
    setTesting(false);
  };

  const line = notificationLine(status);
  return (
    <div className="kw-settings-block">
      {line && (
        <div role="status" className={`kw-settings-line${line.error ? " kw-settings-error" : ""}`}>
          {line.text}
        </div>
      )}
      <div className="kw-settings-hint">{t("settings.notifyStatus.onlyUnfocused")}</div>
      <div>
        <Button disabled={testing} onClick={() => void test()}>
          {t("settings.notifyTest")}
        </Button>
      </div>
    </div>
  );
}
