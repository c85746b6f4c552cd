// The quick import: a CSV or vCard file sent alone, the columns it expects with the two
// explainer pictures, an example file to start from, and the result with its skipped rows.
import { useRef, useState, type DragEvent } from "react";
import { Button, Dialog } from "../../kit";
import { contactsApi, downloadBlob, messageOr, type Audience, type ImportResult, type SkippedRow } from "./api";
import {
  ACCEPTED_FILES,
  counted,
  defaultAudienceName,
  EXAMPLE_CSV_NAME,
  EXAMPLE_CSV_TYPE,
  exampleCsv,
  fileSizeKb,
  usNumber,
} from "./rules";
import { t } from "./texts";

/** The result's main line. */
export function importResultLine(result: Pick<ImportResult, "created" | "headerDetected">): string {
  if (result.created === 0) return t("import.noNewContactsWere");
  const bracket = result.headerDetected ? t("import.headerRowDetected") : "";
  return t("import.addedTheyAreIn", { created: counted(result.created, "contact", "contacts"), bracket });
}

/** The rows the quick import left out: duplicates and the like, and the invalid ones. */
export const rowsLeftOut = (result: Pick<ImportResult, "skipped" | "invalid">) =>
  (result.skipped ?? 0) + (result.invalid ?? 0);

/** What the list says once the dialog closes on a result. */
export function importClosingLine(result: Pick<ImportResult, "created" | "skipped" | "invalid">): string {
  const imported = t("import.imported2", { created: counted(result.created, "contact", "contacts") });
  const left = rowsLeftOut(result);
  return left > 0 ? t("import.skipped2", { imported, left: counted(left, "row", "rows") }) : imported;
}

export function SkippedRows({ rows }: { rows: SkippedRow[] }) {
  if (rows.length === 0) return null;
  return (
    <details className="kw-ct-skipped">
      <summary>{t("import.showTheFirstSkipped", { length: usNumber(rows.length) })}</summary>
      <ul>
        {rows.map((r) => (
          <li key={`${r.line}-${r.email ?? ""}`}>
            <span className="kw-mono">L{r.line}</span> {r.email ?? t("import.noEmail")} — {r.reason}
          </li>
        ))}
      </ul>
    </details>
  );
}

export function Reasons({ reasons }: { reasons: ImportResult["reasons"] }) {
  if (!reasons?.length) return null;
  return (
    <ul className="kw-ct-reasons">
      {reasons.map((r) => (
        <li key={r.reason}>
          {r.reason} <strong>{usNumber(r.count)}</strong>
        </li>
      ))}
    </ul>
  );
}

export interface ContactImportDialogProps {
  open: boolean;
  audiences: Audience[];
  /** The list's status text once a result is closed, or null when nothing was imported. */
  onClose: (text: string | null) => void;
}

export function ContactImportDialog(props: ContactImportDialogProps) {
  const [result, setResult] = useState<ImportResult | null>(null);
  const close = () => {
    const text = result ? importClosingLine(result) : null;
    setResult(null);
    props.onClose(text);
  };
  return (
    <Dialog open={props.open} title={t("import.importContacts")} width={560} onClose={close}>
      {props.open && <ImportBody audiences={props.audiences} result={result} setResult={setResult} onDone={close} />}
    </Dialog>
  );
}

function ImportBody({
  audiences,
  result,
  setResult,
  onDone,
}: {
  audiences: Audience[];
  result: ImportResult | null;
  setResult: (r: ImportResult) => void;
  onDone: () => void;
}) {
  const [file, setFile] = useState<File | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const drop = (e: DragEvent) => {
    e.preventDefault();
    const f = e.dataTransfer.files?.[0];
    if (f) setFile(f);
  };
  const send = async () => {
    if (!file) return;
    setBusy(true);
    setError(null);
    try {
      setResult(await contactsApi.import(file, file.name));
    } catch (e) {
      setError(messageOr(e, t("import.importFailedCheckThe")));
    } finally {
      setBusy(false);
    }
  };
  if (result) {
    return (
      <div className="kw-ct-form" data-result="">
        <div className="kw-ct-stats">
          <div>
            <strong>{usNumber(result.created)}</strong>
            {t("import.imported")}
          </div>
          <div>
            <strong>{usNumber(rowsLeftOut(result))}</strong>
            {t("import.skipped")}
          </div>
          <div>
            <strong>{usNumber(result.total)}</strong>
            {t("import.rowsInFile")}
          </div>
        </div>
        <p>{importResultLine(result)}</p>
        <Reasons reasons={result.reasons} />
        <SkippedRows rows={result.skippedRows ?? []} />
        <div className="kw-ct-dialog-actions">
          <Button variant="primary" onClick={onDone}>
            {t("import.done")}
          </Button>
        </div>
      </div>
    );
  }
  return (
    <div className="kw-ct-form">
      <button
        type="button"
        className="kw-ct-drop"
        onClick={() => input.current?.click()}
        onDragOver={(e) => e.preventDefault()}
        onDrop={drop}
      >
        <strong>{file ? file.name : t("import.dropAFileHere")}</strong>
        <span>{file ? t("import.clickToPickA", { size: fileSizeKb(file.size) }) : t("import.csvUpTo10")}</span>
      </button>
      <input
        ref={input}
        type="file"
        hidden
        accept={ACCEPTED_FILES}
        aria-label={t("import.contactsFile")}
        onChange={(e) => setFile(e.target.files?.[0] ?? null)}
      />
      <ul className="kw-ct-columns">
        <li>
          <strong>A</strong>
          {t("import.nameOptional")}
        </li>
        <li>
          <strong>B</strong>
          {t("import.emailRequired")}
        </li>
        <li>
          <strong>C</strong>
          {t("import.audienceOptionalTheName")} {defaultAudienceName(audiences)}
        </li>
      </ul>
      <div className="kw-ct-explainer">
        <img
          className="kw-light-only"
          src="/illustrations/csv-explainer.webp"
          width={1600}
          height={795}
          alt={t("import.aSpreadsheetWithName")}
        />
        <img className="kw-dark-only" src="/illustrations/csv-explainer-dark.webp" width={1600} height={795} alt="" />
      </div>
      {audiences.length > 0 && (
        <p className="kw-ct-muted">
          {t("import.yourAudiences")}
          {audiences.map((a) => a.name).join(", ")}
        </p>
      )}
      <Button
        icon="download"
        onClick={() => downloadBlob(new Blob([exampleCsv(audiences)], { type: EXAMPLE_CSV_TYPE }), EXAMPLE_CSV_NAME)}
      >
        {t("import.downloadAnExampleCsv")}
      </Button>
      {error && (
        <p role="alert" className="kw-field-error">
          {error}
        </p>
      )}
      <div className="kw-ct-dialog-actions">
        <Button variant="primary" disabled={!file || busy} onClick={() => void send()}>
          {busy ? t("import.importing") : t("import.import")}
        </Button>
      </div>
    </div>
  );
}
