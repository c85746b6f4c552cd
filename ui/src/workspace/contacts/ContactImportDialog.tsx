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

/** The result's main line. */
export function importResultLine(result: Pick<ImportResult, "created" | "headerDetected">): string {
  if (result.created === 0)
    return "No new contacts were added. Every row in the file was skipped. Fix the rows below and import the file again.";
  const bracket = result.headerDetected ? " (header row detected)" : "";
  return `${counted(result.created, "contact", "contacts")} added${bracket}. They are in the table now.`;
}

/** The rows the quick import left out: duplicates and the like, and the invalid ones. */
export const rowsLeftOut = (result: Pick<ImportResult, "skipped" | "invalid">) =>
  (result.skipped ?? 0) + (result.invalid ?? 0);

/** What the list says once the dialog closes on a result. */
export function importClosingLine(result: Pick<ImportResult, "created" | "skipped" | "invalid">): string {
  const imported = `Imported ${counted(result.created, "contact", "contacts")}.`;
  const left = rowsLeftOut(result);
  return left > 0 ? `${imported} ${counted(left, "row", "rows")} skipped.` : imported;
}

export function SkippedRows({ rows }: { rows: SkippedRow[] }) {
  if (rows.length === 0) return null;
  return (
    <details className="kw-ct-skipped">
      <summary>{`Show the first ${usNumber(rows.length)} skipped rows`}</summary>
      <ul>
        {rows.map((r) => (
          <li key={`${r.line}-${r.email ?? ""}`}>
            <span className="kw-mono">L{r.line}</span> {r.email ?? "No email"} — {r.reason}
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
    <Dialog open={props.open} title="Import contacts" width={560} onClose={close}>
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
      setError(messageOr(e, "Import failed. Check the file and try again."));
    } finally {
      setBusy(false);
    }
  };
  if (result) {
    return (
      <div className="kw-ct-form" data-result="">
        <div className="kw-ct-stats">
          <div>
            <strong>{usNumber(result.created)}</strong> Imported
          </div>
          <div>
            <strong>{usNumber(rowsLeftOut(result))}</strong> Skipped
          </div>
          <div>
            <strong>{usNumber(result.total)}</strong> Rows in file
          </div>
        </div>
        <p>{importResultLine(result)}</p>
        <Reasons reasons={result.reasons} />
        <SkippedRows rows={result.skippedRows ?? []} />
        <div className="kw-ct-dialog-actions">
          <Button variant="primary" onClick={onDone}>
            Done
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
        <strong>{file ? file.name : "Drop a file here or click to pick one"}</strong>
        <span>
          {file ? `${fileSizeKb(file.size)}. Click to pick a different file.` : "CSV up to 10 MB, vCard up to 25 MB"}
        </span>
      </button>
      <input
        ref={input}
        type="file"
        hidden
        accept={ACCEPTED_FILES}
        aria-label="Contacts file"
        onChange={(e) => setFile(e.target.files?.[0] ?? null)}
      />
      <ul className="kw-ct-columns">
        <li>
          <strong>A</strong> name (optional)
        </li>
        <li>
          <strong>B</strong> email (required)
        </li>
        <li>
          <strong>C</strong> audience (optional): the name of an existing audience; blank goes to{" "}
          {defaultAudienceName(audiences)}
        </li>
      </ul>
      <div className="kw-ct-explainer">
        <img
          className="kw-light-only"
          src="/illustrations/csv-explainer.webp"
          width={1600}
          height={795}
          alt="A spreadsheet with name in column A, email in column B and audience in column C"
        />
        <img className="kw-dark-only" src="/illustrations/csv-explainer-dark.webp" width={1600} height={795} alt="" />
      </div>
      {audiences.length > 0 && <p className="kw-ct-muted">Your audiences: {audiences.map((a) => a.name).join(", ")}</p>}
      <Button
        icon="download"
        onClick={() => downloadBlob(new Blob([exampleCsv(audiences)], { type: EXAMPLE_CSV_TYPE }), EXAMPLE_CSV_NAME)}
      >
        Download an example CSV
      </Button>
      {error && (
        <p role="alert" className="kw-field-error">
          {error}
        </p>
      )}
      <div className="kw-ct-dialog-actions">
        <Button variant="primary" disabled={!file || busy} onClick={() => void send()}>
          {busy ? "Importing…" : "Import"}
        </Button>
      </div>
    </div>
  );
}
