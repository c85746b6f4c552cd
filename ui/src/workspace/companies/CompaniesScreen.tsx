// The Companies tab of the contacts pane: search, status and category filters, the table whose
// columns follow the pane's width, selection with "Write email…", and the add and import dialogs.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useWorkspaceUser } from "../user";
import { Badge, Button, EmptyState, FilterChip, PageHeader, SearchInput } from "../../kit";
import { openWriteToMany } from "../compose";
import { ContactsTabs } from "../contacts/ContactsTabs";
import { permissionGate } from "../permissions";
import { useKeptAnswer, workspaceQueries } from "../queries";
import { codecs, ContactsRouter, useUrlParam } from "../router";
import { AddCompanyDialog } from "./AddCompanyDialog";
import { messageOf } from "./api";
import { CompanyImportDialog } from "./CompanyImportDialog";
import {
  CATEGORIES,
  COMPANY_STATUSES,
  companyBadge,
  companyUrl,
  inCategory,
  isCategoryId,
  mainCategory,
  type CategoryId,
  type Company,
  type StatusFilter,
} from "./model";
import { CompanyLogo } from "./parts";
import { NETWORKS, SOCIAL_NETWORKS, type SocialNetwork } from "./social";
import { t } from "./texts";
import "./companies.css";
import { toggledInSet } from "../../app/stored";

export const SEARCH_WAIT_MS = 200;
export { LIST_POLL_MS } from "../queries";
/** The pane's width beside the window's: the rail and the tab bar. */
export const CONTENT_OFFSET = 302;

const statusCodec = codecs.oneOf(COMPANY_STATUSES);
const categoryCodec = { parse: (v: string) => (isCategoryId(v) ? v : null), format: (v: CategoryId | "") => v };

/** Which columns show at a content width. */
export function companyColumns(contentWidth: number): {
  social: boolean;
  category: boolean;
  place: boolean;
  tech: boolean;
} {
  return {
    social: contentWidth >= 640,
    category: contentWidth >= 640,
    place: contentWidth >= 780,
    tech: contentWidth >= 960,
  };
}

