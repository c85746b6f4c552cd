// A company's profile: the header with its status and actions, the enrichment in progress or its
// summary, the main column's cards (overview, research, categories, social, tech, projects,
// talking points, custom fields) and the side column (key contact, people found, people, what to
// pitch). It polls while a run goes and opens the offers drawer and the editor.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useWorkspaceUser } from "../user";
import { askDialog } from "../../engine/client";
import { AGENT_FIELDS, fieldMode, type AgentSettings } from "../agent/settings";
import { Badge, Button, Card, EmptyState } from "../../kit";
import { chooseEnrichEngine } from "../ai/chooseEnrichEngine";
import { isFilled, type Profile } from "../ai/profileFields";
import { openCompanyCompose } from "../compose";
import { permissionGate } from "../permissions";
import { MergeFieldsCard } from "../personalized/MergeFieldsCard";
import { workspaceKeys, workspaceQueries } from "../queries";
import { RouterLink } from "../RouterLink";
import { ContactsRouter, splitHref, useContactsRouterState } from "../router";
import { companiesApi, messageOf, statusOf } from "./api";
import { CompanyEditor, type EditorOpening } from "./CompanyEditor";
import {
  CATEGORIES,
  categorySourceLine,
  COMPANIES_TAB,
  companyBadge,
  enrichmentSummary,
  formatAmount,
  isThin,
  MISSING_LABELS,
  rankedCategories,
  rememberedOffer,
  RESEARCH_COUNTRIES,
  rememberOffer,
  runChangedSomething,
  socialOrigin,
  statusLine,
  usNumber,
  type Company,
  type Research,
} from "./model";
import { OffersDrawer } from "./OffersDrawer";
import { CategoryRadar, CompanyLogo, RADAR_WIDE, WebLink } from "./parts";
import { PeopleFoundCard } from "./PeopleFoundCard";
import { bareAddress, NETWORKS, SOCIAL_NETWORKS, type SocialNetwork } from "./social";
import { t } from "./texts";
import "./companies.css";

export { PROFILE_POLL_MS } from "../queries";

const ENRICH_STEPS = ["enrich.step1", "enrich.step2", "enrich.step3", "enrich.step4"] as const;

/** Starts a run: through the bridge the editor's AI pane reads the site; else the service does. */
export async function startEnrichment(
  company: Company,
  show: (c: Company) => void,
  openAi: () => void,
  reload: () => void,
  fail: (m: string) => void,
): Promise<void> {
  if ((await chooseEnrichEngine()) === "bridge") {
    openAi();
    return;
  }
  try {
    show(await companiesApi.enrich(company.id));
  } catch (e) {
    if (statusOf(e) === 409) reload();
    else fail(messageOf(e, t("enrich.failed")));
  }
}

/** Removes the one-shot parameters from the router's address; gives what they asked. */
function takeOneShot(): { write: string | null; enrich: string | null } {
  const href = useContactsRouterState.getState().href;
  const { pathname, query } = splitHref(href);
  const write = query.get("write");
  const enrich = query.get("enrich");
  if (write !== null || enrich !== null) {
    query.delete("write");
    query.delete("enrich");
    const q = query.toString();
    ContactsRouter.replace(`${pathname}${q ? `?${q}` : ""}`);
  }
  return { write, enrich };
}

const Row = ({ label, children }: { label: string; children: React.ReactNode }) => (
  <div className="kw-co-row-kv">
    <dt>{label}</dt>
    <dd>{children}</dd>
  </div>
);

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

/** The labels of the missing fields a finished run names, when it needs review. */
const runMissing = (c: Company) =>
  c.status === "needs_review" && c.enrichResult
    ? (c.enrichResult.missing ?? []).map((m) => MISSING_LABELS[m] ?? m)
    : [];

/**
 * The fields the agent settings require that the company leaves empty, in the settings' order;
 * none while a run goes, or when the run's own line already names what it could not find.
 */
export function requiredEmpty(company: Company, settings: AgentSettings | null): string[] {
  if (!settings || company.enrichState === "running" || runMissing(company).length > 0) return [];
  return AGENT_FIELDS.filter(
    (f) => fieldMode(settings.settings, f.key) === "required" && !isFilled(company as unknown as Profile, f.key),
  ).map((f) => MISSING_LABELS[f.key] ?? f.key);
}

