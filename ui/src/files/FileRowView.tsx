// A file as the lists show it: its kind tile, name, counterpart and size, and when it came.
import type { CSSProperties } from "react";
import type { FileRow } from "../engine/contract";
import { formatSize, relativeTime } from "../texts/format";
import { counterpartText, kindColor, tileText } from "./kinds";

/** The square kind tile: the extension in the kind's colour on a tint of it. */
export function KindTile({ kind, filename, size = 36 }: { kind: string; filename: string; size?: number }) {
  const color = kindColor(kind);
  const style: CSSProperties = {
    width: size,
    height: size,
    color,
    fontSize: size < 40 ? 9.5 : 12,
    background: `color-mix(in srgb, ${color} 13%, var(--c-panel))`,
    boxShadow: `inset 0 0 0 1px color-mix(in srgb, ${color} 28%, var(--c-panel))`,
  };
  return (
    <span className="kw-files-tile kw-mono" style={style} aria-hidden="true">
      {tileText(filename)}
    </span>
  );
}

export function FileRowText({ row, now }: { row: FileRow; now: number }) {
  const at = Date.parse(row.occurredAt);
  return (
    <>
      <KindTile kind={row.kind} filename={row.filename} />
      <span className="kw-files-row-text">
        <strong className="kw-files-row-name">{row.filename}</strong>
        <span className="kw-files-row-sub">
          {counterpartText(row.direction, row.counterpart)}
          {" · "}
          {formatSize(row.sizeBytes)}
        </span>
      </span>
      <span className="kw-files-row-when">{Number.isFinite(at) ? relativeTime(at, now) : ""}</span>
    </>
  );
}
