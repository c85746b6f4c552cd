// The agents tab's pane. Pollenroom's own window is laid over it by the shell, so what the pane
// draws is only seen behind that window: while starting, and the error block when it failed.
import { useEffect, useRef } from "react";
import { openUrl } from "../engine/client";
import { Button, Icon } from "../kit";
import { useLauncher, useLauncherStatus, type LauncherStatus } from "./launcher";
import { t } from "./texts";
import { watchPlacement, watchTheme } from "./watchers";
import "./agents.css";

function ErrorBlock({ status, onRetry }: { status: Extract<LauncherStatus, { state: "error" }>; onRetry: () => void }) {
  return (
    <div className="kw-agents-error" role="alert">
      <h2 className="kw-agents-error-title">{status.title}</h2>
      <p className="kw-agents-error-body">{status.body}</p>
      {status.log !== undefined && status.log !== "" && (
        <details className="kw-agents-log">
          <summary>{t("pollenroom.log")}</summary>
          <pre className="kw-mono">{status.log}</pre>
        </details>
      )}
      <div className="kw-agents-error-actions">
        <Button variant="primary" onClick={onRetry}>
          {t("pollenroom.tryAgain")}
        </Button>
        {status.link && (
          <Button onClick={() => void openUrl(status.link!.url).catch(() => {})}>{status.link.label}</Button>
        )}
      </div>
    </div>
  );
}

export function AgentsPane() {
  const launcher = useLauncher();
  const status = useLauncherStatus(launcher);
  const pane = useRef<HTMLElement>(null);

  useEffect(() => {
    launcher.start();
    const stopTheme = watchTheme();
    const stopPlacement = pane.current ? watchPlacement(pane.current, launcher) : () => {};
    return () => {
      stopTheme();
      stopPlacement();
    };
  }, [launcher]);

  return (
    <section ref={pane} className="kw-tab-pane kw-agents-pane" aria-label={t("tabs.agents")}>
      {status.state === "error" ? (
        <ErrorBlock status={status} onRetry={() => launcher.retry()} />
      ) : (
        <div className="kw-agents-waiting">
          <Icon name="zap" size={28} />
          <span>{t(status.state === "open" ? "pollenroom.open" : "pollenroom.startingLong")}</span>
        </div>
      )}
    </section>
  );
}
