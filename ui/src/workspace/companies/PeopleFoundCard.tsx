// People found: the people the company's own pages and the research named, each added to the
// contacts (linked to the company, in the chosen audience) or dismissed, one action at a time.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useWorkspaceUser } from "../user";
import { Button, Card } from "../../kit";
import { permissionGate } from "../permissions";
import { workspaceQueries } from "../queries";
import { companiesApi, messageOf, type PeopleAnswer } from "./api";
import type { Company, PersonFound } from "./model";
import { t } from "./texts";

const SOURCE_KINDS: Readonly<Record<string, string>> = {
  chat: "Company AI",
  "custom-field": "an old custom field",
  research: "company research",
};

/** Where a person was found: the source address, else the kind of source. */
export function foundSource(p: PersonFound): string | null {
  if (p.sourceUrl) return p.sourceUrl;
  return p.source ? (SOURCE_KINDS[p.source] ?? null) : null;
}

/** The note under a person: what Add did or would do. */
export function foundNote(
  p: PersonFound,
  company: Company,
  outcome: { outcome: string; filled?: string[] } | undefined,
): string | null {
  const other =
    p.contact?.companyId && p.contact.companyId !== company.id && p.contact.companyLink === "manual"
      ? p.contact.companyName
      : null;
  if (p.status === "added") {
    if (other) return t("found.keptElsewhere", { other });
    if (outcome) {
      if (outcome.outcome === "created") return t("found.added");
      return (outcome.filled ?? []).length > 0
        ? t("found.filled", { fields: (outcome.filled ?? []).join(", ") })
        : t("found.linked");
    }
    return t("found.inContacts");
  }
  if (other) return t("found.manualElsewhere", { other });
  if (p.contact) return t("found.existing");
  return null;
}

const NO_AUDIENCES: { id: string; name: string }[] = [];

export function PeopleFoundCard({ company, onCompany }: { company: Company; onCompany: (c: Company) => void }) {
  const user = useWorkspaceUser();
  const audiences = useQuery(workspaceQueries.companyAudiences()).data ?? NO_AUDIENCES;
  const [audience, setAudience] = useState<string>("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [outcomes, setOutcomes] = useState<Record<string, { outcome: string; filled?: string[] }>>({});
  const [skipped, setSkipped] = useState(0);
  const blocked = permissionGate(user?.role, "manage:contacts", t("perm.addPeople"));
  const all = company.peopleFound ?? [];
  const visible = all.filter((p) => p.status !== "dismissed");
  const dismissed = all.length - visible.length;
  const addable = visible.filter((p) => p.status === "new" && p.email);

  const act = async (run: () => Promise<PeopleAnswer>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await run();
      const { added, skippedNoEmail, ...rest } = answer;
      setOutcomes((o) => ({ ...o, ...Object.fromEntries((added ?? []).map((a) => [a.personId, a])) }));
      if (typeof skippedNoEmail === "number") setSkipped(skippedNoEmail);
      onCompany(rest as Company);
    } catch (e) {
      setError(messageOf(e, t("found.failed")));
    } finally {
      setBusy(false);
    }
  };
  const aud = audience || null;
  const footer = [
    dismissed > 0 ? t("found.dismissedCount", { n: dismissed }) : null,
    skipped > 0 ? t("found.skipped", { n: skipped }) : null,
  ]
    .filter(Boolean)
    .join(" · ");

  return (
    <Card className="kw-co-card kw-co-found">
      <h2>{t("card.found")}</h2>
      <p className="kw-co-muted">
        {t("found.note", { name: company.name })}
        {aud ? t("found.noteAudience") : t("found.noteNone")}
      </p>
      <label>
        {t("found.addTo")}{" "}
        <select value={audience} onChange={(e) => setAudience(e.target.value)}>
          <option value="">{t("found.noAudience")}</option>
          {audiences.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
      </label>
      {visible.length === 0 ? (
        <p>{all.length > 0 ? t("found.allDismissed") : t("found.none")}</p>
      ) : (
        <ul className="kw-co-found-list">
          {visible.map((p) => {
            const note = foundNote(p, company, outcomes[p.id]);
            const source = foundSource(p);
            return (
              <li key={p.id}>
                <span className="kw-co-found-who">
                  <strong>{p.name || p.email || p.phone}</strong>
                  {p.role && <span>{p.role}</span>}
                </span>
                {(p.email || p.phone) && <span>{[p.email, p.phone].filter(Boolean).join(" · ")}</span>}
                {source && <span className="kw-co-muted">{t("found.from", { source })}</span>}
                {note && <span className="kw-co-muted">{note}</span>}
                {p.status === "new" && (
                  <span className="kw-co-found-actions">
                    <Button
                      onClick={() => void act(() => companiesApi.addFound(company.id, p.id, aud))}
                      disabledReason={blocked ?? (p.email ? null : t("found.noEmail"))}
                      disabled={busy}
                    >
                      {t("found.add")}
                    </Button>
                    <Button
                      onClick={() => void act(() => companiesApi.dismissFound(company.id, p.id))}
                      disabledReason={blocked}
                      disabled={busy}
                    >
                      {t("found.dismiss")}
                    </Button>
                  </span>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {addable.length > 1 && (
        <Button
          onClick={() => void act(() => companiesApi.addAllFound(company.id, aud))}
          disabledReason={blocked}
          disabled={busy}
        >
          {t("found.addAll")}
        </Button>
      )}
      {error && (
        <p className="kw-co-error" role="alert">
          {error}
        </p>
      )}
      {footer && <p className="kw-co-muted">{footer}</p>}
    </Card>
  );
}