export function CompanyProfile({ id }: { id: string }) {
  const user = useWorkspaceUser();
  const [actionError, setActionError] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorOpening | null>(null);
  const [offersOpen, setOffersOpen] = useState(false);
  const [offerId, setOfferId] = useState<string | null>(() => rememberedOffer(id));
  const oneShot = useRef<{ write: string | null; enrich: string | null } | null>(null);

  // The profile is polled while its run goes (queries.ts); an answer of an action replaces it.
  const queryClient = useQueryClient();
  const read = useQuery(workspaceQueries.company(id));
  const company = read.data ?? null;
  const setCompany = (c: Company) => queryClient.setQueryData(workspaceKeys.company(id), c);
  const reload = () => void read.refetch();
  const failure = read.isError
    ? { notFound: statusOf(read.error) === 404 || statusOf(read.error) === 400, message: messageOf(read.error, "") }
    : null;
  // The agent settings name the fields a profile must have; without them no line is shown.
  const settings = useQuery(workspaceQueries.agentSettings()).data ?? null;

  const running = company?.enrichState === "running";
  useEffect(() => {
    if (!company || oneShot.current) return;
    oneShot.current = takeOneShot();
    if (oneShot.current.enrich === "bridge") setEditor({ pane: "ai", autoEnrich: true });
    else if (oneShot.current.write) {
      const offers = company.offers ?? [];
      const offer = offers.find((o) => o.id === rememberedOffer(company.id)) ?? offers[0] ?? null;
      openCompanyCompose(company, oneShot.current.write, offer, (prompt) => setEditor({ pane: "ai", prompt }));
    }
  }, [company]);

  if (failure?.notFound) {
    return (
      <EmptyState icon="search" title={t("profile.notFound")} text={t("profile.notFoundText")}>
        <Button onClick={() => ContactsRouter.push(COMPANIES_TAB)}>{t("profile.back")}</Button>
      </EmptyState>
    );
  }
  if (failure) {
    return (
      <EmptyState icon="inbox" title={t("profile.loadFailed")} text={failure.message}>
        <Button onClick={reload}>{t("tryAgain")}</Button>
      </EmptyState>
    );
  }
  if (!company) return <p className="kw-co-muted">{t("profile.loading")}</p>;

  const c = company;
  const badge = companyBadge(c);
  const editBlocked = permissionGate(user?.role, "manage:contacts", t("perm.edit"));
  const offers = c.offers ?? [];
  const offer = offers.find((o) => o.id === offerId) ?? offers[0] ?? null;
  const fillWithAi = (prompt: string) => setEditor({ pane: "ai", prompt });
  const write = (personId: string | null) => openCompanyCompose(c, personId, offer, fillWithAi);
  const enrich = () => {
    setActionError(null);
    void startEnrichment(c, setCompany, () => setEditor({ pane: "ai", autoEnrich: true }), reload, setActionError);
  };
  const review = async () => {
    setActionError(null);
    try {
      setCompany(await companiesApi.review(c.id));
    } catch {
      setActionError(t("profile.reviewFailed"));
    }
  };
  const remove = async () => {
    if (!(await askDialog(t("profile.deleteConfirm", { name: c.name })).catch(() => false))) return;
    try {
      await companiesApi.remove(c.id);
      ContactsRouter.push(COMPANIES_TAB);
    } catch {
      setActionError(t("profile.deleteFailed"));
    }
  };
  const place = [c.city, c.country].filter(Boolean).join(", ");
  const line = [c.category, place].filter(Boolean).join(" · ");
  const result = c.enrichResult;
  const missing = runMissing(c);
  const stillEmpty = requiredEmpty(c, settings);

  return (
    <div className="kw-co-profile">
      <nav className="kw-co-crumbs" aria-label={t("profile.crumbs")}>
        <RouterLink href="/contacts">{t("title")}</RouterLink> /{" "}
        <RouterLink href={COMPANIES_TAB}>{t("companies")}</RouterLink> / <span>{c.name}</span>
      </nav>
      <header className="kw-co-head">
        <CompanyLogo company={c} size={52} />
        <div className="kw-co-head-text">
          <h1>
            {c.name} <Badge kind={badge.kind}>{badge.text}</Badge>
          </h1>
          <p>
            <WebLink href={`https://${c.domain}`}>{c.domain}</WebLink>
            {line && ` · ${line}`}
          </p>
          {c.what && <p>{c.what}</p>}
          <p className="kw-co-muted" data-testid="status-line">
            {statusLine(c)}
          </p>
          {stillEmpty.length > 0 && (
            <p className="kw-co-required" data-testid="required-empty">
              {t("enrich.requiredEmpty", { labels: stillEmpty.join(", ") })}
            </p>
          )}
        </div>
        {!running && (
          <div className="kw-co-head-actions">
            {c.status === "needs_review" && (
              <Button onClick={() => void review()} disabledReason={editBlocked}>
                {t("profile.review")}
              </Button>
            )}
            {c.status !== "not_enriched" && (
              <Button onClick={enrich} disabledReason={editBlocked}>
                {t("profile.reEnrich")}
              </Button>
            )}
            <Button onClick={() => setEditor({ pane: "form" })} disabledReason={editBlocked}>
              {t("profile.edit")}
            </Button>
            <Button onClick={() => void remove()} disabledReason={editBlocked} danger>
              {t("profile.delete")}
            </Button>
            {c.status === "not_enriched" && (
              <Button variant="primary" onClick={enrich} disabledReason={editBlocked}>
                {t("profile.enrich")}
              </Button>
            )}
            <Button variant={c.status === "not_enriched" ? "secondary" : "primary"} onClick={() => write(null)}>
              {t("profile.write")}
            </Button>
          </div>
        )}
      </header>
      {actionError && (
        <p className="kw-co-error" role="alert">
          {actionError}
        </p>
      )}
      {running && <EnrichProgress company={c} />}
      {!running && c.enrichState === "failed" && (
        <p className="kw-co-run">
          <Badge kind="red">{t("enrich.notRead")}</Badge> {c.enrichError}
        </p>
      )}
      {!running && c.status === "needs_review" && result && (
        <p className="kw-co-run" data-testid="enrich-summary">
          {enrichmentSummary(result, c.enrichProvider)}
          {missing.length > 0 && t("enrich.incomplete", { labels: missing.join(", ") })}
          {runChangedSomething(result) && (
            <>
              {" "}
              <Button onClick={() => setEditor({ pane: "ai", lastRun: true })}>{t("enrich.seeChanged")}</Button>
            </>
          )}
        </p>
      )}
      {!running && isThin(c) && (
        <p className="kw-co-run">
          <Badge kind="amber">{t("badge.needsReview")}</Badge> {t("enrich.thin", { domain: c.domain })}
        </p>
      )}
      <div className="kw-co-columns">
        <div className="kw-co-main">
          <OverviewCard company={c} />
          <ResearchCards company={c} onSaved={setCompany} />
          <CategoriesCard company={c} onChange={() => setEditor({ pane: "form" })} />
          <SocialCard company={c} onAdd={() => setEditor({ pane: "form" })} />
          <Card className="kw-co-card">
            <h2>{t("card.tech")}</h2>
            <p className="kw-co-muted">{c.techSource === "enrichment" ? t("tech.detected") : t("tech.byHand")}</p>
            {(c.tech ?? []).length === 0 ? (
              <p>{t("tech.none")}</p>
            ) : (
              <dl>
                {(c.tech ?? []).map((g, i) => (
                  <Row key={i} label={g.group}>
                    {g.items.join(", ")}
                  </Row>
                ))}
              </dl>
            )}
          </Card>
          <Card className="kw-co-card">
            <h2>{t("card.projects")}</h2>
            {(c.projects ?? []).length === 0 ? (
              <p>{t("projects.none")}</p>
            ) : (
              <ul>
                {(c.projects ?? []).map((p, i) => (
                  <li key={i}>
                    <strong>{p.name}</strong> {p.desc} {p.year ? <span className="kw-co-muted">{p.year}</span> : null}
                  </li>
                ))}
              </ul>
            )}
          </Card>
          <Card className="kw-co-card">
            <h2>{t("card.talk")}</h2>
            <p className="kw-co-muted">{t("talk.note")}</p>
            {(c.talkingPoints ?? []).length === 0 ? (
              <p>{t("talk.none")}</p>
            ) : (
              <ul>
                {(c.talkingPoints ?? []).map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
            )}
          </Card>
          {(c.customFields ?? []).length > 0 && (
            <Card className="kw-co-card">
              <h2>{t("card.custom")}</h2>
              <dl>
                {(c.customFields ?? []).map((f, i) => (
                  <Row key={i} label={f.key}>
                    {f.value}
                  </Row>
                ))}
              </dl>
            </Card>
          )}
        </div>
        <aside className="kw-co-side">
          <KeyContactCard company={c} research={c.research ?? null} reload={reload} />
          {((c.peopleFound ?? []).length > 0 || result) && <PeopleFoundCard company={c} onCompany={setCompany} />}
          <PeopleCard company={c} onWrite={write} />
          <Card className="kw-co-card kw-co-pitch">
            <h2>{t("card.pitch")}</h2>
            {offers.length === 0 ? (
              <>
                <p>{t("pitch.none")}</p>
                <Button onClick={() => setOffersOpen(true)}>{t("pitch.add")}</Button>
              </>
            ) : (
              <>
                <div role="radiogroup" aria-label={t("card.pitch")}>
                  {offers.slice(0, 3).map((o) => (
                    <label key={o.id} className="kw-co-offer">
                      <input
                        type="radio"
                        name="offer"
                        checked={offer?.id === o.id}
                        onChange={() => {
                          setOfferId(o.id);
                          rememberOffer(c.id, o.id);
                        }}
                      />
                      <strong>{o.name}</strong>
                      <span className="kw-co-muted">
                        {(o.hits ?? []).length > 0
                          ? t("pitch.matches", { hits: (o.hits ?? []).join(", ") })
                          : t("pitch.noHits")}
                      </span>
                    </label>
                  ))}
                </div>
                <Button onClick={() => setOffersOpen(true)}>{t("pitch.manage")}</Button>
              </>
            )}
          </Card>
          <MergeFieldsCard company={c} />
        </aside>
      </div>
      <OffersDrawer open={offersOpen} onClose={() => setOffersOpen(false)} onChanged={reload} />
      {editor && (
        <CompanyEditor
          company={c}
          opening={editor}
          onClose={() => setEditor(null)}
          onSaved={(saved) => {
            setCompany(saved);
            setEditor(null);
          }}
          onLogo={setCompany}
          onDeleted={() => ContactsRouter.push(COMPANIES_TAB)}
        />
      )}
    </div>
  );
}

function EnrichProgress({ company: c }: { company: Company }) {
  const log = c.enrichLog ?? [];
  const step = c.enrichStep ?? 0;
  if (log.length > 0) {
    const ai = log.some((l) => /summaris|writing|Thinking/.test(l.text));
    return (
      <Card className="kw-co-card kw-co-enrich-progress">
        <h2>{t("enrich.reading", { domain: c.domain })}</h2>
        <p className="kw-co-muted">{ai ? t("enrich.aiWorking") : t("enrich.readingSite")}</p>
        <ul>
          {log.map((l) => (
            <li key={l.id}>
              {l.text}
              {l.detail ? <span className="kw-co-muted"> {l.detail}</span> : null}
            </li>
          ))}
        </ul>
      </Card>
    );
  }
  return (
    <Card className="kw-co-card kw-co-enrich-progress">
      <ol className="kw-co-steps">
        {ENRICH_STEPS.map((key, i) => (
          <li key={key} data-state={i < step ? "done" : i === step ? "running" : "waiting"}>
            {t(key)}
          </li>
        ))}
      </ol>
    </Card>
  );
}

function OverviewCard({ company: c }: { company: Company }) {
  const place = [c.city, c.country].filter(Boolean).join(", ");
  const rows: [string, string | null | undefined][] = [
    [t("ov.what"), c.what],
    [t("ov.operate"), c.operate],
    [t("ov.model"), c.businessModel],
    [t("ov.place"), place],
    [t("ov.markets"), c.markets ? capital(c.markets) : null],
    [t("ov.languages"), c.languages],
    [t("ov.founded"), c.founded],
    [t("ov.team"), c.teamSize],
    [t("ov.email"), c.contactEmail],
    [t("ov.phone"), c.contactPhone],
  ];
  const filled = rows.filter(([, v]) => v);
  const signals = c.signals ?? [];
  return (
    <Card className="kw-co-card">
      <h2>{t("card.overview")}</h2>
      {filled.length === 0 && signals.length === 0 ? (
        <p>{t("ov.none")}</p>
      ) : (
        <dl>
          {filled.map(([label, v]) => (
            <Row key={label} label={label}>
              {v}
            </Row>
          ))}
          {signals.length > 0 && <Row label={t("ov.signals")}>{signals.join(", ")}</Row>}
        </dl>
      )}
    </Card>
  );
}

function ResearchCards({ company: c, onSaved }: { company: Company; onSaved: (c: Company) => void }) {
  const r: Research = c.research ?? {};
  const [editing, setEditing] = useState(false);
  const [sources, setSources] = useState<string[]>([]);
  const [country, setCountry] = useState<string>("");
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    try {
      onSaved(
        await companiesApi.patch(c.id, {
          researchSources: sources.map((s) => s.trim()).filter((s) => s !== ""),
          researchCountry: country || null,
        }),
      );
      setEditing(false);
    } catch {
      setError(t("research.saveFailed"));
    }
  };
  const detected = r.company?.country;
  return (
    <>
      {(r.registries ?? []).map((reg, i) => {
        const rec = reg.record;
        const gleif = /gleif/i.test(reg.registry);
        const rows: [string, string | null | undefined][] = rec
          ? [
              [t("reg.name"), rec.name],
              [t("reg.trade"), rec.tradeName],
              [gleif ? t("reg.lei") : t("reg.id"), rec.registryId],
              [t("reg.form"), rec.legalForm],
              [t("reg.status"), rec.status],
              [t("reg.owner"), rec.owner],
              [t("reg.activity"), rec.activity],
              [t("reg.employees"), typeof rec.employees === "number" ? usNumber(rec.employees) : null],
              [t("reg.size"), rec.sizeBand],
              [gleif ? t("reg.address") : t("reg.city"), rec.city],
              [t("reg.registered"), rec.registeredOn],
              [t("reg.dissolved"), rec.dissolvedOn],
            ]
          : [];
        return (
          <Card key={i} className="kw-co-card">
            <h2>{reg.registry}</h2>
            {rec && <p className="kw-co-muted">{t("reg.note")}</p>}
            <dl>
              {rows
                .filter(([, v]) => v)
                .map(([label, v]) => (
                  <Row key={label} label={label}>
                    {v}
                  </Row>
                ))}
            </dl>
            {reg.note && <p>{reg.note}</p>}
            {reg.searchUrl && <WebLink href={reg.searchUrl}>{t("reg.open")}</WebLink>}
            {(reg.candidates ?? []).length > 0 && (
              <details>
                <summary>{t("reg.matches", { n: (reg.candidates ?? []).length })}</summary>
                <ul>
                  {(reg.candidates ?? []).map((m, j) => (
                    <li key={j}>
                      {m.name}
                      {m.tradeName ? ` (${m.tradeName})` : ""}{" "}
                      <span className="kw-co-muted">
                        {[m.registryId, m.status, m.city].filter(Boolean).join(" · ")}
                      </span>
                    </li>
                  ))}
                </ul>
              </details>
            )}
          </Card>
        );
      })}
      {(r.financials ?? []).length > 0 && (
        <Card className="kw-co-card">
          <h2>{t("card.financials")}</h2>
          <p className="kw-co-muted">{t("fin.note")}</p>
          <dl>
            {(r.financials ?? []).map((f, i) => (
              <Row key={i} label={`${f.label}${f.year ? ` ${f.year}` : ""}`}>
                {formatAmount(f.amount, f.currency)}
              </Row>
            ))}
          </dl>
        </Card>
      )}
      <Card className="kw-co-card">
        <h2>{t("card.sources")}</h2>
        <p className="kw-co-muted">{t("sources.note")}</p>
        {editing ? (
          <div className="kw-co-form">
            {sources.map((s, i) => (
              <input
                key={i}
                aria-label={t("add.source", { n: i + 1 })}
                value={s}
                onChange={(e) => setSources(sources.map((v, j) => (j === i ? e.target.value : v)))}
              />
            ))}
            {sources.length < 10 && <Button onClick={() => setSources([...sources, ""])}>{t("add.addSource")}</Button>}
            <select aria-label={t("add.country")} value={country} onChange={(e) => setCountry(e.target.value)}>
              <option value="">{t("add.detect")}</option>
              {RESEARCH_COUNTRIES.map(([code, name]) => (
                <option key={code} value={code}>
                  {name}
                </option>
              ))}
            </select>
            {error && <p className="kw-co-error">{error}</p>}
            <Button variant="primary" onClick={() => void save()}>
              {t("save")}
            </Button>
            <p className="kw-co-muted">{t("sources.next")}</p>
          </div>
        ) : (
          <>
            <dl>
              <Row label={t("sources.website")}>{c.domain}</Row>
              {(c.researchSources ?? []).map((s, i) => (
                <Row key={i} label={t("sources.n", { n: i + 1 })}>
                  <WebLink href={s}>{s}</WebLink>
                </Row>
              ))}
              <Row label={t("sources.country")}>
                {c.researchCountry
                  ? (RESEARCH_COUNTRIES.find(([code]) => code === c.researchCountry)?.[1] ?? c.researchCountry)
                  : detected?.name
                    ? `${detected.name} (${detected.how ?? ""})`
                    : t("sources.detectNext")}
              </Row>
            </dl>
            <Button
              onClick={() => {
                setSources([...(c.researchSources ?? [])]);
                setCountry(c.researchCountry ?? "");
                setEditing(true);
              }}
            >
              {t("sources.edit")}
            </Button>
          </>
        )}
        {(r.sources ?? []).length > 0 && (
          <>
            <h3>{t("sources.lastRun")}</h3>
            <ul>
              {(r.sources ?? []).map((s, i) => (
                <li key={i}>
                  {s.label} <span className="kw-co-muted">{s.detail}</span>
                </li>
              ))}
            </ul>
          </>
        )}
        {(r.registryLinks ?? []).length > 0 && (
          <>
            <h3>{t("sources.further")}</h3>
            <ul>
              {(r.registryLinks ?? []).map((l, i) => (
                <li key={i}>
                  <WebLink href={l.url}>{l.label}</WebLink>
                </li>
              ))}
            </ul>
          </>
        )}
      </Card>
    </>
  );
}

