// The attach-from-files dialog the composer opens: the account's files with a tick box each,
// already attached ones dimmed, moved through with the arrow keys, attached with Ctrl or Cmd +
// Enter or the footer's button. Nothing is uploaded again: the composer's action gets the rows.
import { useRef, useState, type KeyboardEvent } from "react";
import type { FileKind, FileRow } from "../engine/contract";
import { errorText } from "../engine/errors";
import { Button, Dialog, Icon, SearchInput } from "../kit";
import { formatSize } from "../texts/format";
import { FileRowText } from "./FileRowView";
import { FILE_KINDS } from "./kinds";
import { FileListBody, useFileList, useSearchText } from "./list";
import "./files.css";
import { t } from "./texts";

export const ATTACH_DIALOG_WIDTH = 460;
/** Reaching one of the last rows by key asks for the next page. */
const LOAD_AHEAD_ROWS = 3;

export interface AttachFromFilesProps {
  open: boolean;
  accountId: string;
  /** Ids of the files the draft already holds. */
  attached: ReadonlySet<string>;
  onAttach: (rows: FileRow[]) => Promise<void>;
  onClose: () => void;
  now?: () => number;
}

export function footerText(chosen: readonly FileRow[]): string {
  if (chosen.length === 0) return t("files.attach.none");
  const size = formatSize(chosen.reduce((sum, r) => sum + r.sizeBytes, 0));
  return chosen.length === 1
    ? t("files.attach.selected.one", { size })
    : t("files.attach.selected.other", { count: chosen.length, size });
}

/** The row keys move to: ArrowDown, ArrowUp, Home, End; null for any other key. */
export function movedTo(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return Math.min(count - 1, index + 1);
    case "ArrowUp":
      return Math.max(0, index - 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** The row that takes the tab stop: the last chosen one still listed, else the first. */
export function tabStop(rows: readonly FileRow[], chosen: readonly FileRow[]): number {
  for (let i = chosen.length - 1; i >= 0; i--) {
    const at = rows.findIndex((r) => r.id === chosen[i].id);
    if (at >= 0) return at;
  }
  return 0;
}

export function AttachFromFiles(props: AttachFromFilesProps) {
  // A fresh body on every opening: all kinds, no search, nothing chosen, no error.
  const [opening, setOpening] = useState(0);
  const [wasOpen, setWasOpen] = useState(props.open);
  if (props.open !== wasOpen) {
    setWasOpen(props.open);
    if (props.open) setOpening(opening + 1);
  }
  return (
    <Dialog open={props.open} title={t("files.attach.action")} width={ATTACH_DIALOG_WIDTH} onClose={props.onClose}>
      <AttachBody key={opening} {...props} />
    </Dialog>
  );
}

function AttachBody({ accountId, attached, onAttach, onClose, now = Date.now }: AttachFromFilesProps) {
  const [kind, setKind] = useState<FileKind>("all");
  const [query, setQuery] = useState("");
  const [chosen, setChosen] = useState<FileRow[]>([]);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const search = useSearchText(query);
  const list = useFileList(accountId, true, kind, search);
  const listRef = useRef<HTMLDivElement>(null);
  const rows = list.rows;
  const stop = tabStop(rows, chosen);
  const at = now();

  const press = (row: FileRow) => {
    if (attached.has(row.id)) {
      setNote(t("files.attach.alreadyLabel", { name: row.filename }));
      return;
    }
    setNote(null);
    setChosen((c) => (c.some((r) => r.id === row.id) ? c.filter((r) => r.id !== row.id) : [...c, row]));
  };

  const attach = async () => {
    if (chosen.length === 0 || running) return;
    setRunning(true);
    setError(null);
    try {
      await onAttach(chosen);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };

  const onRowKey = (e: KeyboardEvent<HTMLElement>, index: number) => {
    const next = movedTo(e.key, index, rows.length);
    if (next === null) return;
    e.preventDefault();
    listRef.current?.querySelectorAll<HTMLElement>("[role=option]")[next]?.focus();
    if (next >= rows.length - LOAD_AHEAD_ROWS) list.loadMore();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void attach();
    }
  };

  return (
    <div className="kw-files-attach" onKeyDown={onKey}>
      <p className="kw-files-attach-intro">{t("files.attach.subtitle")}</p>
      <div className="kw-files-attach-filters">
        <SearchInput value={query} placeholder={t("files.search")} aria-label={t("files.search")} onChange={setQuery} />
        <select
          className="kw-input"
          aria-label={t("files.show")}
          value={kind}
          onChange={(e) => setKind(e.target.value as FileKind)}
        >
          {FILE_KINDS.map((k) => (
            <option key={k.id} value={k.id}>
              {t(k.label)}
            </option>
          ))}
        </select>
      </div>
      <div className="kw-files-attach-body">
        <FileListBody
          list={list}
          filtered={kind !== "all" || search !== ""}
          label={t("files.attach.action")}
          listRef={listRef}
          role="listbox"
          multiselectable
        >
          {rows.map((row, i) => {
            const already = attached.has(row.id);
            const picked = chosen.some((r) => r.id === row.id);
            return (
              <div
                key={row.id}
                role="option"
                aria-selected={picked}
                aria-disabled={already || undefined}
                tabIndex={i === stop ? 0 : -1}
                className={`kw-files-row kw-files-pick${already ? " kw-files-attached" : ""}${picked ? " kw-active" : ""}`}
                onClick={() => press(row)}
                onKeyDown={(e) => {
                  if ((e.key === " " || e.key === "Enter") && !e.ctrlKey && !e.metaKey) {
                    e.preventDefault();
                    press(row);
                  } else onRowKey(e, i);
                }}
              >
                <span className={`kw-files-tick${picked ? " kw-on" : ""}`} aria-hidden="true">
                  {picked && <Icon name="check" size={12} />}
                </span>
                <FileRowText row={row} now={at} />
                {already && <span className="kw-sr-only">{t("files.attach.already")}</span>}
              </div>
            );
          })}
        </FileListBody>
      </div>
      {note && (
        <p className="kw-files-attach-note" role="status">
          {note}
        </p>
      )}
      {error && (
        <p className="kw-files-attach-error" role="alert">
          {error}
        </p>
      )}
      <footer className="kw-files-attach-foot">
        <span className="kw-files-attach-sum">{footerText(chosen)}</span>
        <Button onClick={onClose}>{t("action.cancel")}</Button>
        <Button variant="primary" disabled={chosen.length === 0 || running} onClick={() => void attach()}>
          {t(running ? "files.attach.attaching" : "files.attach.confirm")}
        </Button>
      </footer>
    </div>
  );
}

export default AttachFromFiles;
