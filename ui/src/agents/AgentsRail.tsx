// The agents tab's rail: Pollenroom's three pages (usable only while it is open), its status line
// and a word on what it is.
import type { AccountView } from "../engine/contract";
import { invokeCommand } from "../engine/client";
import type { Desk } from "../engine/desk";
import { COMMAND } from "../engine/names";
import { Icon, type IconName } from "../kit";
import { useLauncher, useLauncherStatus, type LauncherStatus } from "./launcher";
import "./agents.css";
import { t, type AgentsTextKey } from "./texts";

export const POLLENROOM_PAGES: readonly { page: string; label: AgentsTextKey; icon: IconName }[] = [
  { page: "#/", label: "pollenroom.pageAgents", icon: "zap" },
  { page: "#/new", label: "pollenroom.pageNew", icon: "plus" },
  { page: "#/approvals", label: "pollenroom.pageApprovals", icon: "check" },
];

export const DOT_OPEN = "#16a34a";
export const DOT_ERROR = "#dc2626";

/** The status line's dot colour and text. */
export function statusLine(status: LauncherStatus): { dot: string; text: string } {
  switch (status.state) {
    case "open":
      return { dot: DOT_OPEN, text: t("pollenroom.running") };
    case "starting":
      return { dot: "var(--c-fg-3)", text: t("pollenroom.startingLong") };
    case "error":
      return { dot: DOT_ERROR, text: status.title };
    default:
      return { dot: "var(--c-fg-3)", text: t("pollenroom.notStarted") };
  }
}

// The rail's props are those of every tab's rail; this one needs neither.
export function AgentsRail(_props: { desk: Desk; accounts: AccountView[] }) {
  const status = useLauncherStatus(useLauncher());
  const open = status.state === "open";
  const line = statusLine(status);
  return (
    <div className="kw-agents-rail">
      <div className="kw-rail-block">
        {POLLENROOM_PAGES.map(({ page, label, icon }) => (
          <button
            key={page}
            type="button"
            className="kw-rail-item kw-agents-page"
            disabled={!open}
            onClick={() => void invokeCommand(COMMAND.pollenroomGo, { page }).catch(() => {})}
          >
            <Icon name={icon} size={15} />
            <span className="kw-rail-label">{t(label)}</span>
          </button>
        ))}
      </div>
      <h2 className="kw-section-heading kw-agents-heading">{t("pollenroom.open")}</h2>
      <div className="kw-agents-status" role="status">
        <span className="kw-agents-dot" style={{ background: line.dot }} aria-hidden="true" />
        <span>{line.text}</span>
      </div>
      <p className="kw-agents-about">{t("pollenroom.about")}</p>
    </div>
  );
}
