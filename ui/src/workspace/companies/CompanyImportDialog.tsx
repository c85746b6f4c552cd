// Import companies from CSV: a preview of the file's columns and what each row will do, the
// mapping of columns to profile fields (previewed again as it changes), the options, and the
// result with the refused rows and their download.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { Button, Dialog, Field, SelectField } from "../../kit";
import { Switch } from "../../kit/controls";
import { workspaceQueries, type RemapAsk } from "../queries";
import { companiesApi, messageOf, type ImportPreview, type ImportResult } from "./api";
import { EXAMPLE_CSV, EXAMPLE_CSV_NAME, refusedRowsCsv, usNumber } from "./model";
import { t } from "./texts";

export const MAX_CSV_BYTES = 5242880;
export const MAX_CSV_ROWS = 5000;
export const REMAP_WAIT_MS = 350;
export const CUSTOM_NAME_MAX = 60;

export const IMPORT_TARGETS: readonly (readonly [string, string])[] = [
  ["domain", "Website (required)"],
  ["name", "Name"],
  ["category", "Category"],
  ["city", "City"],
  ["country", "Country"],
  ["what", "What they do"],
  ["founded", "Founded"],
  ["team_size", "Team size"],
  ["tech", "Tech stack"],
  ["signals", "Signals"],
  ["custom", "Custom field…"],
  ["ignore", "Don’t import"],
];

export type Mapping = Record<string, string>;

/** The mapping after a column's target changes: a single-holder target leaves any other column. */
export function remap(mapping: Mapping, column: string, target: string, header: string): Mapping {
  const next: Mapping = { ...mapping };
  if (target === "custom") {
    next[column] = `custom:${header.slice(0, CUSTOM_NAME_MAX)}`;
    return next;
  }
  if (target !== "ignore") {
    for (const [k, v] of Object.entries(next)) if (k !== column && v === target) next[k] = "ignore";
  }
  next[column] = target;
  return next;
}

const targetOf = (value: string) => (value.startsWith("custom:") ? "custom" : value);
const unnamedCustom = (m: Mapping) => Object.values(m).some((v) => v.startsWith("custom:") && v.slice(7).trim() === "");
const sameMapping = (a: Mapping | null, b: Mapping) => a !== null && JSON.stringify(a) === JSON.stringify(b);

const plural = (n: number, one: string, many: string) => `${usNumber(n)} ${n === 1 ? one : many}`;

export function importSummary(r: ImportResult): string {
  return [
    `Imported ${plural(r.imported, "company", "companies")}`,
    `updated ${usNumber(r.updated)}`,
    `skipped ${usNumber(r.skipped)} (already here)`,
    `${plural(r.refused.length, "row", "rows")} refused`,
  ].join(" · ");
}

function blobLink(text: string): string {
  return URL.createObjectURL(new Blob([text], { type: "text/csv" }));
}

export function CompanyImportDialog({
  open,
  onClose,
  onImported,
}: {
  open: boolean;
  onClose: () => void;
  onImported: () => void;
}) {
  return (
    <Dialog open={open} title={t("import.title")} width={640} onClose={onClose}>
      {open && <ImportBody onClose={onClose} onImported={onImported} />}
    </Dialog>
  );
}

