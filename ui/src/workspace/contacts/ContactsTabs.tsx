// The contacts page's two tabs, People and Companies, each with its count (the workspace's
// contacts from GET /audiences, its companies from GET /companies; "…" while unknown). The counts
// share the rail's cached answers, so the tabs add no requests of their own.
import { useQuery } from "@tanstack/react-query";
import { useAppStore } from "../../app/store";
import { directoryQueries } from "../queries";
import { ContactsRouter } from "../router";
import "./contacts.css";
import { t } from "./texts";

export type ContactsTab = "people" | "companies";

const TABS: readonly { tab: ContactsTab; label: string; to: string }[] = [
  { tab: "people", label: t("tabs.people"), to: "/contacts" },
  { tab: "companies", label: t("tabs.companies"), to: "/contacts?tab=companies" },
];

const US = new Intl.NumberFormat("en-US");

/** A tab's count as it shows: the number in US English, or "…" while it is not known. */
export const tabCount = (n: number | undefined | null): string => (typeof n === "number" ? US.format(n) : "…");

export function ContactsTabs({ active }: { active: ContactsTab }) {
  const accountId = useAppStore((s) => s.accountId);
  const audiences = useQuery(directoryQueries.audiences(accountId));
  const companies = useQuery(directoryQueries.companies(accountId));
  const counts: Record<ContactsTab, number | undefined> = {
    people: audiences.data?.totalContacts,
    companies: companies.data?.total,
  };
  return (
    <div className="kw-ct-tabs" role="tablist" aria-label={t("backup.contacts")}>
      {TABS.map((t) => (
        <button
          key={t.tab}
          type="button"
          role="tab"
          aria-selected={t.tab === active}
          className={`kw-ct-tab${t.tab === active ? " kw-active" : ""}`}
          onClick={() => {
            if (t.tab !== active) ContactsRouter.replace(t.to);
          }}
        >
          <span>{t.label}</span>
          <span className="kw-ct-tab-count">{tabCount(counts[t.tab])}</span>
        </button>
      ))}
    </div>
  );
}