function CategoriesCard({ company: c, onChange }: { company: Company; onChange: () => void }) {
  const ranked = rankedCategories(c.categories);
  const source = categorySourceLine(c.categories, c.enrichProvider);
  return (
    <Card className="kw-co-card">
      <h2>{t("card.categories")}</h2>
      {ranked.length === 0 ? (
        <>
          <p>{t("cat.none")}</p>
          <Button onClick={onChange}>{t("cat.pick")}</Button>
        </>
      ) : (
        <>
          <CategoryRadar
            scores={Object.fromEntries(ranked.map((r) => [r.id, r.score]))}
            max={100}
            layout={RADAR_WIDE}
            ticks
          />
          <ol>
            {ranked.slice(0, 3).map((r) => (
              <li key={r.id}>
                <RouterLink
                  href={`${COMPANIES_TAB}&category=${r.id}`}
                  title={t("cat.every", { label: CATEGORIES[r.id].label })}
                >
                  {CATEGORIES[r.id].label}
                </RouterLink>{" "}
                <span className="kw-co-muted">{r.score}</span>
              </li>
            ))}
          </ol>
          {source && <p className="kw-co-muted">{source}</p>}
          <p className="kw-co-muted">{c.categories?.source === "person" ? t("cat.yours") : t("cat.main")}</p>
          <Button onClick={onChange}>{t("cat.change")}</Button>
        </>
      )}
    </Card>
  );
}

