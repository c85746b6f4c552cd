// "Contacts backup": download every contact (or one audience) as CSV or vCard, and restore a
// backup or import another service's export: the server previews the file, the user checks how its
// columns map and where the contacts go, then the import runs and its result shows.
import { useQuery } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { Button, PageHeader, SelectField } from "../../kit";
import { useWorkspaceUser } from "../user";
import { permissionGate } from "../permissions";
import { workspaceQueries } from "../queries";
import { ContactsRouter } from "../router";
import { contactsApi, exportContacts, messageOr, type Audience, type ImportResult, type RestorePreview } from "./api";
import { Reasons, SkippedRows } from "./ContactImportDialog";
import { ACCEPTED_FILES, AUDIENCE_NAME_MAX, counted, fileAudiencesHint, usNumber } from "./rules";
import "./contacts.css";
import { t } from "./texts";

export const IMPORT_TARGETS: readonly (readonly [string, string])[] = [
  ["email", t("dialogs.email")],
  ["name", t("dialogs.name")],
  ["first_name", t("backup.firstName")],
  ["last_name", t("backup.lastName")],
  ["role", t("backup.roleJobTitle")],
  ["audience", t("backup.audience")],
  ["status", t("list.status")],
  ["unsubscribed", t("backup.unsubscribedFlagOrDate")],
  ["bounced", t("backup.bouncedFlagOrDate")],
  ["created_at", t("backup.dateAdded")],
  ["property", t("backup.customField2")],
  ["ignore", t("backup.dontImport")],
];

export type Destination = "file" | "new" | `audience:${string}`;

/** The subtitle once the audiences are known (null before). */
export function backupSubtitle(list: { totalContacts: number; audiences: unknown[] } | null): string {
  if (list === null) return t("backup.downloadYourAudiencesOr");
  return t("backup.acrossDownloadThemOr", {
    totalContacts: counted(list.totalContacts, "contact", "contacts"),
    length: counted(list.audiences.length, "audience", "audiences"),
  });
}

/** What the preview says the file is. */
export function sourceLine(p: Pick<RestorePreview, "source" | "sourceLabel" | "format" | "hasHeader">): string {
  if (p.source === "kestrelwing") return t("backup.thisIsAKestrelwing");
  if (p.format === "vcf") return t("backup.aVcardFile");
  if (p.source === "generic" || p.source === "headerless")
    return t("backup.aSpreadsheet", { header: p.hasHeader ? "" : t("backup.withoutAHeaderRow") });
  return t("backup.looksLikeAExport", { sourceLabel: p.sourceLabel });
}

/** Where the contacts go at first, and the new audience's name at first. */
export function restoreDefaults(
  p: RestorePreview,
  mapping: Record<string, string>,
): { destination: Destination; newAudience: string } {
  const audienceMapped = Object.values(mapping).includes("audience");
  const named = p.fileAudiences.length > 0;
  const destination: Destination = named && (p.source === "kestrelwing" || audienceMapped) ? "file" : "new";
  const newAudience =
    p.source === "generic" || p.source === "headerless"
      ? t("backup.importedContacts")
      : t("backup.import", { sourceLabel: p.sourceLabel });
  return { destination, newAudience };
}

/** The restore result's line. */
export function restoreResultLine(r: ImportResult, sourceLabel: string, newAudiences: readonly string[]): string {
  const inNow = r.created + r.updated;
  const head =
    inNow === 0
      ? t("backup.nothingChangedAllRows", { total: usNumber(r.total) })
      : t("backup.ofFromYourFile", {
          inNow: usNumber(inNow),
          total: counted(r.total, "contact", "contacts"),
          sourceLabel,
          verb: inNow === 1 ? "is" : "are",
        });
  return newAudiences.length > 0 ? t("backup.newAudiences", { head, names: newAudiences.join(", ") }) : head;
}

const mappingOf = (p: RestorePreview) => Object.fromEntries(p.columns.map((c) => [String(c.index), c.target]));
const targetKind = (t: string) => (t.startsWith("property:") ? "property" : t);

