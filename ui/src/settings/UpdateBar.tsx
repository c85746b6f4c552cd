// The strip at the bottom of the window while a downloaded update waits for a restart.
import { useState } from "react";
import { errorText } from "../engine/errors";
import { Button, Icon, Tooltip } from "../kit";
import { pageRun, usePageRun } from "./state";
import { t } from "./texts";
import { readyBodyKey, readyVersion, restartForUpdate, useUpdateStatus } from "./update";
import "./updateBar.css";

export function UpdateBar() {
  const update = useUpdateStatus();
  const later = usePageRun((s) => s.laterVersions);
  const [failure, setFailure] = useState<string | null>(null);
  const [restarting, setRestarting] = useState(false);
  const version = readyVersion(update.data, later);
  if (version === null || !update.data) return null;

  const restart = async () => {
    setRestarting(true);
    setFailure(null);
    try {
      await restartForUpdate();
    } catch (e) {
      // The shell refuses with a plain text; anything else is shown by its message.
      setFailure(errorText(e));
    }
    setRestarting(false);
  };

  const laterLabel = t("update.laterLabel");
  return (
    <div role="status" className="kw-update-bar">
      <Icon name="download" size={16} />
      <div className="kw-update-bar-text">
        <div>
          <strong>{t("update.readyTitle", { version })}</strong>
          {" · "}
          {t(readyBodyKey(update.data.support.install))}
        </div>
        {failure !== null && (
          <div role="alert" className="kw-update-bar-error kw-selectable">
            {failure}
          </div>
        )}
      </div>
      <Tooltip text={laterLabel}>
        <Button aria-label={laterLabel} onClick={() => pageRun.later(version)}>
          {t("update.later")}
        </Button>
      </Tooltip>
      <Button variant="primary" disabled={restarting} onClick={() => void restart()}>
        {t("update.restart")}
      </Button>
    </div>
  );
}