function SocialCard({ company: c, onAdd }: { company: Company; onAdd: () => void }) {
  const links = c.socialLinks ?? [];
  const perNetwork = (n: string | null | undefined) => links.filter((l) => l.network === n).length;
  const name = (n: string | null | undefined) =>
    (SOCIAL_NETWORKS as readonly string[]).includes(n ?? "") ? NETWORKS[n as SocialNetwork].name : (n ?? "");
  return (
    <Card className="kw-co-card kw-co-social">
      <h2>{t("card.social")}</h2>
      <p className="kw-co-muted">{t("social.note", { name: c.name })}</p>
      {links.length === 0 ? (
        <>
          <p>{t("social.none")}</p>
          <Button onClick={onAdd}>{t("social.add")}</Button>
        </>
      ) : (
        <ul>
          {links.map((l, i) => (
            <li key={i}>
              <strong>{name(l.network)}</strong> {l.handle && <span>{l.handle}</span>}{" "}
              {l.primary && perNetwork(l.network) > 1 && <Badge kind="gray">{t("social.main")}</Badge>}{" "}
              <WebLink href={l.url}>{bareAddress(l.url)}</WebLink>{" "}
              <span className="kw-co-muted">{socialOrigin(l)}</span>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export const MAX_ROLE = 120;

const CONFIDENCE: Readonly<Record<string, { kind: string; text: string }>> = {
  verified: { kind: "green", text: "Verified" },
  found: { kind: "green", text: "Published" },
  pattern: { kind: "blue", text: "Company pattern" },
  guess: { kind: "amber", text: "Unverified guess" },
  general: { kind: "gray", text: "Shared inbox" },
};

function KeyContactCard({
  company: c,
  research,
  reload,
}: {
  company: Company;
  research: Research | null;
  reload: () => void;
}) {
  const [note, setNote] = useState<string | null>(null);
  const top = research?.topContact;
  const person = top?.person;
  const address = top?.email?.address ?? null;
  const known =
    address !== null && (c.people ?? []).some((p) => (p.email ?? "").toLowerCase() === address.toLowerCase());
  const add = async () => {
    if (!address) return;
    const name = person?.name || c.name;
    try {
      await companiesApi.addContact({
        name,
        email: address,
        ...(person?.title ? { role: person.title.slice(0, MAX_ROLE) } : {}),
      });
      setNote(t("key.added", { name: person?.name || address }));
      reload();
    } catch (e) {
      setNote(statusOf(e) === 409 ? t("key.exists", { address }) : messageOf(e, t("key.failed")));
    }
  };
  const badge = top?.email?.confidence ? CONFIDENCE[top.email.confidence] : undefined;
  return (
    <Card className="kw-co-card kw-co-key-contact">
      <h2>{t("card.key")}</h2>
      <p className="kw-co-muted">{t("key.note")}</p>
      {!person ? (
        <p>{t("key.nobody")}</p>
      ) : (
        <>
          <p>
            <strong>{person.name}</strong> {person.title && <span>{person.title}</span>}{" "}
            {person.source?.url ? (
              <WebLink href={person.source.url}>{person.source.label ?? person.source.url}</WebLink>
            ) : (
              person.source?.label
            )}
          </p>
          {address ? (
            <>
              <p>
                {address} {badge && <Badge kind={badge.kind}>{badge.text}</Badge>}{" "}
                <Button onClick={() => void navigator.clipboard?.writeText(address).catch(() => {})}>
                  {t("key.copy")}
                </Button>
              </p>
              {top?.email?.why && <p className="kw-co-muted">{top.email.why}</p>}
              {known ? (
                <p className="kw-co-muted">{t("key.already")}</p>
              ) : (
                <Button onClick={() => void add()}>{t("key.add")}</Button>
              )}
            </>
          ) : (
            <p>{t("key.noAddress")}</p>
          )}
        </>
      )}
      {note && <p role="status">{note}</p>}
      {(research?.people ?? []).length > 0 && (
        <details>
          <summary>{t("key.named", { n: (research?.people ?? []).length })}</summary>
          <ul>
            {(research?.people ?? []).map((p, i) => (
              <li key={i}>
                {p.name} {p.title && <span className="kw-co-muted">{p.title}</span>}
              </li>
            ))}
          </ul>
        </details>
      )}
    </Card>
  );
}

function PeopleCard({ company: c, onWrite }: { company: Company; onWrite: (personId: string) => void }) {
  const people = c.people ?? [];
  const domains = c.autoLinkDomains?.length ? c.autoLinkDomains : [c.domain];
  const newFound = (c.peopleFound ?? []).some((p) => p.status === "new");
  return (
    <Card className="kw-co-card">
      <h2>
        {t("people.title", { name: c.name })} <span className="kw-co-muted">{c.peopleCount}</span>
      </h2>
      {people.length === 0 ? (
        <p>
          {t("people.none", { domains: domains.map((d) => `@${d}`).join(" or ") })}
          {newFound && t("people.orFound")}
        </p>
      ) : (
        <ul>
          {people.map((p) => (
            <li key={p.id}>
              <button type="button" className="kw-co-person" onClick={() => onWrite(p.id)}>
                {p.name || p.email} {p.role && <span className="kw-co-muted">{p.role}</span>}
              </button>
              {p.heldOutOfMarketing && <span className="kw-co-muted">{t("people.heldOut")}</span>}
            </li>
          ))}
        </ul>
      )}
      {people.length > 0 && people.length < c.peopleCount && (
        <p className="kw-co-muted">{t("people.newest", { n: people.length, count: c.peopleCount })}</p>
      )}
      <p className="kw-co-muted">
        {domains.length === 1
          ? t("people.linkedOne", { domain: domains[0] })
          : t("people.linkedMany", { domains: domains.join(" and ") })}
      </p>
      <RouterLink href="/contacts?link=unlinked">{t("people.link")}</RouterLink>
    </Card>
  );
}
