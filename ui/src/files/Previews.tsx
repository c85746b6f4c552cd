// A file's preview: nothing for kinds the page never shows or files too large to fetch, the
// table of a sheet or CSV from the engine, and the bytes from the shell for images, video, audio,
// text and PDF pages. Bytes and tables are cached per file; media get an object URL of their own.
import { useQuery } from "@tanstack/react-query";
import { lazy, Suspense, useCallback, useState } from "react";
import { files, mailClient } from "../engine/client";
import type { FileRow, TablePreview } from "../engine/contract";
import { errorText } from "../engine/errors";
import { KindTile } from "./FileRowView";
import { PREVIEW_MAX_BYTES, previewOf, TEXT_PREVIEW_BYTES } from "./kinds";
import { t } from "./texts";

const PdfPreview = lazy(() => import("./PdfPreview"));

export const BYTES_FRESH_MS = 300000;
export const BYTES_KEPT_MS = 60000;
export const TABLE_FRESH_MS = 300000;
/** A cut sheet's limits and how many sheets come at most, as the engine keeps them. */
export const TABLE_ROWS = 1000;
export const TABLE_COLS = 50;
export const TABLE_SHEETS = 10;

export const fileBytesKey = (accountId: string, fileId: string) => ["file-bytes", accountId, fileId] as const;
export const fileTableKey = (accountId: string, fileId: string) => ["file-table", accountId, fileId] as const;

function Message({ text, role }: { text: string; role?: string }) {
  return (
    <p className="kw-files-preview-note" role={role}>
      {text}
    </p>
  );
}

export function FilePreview({ accountId, file }: { accountId: string; file: FileRow }) {
  const preview = previewOf(file.contentType, file.filename);
  if (preview.kind === "none") return <Message text={t("files.noPreview")} />;
  if (file.sizeBytes > PREVIEW_MAX_BYTES) return <Message text={t("files.tooLargeToPreview")} />;
  if (preview.kind === "table") return <TableView accountId={accountId} file={file} />;
  return <BytesView accountId={accountId} file={file} kind={preview.kind} blobType={preview.blobType} />;
}

function BytesView({
  accountId,
  file,
  kind,
  blobType,
}: {
  accountId: string;
  file: FileRow;
  kind: string;
  blobType: string;
}) {
  const bytes = useQuery({
    queryKey: fileBytesKey(accountId, file.id),
    queryFn: () => files.bytes({ accountId, partId: file.id, filename: file.filename }),
    staleTime: BYTES_FRESH_MS,
    gcTime: BYTES_KEPT_MS,
    retry: false,
  });
  if (bytes.isPending) return <Message text={t("files.opening", { name: file.filename })} role="status" />;
  if (bytes.isError) return <Message text={errorText(bytes.error)} role="alert" />;
  if (kind === "text") return <TextView bytes={bytes.data} />;
  if (kind === "pdf")
    return (
      <Suspense fallback={<Message text={t("files.opening", { name: file.filename })} role="status" />}>
        <PdfPreview bytes={bytes.data} />
      </Suspense>
    );
  return <MediaView bytes={bytes.data} type={blobType} kind={kind as "image" | "video" | "audio"} file={file} />;
}

/**
 * A ref that gives a media element an object URL of the bytes under the type, revoked when the
 * element goes (or the bytes change).
 */
export function useObjectUrl<T extends HTMLImageElement | HTMLMediaElement>(bytes: Uint8Array, type: string) {
  return useCallback(
    (el: T | null) => {
      if (!el) return;
      const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
      el.src = url;
      return () => URL.revokeObjectURL(url);
    },
    [bytes, type],
  );
}

function MediaView({
  bytes,
  type,
  kind,
  file,
}: {
  bytes: Uint8Array;
  type: string;
  kind: "image" | "video" | "audio";
  file: FileRow;
}) {
  const image = useObjectUrl<HTMLImageElement>(bytes, type);
  const media = useObjectUrl<HTMLMediaElement>(bytes, type);
  const [failed, setFailed] = useState(false);
  if (failed) return <Message text={t("files.media.failed")} role="alert" />;
  const onError = () => setFailed(true);
  if (kind === "image") return <img ref={image} className="kw-files-image" alt={file.filename} onError={onError} />;
  if (kind === "video") return <video ref={media} className="kw-files-video" controls playsInline onError={onError} />;
  return (
    <div className="kw-files-audio">
      <KindTile kind={file.kind} filename={file.filename} size={64} />
      <audio ref={media} controls onError={onError} aria-label={file.filename} />
    </div>
  );
}

/** The first 1 MiB as UTF-8 (bad sequences replaced, a leading byte-order mark dropped). */
export function previewText(bytes: Uint8Array): { text: string; truncated: boolean } {
  const text = new TextDecoder("utf-8", { fatal: false, ignoreBOM: false }).decode(
    bytes.subarray(0, TEXT_PREVIEW_BYTES),
  );
  return { text, truncated: bytes.length > TEXT_PREVIEW_BYTES };
}

function TextView({ bytes }: { bytes: Uint8Array }) {
  const { text, truncated } = previewText(bytes);
  return (
    <>
      {truncated && <Message text={t("files.textTruncated", { size: "1 MB" })} />}
      <pre className="kw-files-text">{text}</pre>
    </>
  );
}

// ---- tables ----------------------------------------------------------------------------------------

/** The grid of a sheet: every row padded to the longest row's length. */
export function gridOf(rows: readonly (readonly string[])[]): string[][] {
  const width = rows.reduce((w, r) => Math.max(w, r.length), 0);
  return rows.map((r) => Array.from({ length: width }, (_, i) => r[i] ?? ""));
}

function TableView({ accountId, file }: { accountId: string; file: FileRow }) {
  const table = useQuery({
    queryKey: fileTableKey(accountId, file.id),
    queryFn: () => mailClient.filesTable(accountId, file.id, file.filename),
    staleTime: TABLE_FRESH_MS,
    retry: false,
  });
  if (table.isPending) return <Message text={t("files.opening", { name: file.filename })} role="status" />;
  if (table.isError) return <Message text={errorText(table.error)} role="alert" />;
  return <Sheets table={table.data} />;
}

export function Sheets({ table }: { table: TablePreview }) {
  const [chosen, setChosen] = useState(0);
  if (table.sheets.length === 0) return <Message text={t("files.noPreview")} />;
  const index = Math.min(chosen, table.sheets.length - 1);
  const sheet = table.sheets[index];
  const grid = gridOf(sheet.rows);
  return (
    <div className="kw-files-table">
      {table.sheets.length > 1 && (
        <div className="kw-files-sheets" role="tablist" aria-label={t("files.table.sheets")}>
          {table.sheets.map((s, i) => (
            <button
              key={i}
              type="button"
              role="tab"
              aria-selected={i === index}
              className={`kw-files-sheet${i === index ? " kw-active" : ""}`}
              onClick={() => setChosen(i)}
            >
              {s.name || String(i + 1)}
            </button>
          ))}
        </div>
      )}
      {sheet.truncated && <Message text={t("files.table.truncated", { rows: TABLE_ROWS, cols: TABLE_COLS })} />}
      {table.moreSheets && <Message text={t("files.table.moreSheets", { count: TABLE_SHEETS })} />}
      <div className="kw-files-grid-wrap">
        <table className="kw-files-grid">
          <tbody>
            {grid.map((row, r) => (
              <tr key={r}>{row.map((cell, c) => (r === 0 ? <th key={c}>{cell}</th> : <td key={c}>{cell}</td>))}</tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