function DownloadCard({
  list,
  blocked,
}: {
  list: { audiences: Audience[]; totalContacts: number } | null;
  blocked: string | null;
}) {
  const [format, setFormat] = useState<"csv" | "vcf">("csv");
  const [audience, setAudience] = useState("");
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<{ text: string; error: boolean } | null>(null);
  const run = async () => {
    setBusy(true);
    setLine(null);
    try {
      const name = await exportContacts(format, audience || null);
      setLine({ text: t("backup.downloaded", { name }), error: false });
    } catch (e) {
      setLine({ text: messageOr(e, t("backup.couldNotDownloadYour")), error: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="kw-card kw-ct-card">
      <h2>{t("backup.downloadABackup")}</h2>
      <div className="kw-ct-choice" role="radiogroup" aria-label={t("backup.format")}>
        <label>
          <input type="radio" name="kw-backup-format" checked={format === "csv"} onChange={() => setFormat("csv")} />{" "}
          {t("backup.csv")}
          <span className="kw-ct-muted">{t("backup.everyFieldRestoresExactly")}</span>
        </label>
        <label>
          <input type="radio" name="kw-backup-format" checked={format === "vcf"} onChange={() => setFormat("vcf")} />{" "}
          {t("backup.vcard")}
          <span className="kw-ct-muted">{t("backup.forAddressBooks")}</span>
        </label>
      </div>
      <SelectField label={t("backup.contacts")} value={audience} onChange={(e) => setAudience(e.target.value)}>
        <option value="">{t("backup.allContacts", { totalContacts: usNumber(list?.totalContacts ?? 0) })}</option>
        {list?.audiences.map((a) => (
          <option key={a.id} value={a.id}>{`${a.name} (${usNumber(a.count)})`}</option>
        ))}
      </SelectField>
      <Button variant="primary" icon="download" disabled={busy} disabledReason={blocked} onClick={() => void run()}>
        {busy ? t("backup.preparing") : t("backup.download", { format: format === "csv" ? "CSV" : "vCard" })}
      </Button>
      {line && (
        <p role={line.error ? "alert" : "status"} className={line.error ? "kw-field-error" : "kw-ct-status"}>
          {line.text}
        </p>
      )}
    </section>
  );
}

export function ContactsBackupScreen() {
  const user = useWorkspaceUser();
  const exportGate = permissionGate(user?.role ?? null, "manage:contacts", t("backup.exportContacts"));
  const importGate = permissionGate(user?.role ?? null, "manage:contacts", t("backup.importContacts"));
  const audiences = useQuery(workspaceQueries.audiences());
  const list = audiences.data ?? null;
  return (
    <div className="kw-ct-screen kw-ct-backup">
      <PageHeader title={t("backup.contactsBackup")} subtitle={backupSubtitle(list)} />
      <DownloadCard list={list} blocked={exportGate} />
      <RestoreCard audiences={list?.audiences ?? []} blocked={importGate} onRestored={() => void audiences.refetch()} />
    </div>
  );
}

function RestoreCard({
  audiences,
  blocked,
  onRestored,
}: {
  audiences: Audience[];
  blocked: string | null;
  onRestored: () => void;
}) {
  const [file, setFile] = useState<File | null>(null);
  const [reading, setReading] = useState(false);
  const [preview, setPreview] = useState<RestorePreview | null>(null);
  const [mapping, setMapping] = useState<Record<string, string>>({});
  const [destination, setDestination] = useState<Destination>("new");
  const [newAudience, setNewAudience] = useState("");
  const [createAudiences, setCreateAudiences] = useState(true);
  const [onDuplicate, setOnDuplicate] = useState<"skip" | "update">("skip");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ImportResult | null>(null);
  const input = useRef<HTMLInputElement>(null);

  const pick = async (f: File) => {
    setFile(f);
    setError(null);
    setPreview(null);
    setResult(null);
    setReading(true);
    try {
      const p = await contactsApi.preview(f, f.name);
      const m = mappingOf(p);
      const d = restoreDefaults(p, m);
      setPreview(p);
      setMapping(m);
      setDestination(d.destination);
      setNewAudience(d.newAudience);
      setCreateAudiences(true);
      setOnDuplicate("skip");
    } catch {
      setError(t("backup.thatFileCouldNot"));
    } finally {
      setReading(false);
    }
  };
  const restore = async () => {
    if (!file || !preview) return;
    if (destination === "new" && (newAudience.trim() === "" || newAudience.trim().length > AUDIENCE_NAME_MAX)) {
      setError(newAudience.trim() === "" ? t("backup.giveTheAudienceA") : t("backup.keepTheNameTo"));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const r = await contactsApi.import(file, file.name, {
        mapping,
        onDuplicate,
        ...(destination === "new" ? { newAudience: newAudience.trim() } : {}),
        ...(destination === "file" ? { createAudiences } : {}),
        ...(destination.startsWith("audience:") ? { audienceId: destination.slice("audience:".length) } : {}),
      });
      setResult(r);
      onRestored();
    } catch {
      setError(t("backup.theRestoreFailedCheck"));
    } finally {
      setBusy(false);
    }
  };
  const reset = () => {
    setFile(null);
    setPreview(null);
    setResult(null);
    setError(null);
  };

  if (result && preview) {
    return (
      <section className="kw-card kw-ct-card" data-result="">
        <h2>{t("backup.restoreOrImport")}</h2>
        <div className="kw-ct-stats">
          <div>
            <strong>{usNumber(result.created)}</strong>
            {t("backup.created")}
          </div>
          <div>
            <strong>{usNumber(result.updated)}</strong>
            {t("backup.updated")}
          </div>
          <div>
            <strong>{usNumber(result.skipped)}</strong>
            {t("backup.skippedDuplicates")}
          </div>
          <div>
            <strong>{usNumber(result.invalid)}</strong>
            {t("backup.invalid")}
          </div>
        </div>
        <p>{restoreResultLine(result, preview.sourceLabel, result.newAudiences ?? [])}</p>
        <Reasons reasons={result.reasons} />
        <SkippedRows rows={result.skippedRows ?? []} />
        <div className="kw-ct-dialog-actions">
          <Button onClick={() => ContactsRouter.push("/contacts")}>{t("backup.viewContacts")}</Button>
          <Button variant="primary" onClick={reset}>
            {t("backup.restoreAnotherFile")}
          </Button>
        </div>
      </section>
    );
  }

  const hasAudienceColumn = Object.values(mapping).includes("audience");
  const hasEmail = Object.values(mapping).includes("email");
  const columns = preview?.columns ?? [];
  const hidden = columns.filter(
    (c) => c.samples.every((s) => s.trim() === "") && mapping[String(c.index)] === "ignore",
  );
  const shown = columns.filter((c) => !hidden.includes(c));
  return (
    <section className="kw-card kw-ct-card">
      <h2>{t("backup.restoreOrImport")}</h2>
      <button
        type="button"
        className="kw-ct-drop"
        aria-disabled={blocked !== null}
        title={blocked ?? undefined}
        onClick={() => blocked === null && input.current?.click()}
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          const f = e.dataTransfer.files?.[0];
          if (f && blocked === null) void pick(f);
        }}
      >
        <strong>{reading ? t("backup.readingTheFile") : file ? file.name : t("backup.dropABackupOr")}</strong>
        {blocked && <span>{blocked}</span>}
      </button>
      <input
        ref={input}
        type="file"
        hidden
        accept={ACCEPTED_FILES}
        aria-label={t("backup.backupFile")}
        onChange={(e) => {
          const f = e.target.files?.[0];
          if (f) void pick(f);
        }}
      />
      {preview && (
        <>
          <p className="kw-ct-source">
            <strong>{sourceLine(preview)}</strong> ·{" "}
            {preview.format === "vcf"
              ? counted(preview.totalRows, "card", "cards")
              : counted(preview.totalRows, "row", "rows")}
          </p>
          <table className="kw-table kw-ct-mapping">
            <thead>
              <tr>
                <th>{preview.format === "vcf" ? t("backup.field") : t("backup.column")}</th>
                <th>{t("backup.firstValues")}</th>
                <th>{t("backup.importAs")}</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((c) => {
                const key = String(c.index);
                const target = mapping[key] ?? "ignore";
                return (
                  <tr key={key}>
                    <td>{c.header || t("backup.column2", { index: c.index + 1 })}</td>
                    <td className="kw-ct-muted">{c.samples.filter(Boolean).slice(0, 3).join(", ")}</td>
                    <td>
                      <select
                        className="kw-input"
                        aria-label={t("backup.importAs2", {
                          header: c.header || t("backup.columnLower", { index: c.index + 1 }),
                        })}
                        value={targetKind(target)}
                        onChange={(e) => {
                          const v = e.target.value;
                          setMapping((m) => ({
                            ...m,
                            [key]: v === "property" && target.startsWith("property:") ? target : v,
                          }));
                        }}
                      >
                        {IMPORT_TARGETS.map(([value, label]) => (
                          <option key={value} value={value}>
                            {value === "property" && target.startsWith("property:")
                              ? t("backup.customField", { length: target.slice("property:".length) })
                              : label}
                          </option>
                        ))}
                      </select>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          {hidden.length > 0 && (
            <p className="kw-ct-muted">{t("backup.emptyColumnsHiddenAnd", { length: usNumber(hidden.length) })}</p>
          )}
          {!hasEmail && (
            <p role="alert" className="kw-field-error">
              {t("backup.chooseWhichColumnHolds")}
            </p>
          )}
          <fieldset className="kw-ct-choice">
            <legend className="kw-field-label">{t("backup.putContactsIn")}</legend>
            {hasAudienceColumn && (
              <label>
                <input
                  type="radio"
                  name="kw-restore-dest"
                  checked={destination === "file"}
                  onChange={() => setDestination("file")}
                />{" "}
                {t("backup.theAudiencesNamedIn")}
              </label>
            )}
            <label>
              <input
                type="radio"
                name="kw-restore-dest"
                checked={destination === "new"}
                onChange={() => setDestination("new")}
              />{" "}
              {t("backup.aNewAudience")}
            </label>
            {destination === "new" && (
              <input
                className="kw-input"
                aria-label={t("backup.newAudienceName")}
                maxLength={AUDIENCE_NAME_MAX}
                value={newAudience}
                onChange={(e) => setNewAudience(e.target.value)}
              />
            )}
            {audiences.map((a) => (
              <label key={a.id}>
                <input
                  type="radio"
                  name="kw-restore-dest"
                  checked={destination === `audience:${a.id}`}
                  onChange={() => setDestination(`audience:${a.id}`)}
                />{" "}
                {a.name}
              </label>
            ))}
            {destination === "file" && (
              <>
                <label>
                  <input
                    type="checkbox"
                    checked={createAudiences}
                    onChange={(e) => setCreateAudiences(e.target.checked)}
                  />{" "}
                  {t("backup.createTheAudiencesThat")}
                </label>
                <p className="kw-ct-muted">
                  {preview.fileAudiences.length > 0
                    ? fileAudiencesHint(preview.fileAudiences)
                    : t("backup.rowsWithoutOneGo")}{" "}
                  {t("backup.offRowsNamingAn")}
                </p>
              </>
            )}
          </fieldset>
          <fieldset className="kw-ct-choice">
            <legend className="kw-field-label">{t("backup.alreadyAContact")}</legend>
            <label>
              <input
                type="radio"
                name="kw-restore-dup"
                checked={onDuplicate === "skip"}
                onChange={() => setOnDuplicate("skip")}
              />{" "}
              {t("backup.skipIt")}
              <span className="kw-ct-muted">{t("backup.theContactYouHave")}</span>
            </label>
            <label>
              <input
                type="radio"
                name="kw-restore-dup"
                checked={onDuplicate === "update"}
                onChange={() => setOnDuplicate("update")}
              />{" "}
              {t("backup.updateIt")} <span className="kw-ct-muted">{t("backup.nameAudienceAndCustom")}</span>
            </label>
          </fieldset>
          <p className="kw-ct-muted">{t("backup.anImportNeverAdds")}</p>
          <Button
            variant="primary"
            disabled={busy || !hasEmail}
            disabledReason={blocked}
            onClick={() => void restore()}
          >
            {t("backup.restore", { totalRows: counted(preview.totalRows, "contact", "contacts") })}
          </Button>
        </>
      )}
      {error && (
        <p role="alert" className="kw-field-error">
          {error}
        </p>
      )}
    </section>
  );
}

export default ContactsBackupScreen;