function ImportBody({ onClose, onImported }: { onClose: () => void; onImported: () => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [mapping, setMapping] = useState<Mapping>({});
  const [previewed, setPreviewed] = useState<Mapping | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [update, setUpdate] = useState(false);
  const [enrich, setEnrich] = useState(true);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [showRefused, setShowRefused] = useState(false);
  // The mapping last sent to be previewed again; each sending drops the one before.
  const [asked, setAsked] = useState<RemapAsk | null>(null);
  const [applied, setApplied] = useState(0);
  const example = useMemo(() => blobLink(EXAMPLE_CSV), []);

  const pick = async (picked: File | null) => {
    if (!picked) return;
    if (picked.size > MAX_CSV_BYTES) {
      setError(t("import.tooBig"));
      return;
    }
    setFile(picked);
    setError(null);
    setBusy(true);
    try {
      const answer = await companiesApi.preview(picked, null);
      const start = Object.fromEntries(answer.columns.map((c) => [String(c.index), c.target]));
      setPreview(answer);
      setMapping(start);
      setPreviewed(start);
    } catch {
      setError(t("import.readFailed"));
    } finally {
      setBusy(false);
    }
  };

  // A changed mapping is previewed again once edits settle.
  useEffect(() => {
    if (!file || !preview || unnamedCustom(mapping) || sameMapping(previewed, mapping)) return;
    const timer = setTimeout(() => setAsked((a) => ({ n: (a?.n ?? 0) + 1, file, mapping })), REMAP_WAIT_MS);
    return () => clearTimeout(timer);
  }, [file, preview, mapping, previewed]);
  const remapRead = useQuery(workspaceQueries.companyImportRemap(asked));
  if (asked !== null && applied !== asked.n && !remapRead.isPending) {
    setApplied(asked.n);
    if (remapRead.isSuccess) {
      setPreview(remapRead.data);
      setPreviewed(asked.mapping);
      setError(null);
    } else setError(t("import.remapFailed"));
  }

  const hasWebsite = Object.values(mapping).includes("domain");
  const counts = preview?.counts;
  const canImport =
    preview !== null &&
    hasWebsite &&
    !unnamedCustom(mapping) &&
    !busy &&
    (counts?.new ?? 0) + (counts?.existing ?? 0) > 0;

  const run = async () => {
    if (!file) return;
    setBusy(true);
    setError(null);
    try {
      setResult(await companiesApi.import(file, mapping, update ? "update" : "skip", enrich));
      onImported();
    } catch (e) {
      setError(messageOf(e, t("import.failed")));
    } finally {
      setBusy(false);
    }
  };

  if (result) {
    const refusedCsv = blobLink(refusedRowsCsv(result.refused));
    return (
      <div className="kw-co-import">
        <p>{importSummary(result)}</p>
        {result.imported > 0 && <p>{t("import.inList")}</p>}
        {result.enrichQueued > 0 && (
          <p>
            {t("import.reading", { websites: plural(result.enrichQueued, "website", "websites") })}
            {result.enrichNotQueued > 0 &&
              t("import.notQueued", { max: result.enrichMax, notQueued: result.enrichNotQueued })}
          </p>
        )}
        {result.refused.length > 0 && (
          <>
            <Button onClick={() => setShowRefused(!showRefused)}>
              {t("import.showRefused", { rows: plural(result.refused.length, "refused row", "refused rows") })}
            </Button>
            {showRefused && (
              <ul className="kw-co-refused">
                {result.refused.map((r) => (
                  <li key={r.line}>
                    <strong>L{r.line}</strong> {r.website ?? t("import.noWebsite")} — {r.reason}
                  </li>
                ))}
              </ul>
            )}
            <a href={refusedCsv} download="refused-companies.csv">
              {t("import.downloadRefused")}
            </a>
          </>
        )}
        <div className="kw-co-actions">
          <Button variant="primary" onClick={onClose}>
            {t("done")}
          </Button>
        </div>
      </div>
    );
  }

  return (
    <div className="kw-co-import">
      <label className="kw-co-file">
        <span>{t("import.pick")}</span>
        <input
          type="file"
          accept=".csv,.txt,text/csv"
          aria-label={t("import.pick")}
          onChange={(e) => void pick(e.target.files?.[0] ?? null)}
        />
      </label>
      <p className="kw-co-muted">
        {t("import.hint", { rows: usNumber(MAX_CSV_ROWS) })}{" "}
        <a href={example} download={EXAMPLE_CSV_NAME}>
          {t("import.example")}
        </a>
      </p>
      <p className="kw-co-muted">{t("import.headers")}</p>
      {error && (
        <p className="kw-co-error" role="alert">
          {error}
        </p>
      )}
      {preview && (
        <>
          <table className="kw-co-map">
            <tbody>
              {preview.columns.map((c) => {
                const key = String(c.index);
                const value = mapping[key] ?? "ignore";
                return (
                  <tr key={key}>
                    <td>
                      <strong>{c.header}</strong>
                      <div className="kw-co-muted">{c.samples.join(" · ")}</div>
                    </td>
                    <td>
                      <SelectField
                        label={t("import.target", { header: c.header })}
                        value={targetOf(value)}
                        onChange={(e) => setMapping(remap(mapping, key, e.target.value, c.header))}
                      >
                        {IMPORT_TARGETS.map(([v, label]) => (
                          <option key={v} value={v}>
                            {label}
                          </option>
                        ))}
                      </SelectField>
                      {value.startsWith("custom:") && (
                        <Field
                          label={t("import.customName")}
                          value={value.slice(7)}
                          maxLength={CUSTOM_NAME_MAX}
                          onChange={(e) => setMapping({ ...mapping, [key]: `custom:${e.target.value}` })}
                        />
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <p className="kw-co-import-counts" role="status">
            {!hasWebsite
              ? t("import.needWebsite")
              : unnamedCustom(mapping)
                ? t("import.nameCustom")
                : [
                    t("import.new", { n: counts?.new ?? 0 }),
                    t("import.existing", { n: counts?.existing ?? 0 }),
                    t("import.refused", { n: counts?.refused ?? 0 }),
                  ].join(" · ")}
          </p>
          <fieldset className="kw-co-options">
            <legend>{t("import.duplicates")}</legend>
            <label>
              <input type="radio" name="dup" checked={!update} onChange={() => setUpdate(false)} /> {t("import.skip")}{" "}
              <span className="kw-co-muted">{t("import.skipHint")}</span>
            </label>
            <label>
              <input type="radio" name="dup" checked={update} onChange={() => setUpdate(true)} /> {t("import.update")}{" "}
              <span className="kw-co-muted">{t("import.updateHint")}</span>
            </label>
          </fieldset>
          <Switch checked={enrich} onChange={setEnrich} label={t("import.enrich")} />
          <p className="kw-co-muted">{t("import.enrichHint")}</p>
        </>
      )}
      <div className="kw-co-actions">
        <Button onClick={onClose}>{t("cancel")}</Button>
        <Button variant="primary" onClick={() => void run()} disabled={!canImport}>
          {t("import.submit")}
        </Button>
      </div>
    </div>
  );
}
