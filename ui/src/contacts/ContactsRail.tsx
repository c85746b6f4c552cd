// The contacts tab's rail: People, Companies, the enrichment agent and the backup, each going
// through the in-app router; the totals of the first two follow the workspace's changes.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect } from "react";
import { engineQueries } from "../engine/queries";
import { Icon, Tooltip, type IconName } from "../kit";
import { useAppStore } from "../app/store";
import { directoryKeys, directoryQueries } from "../workspace/directory";
import { WORKSPACE_CHANGED } from "../workspace/fetchBridge";
import { ContactsRouter, splitHref, useContactsRouterState } from "../workspace/router";
import "./contacts.css";
import { t, type ContactsTextKey } from "./texts";

export type ContactsSection = "people" | "companies" | "agent" | "backup";

/** Waits this long after the last workspace change before the totals are asked again. */
export const RAIL_CHANGE_SETTLE_MS = 300;

/** The section a router location belongs to. */
export function contactsSection(href: string): ContactsSection {
  const { pathname, query } = splitHref(href);
  if (pathname === "/contacts/enrichment-agent") return "agent";
  if (pathname === "/contacts/backup") return "backup";
  if (pathname.startsWith("/contacts/companies/") || query.get("tab") === "companies") return "companies";
  return "people";
}

const ROWS: readonly { section: ContactsSection; label: ContactsTextKey; icon: IconName; to: string }[] = [
  { section: "people", label: "contacts.people", icon: "users", to: "/contacts" },
  { section: "companies", label: "contacts.companies", icon: "globe", to: "/contacts?tab=companies" },
  { section: "agent", label: "contacts.enrichmentAgent", icon: "spark", to: "/contacts/enrichment-agent" },
  { section: "backup", label: "contacts.backup", icon: "download", to: "/contacts/backup" },
];

/** Each change event restarts one timer; when it runs out the totals are asked again. */
function useSettledChanges(onSettled: () => void) {
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onChange = () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        onSettled();
      }, RAIL_CHANGE_SETTLE_MS);
    };
    window.addEventListener(WORKSPACE_CHANGED, onChange);
    return () => {
      window.removeEventListener(WORKSPACE_CHANGED, onChange);
      if (timer !== null) clearTimeout(timer);
    };
  }, [onSettled]);
}

export function ContactsRail() {
  const accountId = useAppStore((s) => s.accountId);
  const queryClient = useQueryClient();
  const workspace = useQuery(engineQueries.contactsAccount(accountId));
  const signedIn = !!workspace.data;
  const audiences = useQuery(directoryQueries.audiences(accountId, signedIn));
  const companies = useQuery(directoryQueries.companies(accountId, signedIn));
  const section = useContactsRouterState((s) => contactsSection(s.href));
  const refreshTotals = useCallback(() => {
    void queryClient.invalidateQueries({ queryKey: directoryKeys.allAudiences() });
    void queryClient.invalidateQueries({ queryKey: directoryKeys.allCompanies() });
  }, [queryClient]);
  useSettledChanges(refreshTotals);
  const counts: Partial<Record<ContactsSection, number | undefined>> = {
    people: audiences.data?.totalContacts,
    companies: companies.data?.total,
  };
  return (
    <nav className="kw-contacts-rail" aria-label={t("contacts.rail")}>
      <div className="kw-rail-block">
        {ROWS.map((row) => {
          const current = signedIn && section === row.section;
          const n = counts[row.section];
          return (
            <button
              key={row.section}
              type="button"
              className={`kw-rail-item${current ? " kw-active" : ""}`}
              aria-current={current ? "page" : undefined}
              onClick={() => ContactsRouter.push(row.to)}
            >
              <Icon name={row.icon} size={16} />
              <span className="kw-rail-label">{t(row.label)}</span>
              {n !== undefined && n > 0 && <span className="kw-rail-count">{n}</span>}
            </button>
          );
        })}
      </div>
      {workspace.data && (
        <Tooltip text={workspace.data.email}>
          <p className="kw-contacts-from" tabIndex={0}>
            {t("contacts.from", { email: workspace.data.email })}
          </p>
        </Tooltip>
      )}
    </nav>
  );
}
