// The mail rail's Sandboxes section: the workspace's sandboxes with their unread counts, shown for
// a mailbox whose account has a workspace sign-in.
import { useQuery } from "@tanstack/react-query";
import { engineQueries } from "../../engine/queries";
import { SectionHeading, Tooltip } from "../../kit";
import { useAppStore } from "../../app/store";
import { useRailSections } from "../../app/stored";
import { t as mailT } from "../../mail/texts";
import { sandboxesQuery } from "./api";
import { t } from "./texts";

/** The pane a rail row opens when there is no sandbox yet: the first-sandbox panel. */
export const FIRST_SANDBOX_PANE = "kw:first-sandbox";

const showSandbox = (sandboxId: string) =>
  useAppStore
    .getState()
    .set({ tab: "mail", sandboxId, selectedId: null, draftId: null, flash: null, checked: [], mode: "read" });

export function SandboxRailSection() {
  const accountId = useAppStore((s) => s.accountId);
  const current = useAppStore((s) => s.sandboxId);
  const workspace = useQuery(engineQueries.contactsAccount(accountId));
  const list = useQuery(sandboxesQuery(accountId, !!workspace.data));
  const sections = useRailSections((s) => s.value);
  const setSections = useRailSections((s) => s.set);
  if (!workspace.data || list.isPending) return null;
  const open = sections.sandboxes;
  const sandboxes = list.data ?? [];
  const unread = sandboxes.reduce((n, s) => n + (s.unread > 0 ? s.unread : 0), 0);
  return (
    <div className="kw-rail-block" role="group" aria-label={mailT("sandboxes.title")}>
      <div className="kw-rail-section">
        <SectionHeading>{mailT("sandboxes.title")}</SectionHeading>
        {!open && unread > 0 && <span className="kw-rail-count">{unread}</span>}
        <button
          type="button"
          className="kw-rail-section-toggle"
          aria-expanded={open}
          aria-label={mailT(open ? "sandboxes.collapse" : "sandboxes.expand")}
          title={mailT(open ? "sandboxes.collapse" : "sandboxes.expand")}
          onClick={() => setSections({ ...sections, sandboxes: !open })}
        >
          <span className={`kw-disclosure${open ? " kw-open" : ""}`} aria-hidden="true" />
        </button>
      </div>
      {open &&
        (list.isError ? (
          <p className="kw-rail-note">{mailT("sandboxes.failed")}</p>
        ) : sandboxes.length === 0 ? (
          <>
            <p className="kw-rail-note">{mailT("sandboxes.none")}</p>
            <button
              type="button"
              className={`kw-rail-item${current === FIRST_SANDBOX_PANE ? " kw-active" : ""}`}
              onClick={() => showSandbox(FIRST_SANDBOX_PANE)}
            >
              <span className="kw-rail-label">{t("new")}</span>
            </button>
          </>
        ) : (
          sandboxes.map((s) => (
            <Tooltip key={s.id} text={s.inboxAddress ?? s.name}>
              <button
                type="button"
                className={`kw-rail-item${current === s.id ? " kw-active" : ""}`}
                aria-current={current === s.id ? "true" : undefined}
                onClick={() => showSandbox(s.id)}
              >
                <span className="kw-rail-swatch" style={{ background: s.color }} aria-hidden="true" />
                <span className="kw-rail-label">{s.name}</span>
                {s.unread > 0 && <span className="kw-rail-count">{s.unread}</span>}
              </button>
            </Tooltip>
          ))
        ))}
    </div>
  );
}