function useContentWidth(): number {
  const [w, setW] = useState(() => (typeof window === "undefined" ? 1280 : window.innerWidth) - CONTENT_OFFSET);
  useEffect(() => {
    const on = () => setW(window.innerWidth - CONTENT_OFFSET);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return w;
}

export function placeText(c: Pick<Company, "city" | "country">): string {
  if (c.city && c.country) return `${c.city}, ${c.country}`;
  return c.city || c.country || "—";
}

export function techText(c: Pick<Company, "tech">): string | null {
  const items = (c.tech ?? []).flatMap((g) => g.items ?? []);
  if (items.length === 0) return null;
  const shown = items.slice(0, 2).join(" · ");
  return items.length > 2 ? `${shown} +${items.length - 2}` : shown;
}

function SocialIcons({ company }: { company: Company }) {
  const networks = [
    ...new Set(
      (company.socialLinks ?? [])
        .map((l) => l.network)
        .filter((n): n is SocialNetwork => (SOCIAL_NETWORKS as readonly string[]).includes(n ?? "")),
    ),
  ];
  if (networks.length === 0) return null;
  const names = networks.map((n) => NETWORKS[n].name);
  const shown = networks.slice(0, 4);
  return (
    <span className="kw-co-social-icons" title={t("list.onNetworks", { names: names.join(", ") })}>
      {shown.map((n) => (
        <span key={n} className="kw-co-net" data-network={n}>
          {NETWORKS[n].name.slice(0, 2)}
        </span>
      ))}
      {networks.length > 4 && <span className="kw-co-net-more">+{networks.length - 4}</span>}
    </span>
  );
}

export function CompaniesScreen() {
  const user = useWorkspaceUser();
  const [q, setQ] = useUrlParam("cq", "", codecs.search);
  const [status, setStatus] = useUrlParam<StatusFilter>("status", "all", statusCodec);
  const [category, setCategory] = useUrlParam<CategoryId | "">("category", "", categoryCodec);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [adding, setAdding] = useState(false);
  const [importing, setImporting] = useState(false);
  const width = useContentWidth();
  const cols = companyColumns(width);

  // A search settles for a moment before it loads; clearing it loads at once.
  const [query, setQuery] = useState(q);
  useEffect(() => {
    const timer = setTimeout(() => setQuery(q), q.trim() === "" ? 0 : SEARCH_WAIT_MS);
    return () => clearTimeout(timer);
  }, [q]);

  // The last list that came back stays while the next search loads, and under a failure.
  const read = useQuery(workspaceQueries.companies(query));
  const list = useKeptAnswer(read);
  const items = list.data === null ? null : (list.data.items ?? []);
  const total = list.data?.total ?? 0;
  const error = list.error === null ? null : messageOf(list.error, t("list.loadFailed"));
  const again = () => void read.refetch();

  const inCat = (items ?? []).filter((c) => !category || inCategory(c, category));
  const shown = inCat.filter((c) => status === "all" || c.status === status);
  const counts = {
    all: inCat.length,
    enriched: inCat.filter((c) => c.status === "enriched").length,
    needs_review: inCat.filter((c) => c.status === "needs_review").length,
    not_enriched: inCat.filter((c) => c.status === "not_enriched").length,
  };
  const chosen = shown.filter((c) => selected.has(c.id));
  const people = chosen.reduce((n, c) => n + (c.peopleCount ?? 0), 0);
  const allChosen = shown.length > 0 && chosen.length === shown.length;
  const addBlocked = permissionGate(user?.role, "manage:contacts", t("perm.add"));
  const importBlocked = permissionGate(user?.role, "manage:contacts", t("perm.import"));
  const sendBlocked =
    permissionGate(user?.role, "send:email", t("perm.send")) ?? (people === 0 ? t("bulk.nobody") : null);

  const toggle = (id: string) => setSelected((s) => toggledInSet(s, id));

  return (
    <div className="kw-companies">
      <ContactsTabs active="companies" />
      <PageHeader
        title={t("title")}
        subtitle={t("subtitle")}
        actions={
          <>
            <Button onClick={() => setImporting(true)} disabledReason={importBlocked}>
              {t("list.import")}
            </Button>
            <Button variant="primary" onClick={() => setAdding(true)} disabledReason={addBlocked}>
              {t("list.add")}
            </Button>
          </>
        }
      />
      <SearchInput
        value={q}
        onChange={(v) => setQ(v)}
        placeholder={t("list.search")}
        aria-label={t("list.searchLabel")}
      />
      <div className="kw-co-chips" role="group" aria-label={t("list.filters")}>
        {COMPANY_STATUSES.map((s) => (
          <FilterChip key={s} pressed={status === s} count={counts[s]} onClick={() => setStatus(s)}>
            {t(`chip.${s}`)}
          </FilterChip>
        ))}
        {category && (
          <button type="button" className="kw-co-cat-chip" onClick={() => setCategory(null)}>
            {t("list.categoryChip", { label: CATEGORIES[category].label })}
          </button>
        )}
      </div>
      {chosen.length > 0 && (
        <div className="kw-co-bulk" role="region" aria-label={t("bulk.label")}>
          <span>
            {chosen.length === 1 ? t("bulk.oneCompany") : t("bulk.companies", { n: chosen.length })} ·{" "}
            {people === 1 ? t("bulk.onePerson") : t("bulk.people", { n: people })}
          </span>
          <Button
            onClick={() =>
              openWriteToMany(
                { companyIds: chosen.map((c) => c.id) },
                chosen.length === 1 ? t("bulk.oneCompany") : t("bulk.companies", { n: chosen.length }),
              )
            }
            disabledReason={sendBlocked}
          >
            {t("bulk.write")}
          </Button>
        </div>
      )}
      {error !== null ? (
        <EmptyState icon="inbox" title={error}>
          <Button onClick={again}>{t("tryAgain")}</Button>
        </EmptyState>
      ) : items === null ? (
        <p className="kw-co-muted">{t("list.loading")}</p>
      ) : shown.length === 0 ? (
        <EmptyState
          icon="search"
          title={t("list.none")}
          text={category ? t("list.noneCategory", { label: CATEGORIES[category].label }) : t("list.noneText")}
        />
      ) : (
        <>
          <table className="kw-co-table">
            <thead>
              <tr>
                <th className="kw-co-check">
                  <input
                    type="checkbox"
                    aria-label={t("list.selectAll")}
                    checked={allChosen}
                    onChange={() => setSelected(allChosen ? new Set() : new Set(shown.map((c) => c.id)))}
                  />
                </th>
                <th>{t("col.company")}</th>
                {cols.category && <th>{t("col.category")}</th>}
                {cols.place && <th>{t("col.place")}</th>}
                {cols.tech && <th>{t("col.tech")}</th>}
                <th>{t("col.people")}</th>
                <th>{t("col.profile")}</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((c) => {
                const main = mainCategory(c);
                const badge = companyBadge(c);
                return (
                  <tr key={c.id} className="kw-co-row" onClick={() => ContactsRouter.push(companyUrl(c.id))}>
                    <td className="kw-co-check" onClick={(e) => e.stopPropagation()}>
                      <input
                        type="checkbox"
                        aria-label={t("list.select", { name: c.name })}
                        checked={selected.has(c.id)}
                        onChange={() => toggle(c.id)}
                      />
                    </td>
                    <td>
                      <span className="kw-co-name-cell">
                        <CompanyLogo company={c} size={26} />
                        <span>
                          <strong>{c.name}</strong>
                          <span className="kw-co-muted"> {c.domain}</span>
                        </span>
                        {cols.social && <SocialIcons company={c} />}
                      </span>
                    </td>
                    {cols.category && (
                      <td title={main ? t("list.whatTheyDo", { label: CATEGORIES[main].label }) : undefined}>
                        {c.category || (main ? CATEGORIES[main].label : "—")}
                      </td>
                    )}
                    {cols.place && <td>{placeText(c)}</td>}
                    {cols.tech && <td>{techText(c) ?? "—"}</td>}
                    <td>{c.peopleCount ?? 0}</td>
                    <td>
                      <Badge kind={badge.kind}>{badge.text}</Badge>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <p className="kw-co-muted">
            {t(total === 1 ? "list.showingOne" : "list.showing", { shown: shown.length, total })}
          </p>
        </>
      )}
      <AddCompanyDialog open={adding} onClose={() => setAdding(false)} />
      <CompanyImportDialog open={importing} onClose={() => setImporting(false)} onImported={again} />
    </div>
  );
}
