// One row of the mail list. The avatar of a server row is its check control (a separate button,
// so the row and the check each take keyboard focus); the rest of the row presses it.
import { memo, type KeyboardEvent, type MouseEvent } from "react";
import { Badge, Icon, LabelChip, Tooltip } from "../../kit";
import { t } from "../texts";
import type { GroupRow } from "./grouping";
import { discColor, rowChip, rowInitials, rowName, rowTime, showsStack, showsThreadCount } from "./rowLook";

export interface RowProps {
  row: GroupRow;
  folder: string;
  compact: boolean;
  selected: boolean;
  checked: boolean;
  now: number;
  onPress: (row: GroupRow, keys: { shiftKey: boolean; metaKey: boolean; ctrlKey: boolean }) => void;
  onCheck: (id: string) => void;
}

function Disc({
  row,
  size,
  checked,
  checkable,
  onCheck,
}: {
  row: GroupRow;
  size: number;
  checked: boolean;
  checkable: boolean;
  onCheck: (id: string) => void;
}) {
  const style = { width: size, height: size, fontSize: Math.round(size * 0.36) };
  const face = (
    <span className="kw-row-disc" style={{ ...style, background: discColor(row) }} aria-hidden="true">
      {rowInitials(row)}
    </span>
  );
  if (!checkable) return <span className="kw-row-avatar">{face}</span>;
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      aria-label={t("selection.selectOne")}
      className={`kw-row-avatar kw-row-check${checked ? " kw-checked" : ""}`}
      style={style}
      onClick={(e) => {
        e.stopPropagation();
        onCheck(row.id);
      }}
    >
      {checked ? (
        <span className="kw-row-disc kw-row-disc-checked" style={style} aria-hidden="true">
          <Icon name="check" size={Math.round(size * 0.5)} />
        </span>
      ) : (
        <>
          {face}
          <span className="kw-row-ring" style={style} aria-hidden="true" />
        </>
      )}
    </button>
  );
}

function RowView({ row, folder, compact, selected, checked, now, onPress, onCheck }: RowProps) {
  const chip = rowChip(row);
  const time = rowTime(row, folder, now);
  const stack = showsStack(row, folder);
  const press = (e: MouseEvent | KeyboardEvent) =>
    onPress(row, { shiftKey: e.shiftKey, metaKey: e.metaKey, ctrlKey: e.ctrlKey });
  const name = rowName(row);
  const subject = row.subject || t("list.noSubject");
  const timeText = (
    <span className="kw-row-time">
      {time.icon && <Icon name={time.icon} size={12} />}
      {time.text}
    </span>
  );
  const cls = [
    "kw-row-wrap",
    compact ? "kw-compact" : "kw-comfortable",
    selected ? "kw-selected" : "",
    row.unread ? "kw-unread" : "",
    stack ? "kw-row-stack" : "",
    row.outgoing && row.pending ? "kw-pending" : "",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={cls} data-row-id={row.id}>
      <Disc
        row={row}
        size={compact ? 26 : 34}
        checked={checked}
        checkable={row.source === "server"}
        onCheck={onCheck}
      />
      <div
        role="button"
        tabIndex={0}
        className="kw-row"
        aria-current={selected ? "true" : undefined}
        aria-label={`${name}, ${subject}`}
        onClick={press}
        onKeyDown={(e) => {
          if (e.key !== "Enter") return;
          e.preventDefault();
          press(e);
        }}
      >
        <div className="kw-row-line">
          {row.unread && <span className="kw-row-dot" aria-hidden="true" />}
          <span className="kw-row-name">{name}</span>
          {showsThreadCount(row, folder) && <span className="kw-row-count">{row.threadCount}</span>}
          {chip && <Badge kind={chip.kind}>{chip.text}</Badge>}
          <span className="kw-row-fill" />
          {row.starred && <Icon name="star" size={13} style={{ color: "var(--c-warning)" }} />}
          {row.hasAttachments && <Icon name="paperclip" size={13} />}
          {time.tooltip ? <Tooltip text={time.tooltip}>{timeText}</Tooltip> : timeText}
        </div>
        <div className="kw-row-subject">{subject}</div>
        {!compact && (
          <div className="kw-row-third">
            <span className="kw-row-snippet">{row.snippet}</span>
            {row.label && <LabelChip color={row.labelColor ?? "#8b919d"}>{row.label}</LabelChip>}
          </div>
        )}
      </div>
    </div>
  );
}

const sameIds = (a: string[] | undefined, b: string[] | undefined) =>
  a === b || (a !== undefined && b !== undefined && a.length === b.length && a.every((x, i) => x === b[i]));

/** Two rows read the same: every field equal, the id lists by content (grouping makes new rows each time). */
export function sameRow(a: GroupRow, b: GroupRow): boolean {
  if (a === b) return true;
  for (const k of Object.keys(a) as (keyof GroupRow)[]) {
    if (k === "groupIds" || k === "groupUnreadIds") {
      if (!sameIds(a[k], b[k])) return false;
    } else if (a[k] !== b[k]) return false;
  }
  return Object.keys(a).length === Object.keys(b).length;
}

/** Rows render again only when their own props change: one changed message redraws one row. */
export const Row = memo(RowView, (a, b) => {
  const { row: ra, ...pa } = a;
  const { row: rb, ...pb } = b;
  return (Object.keys(pa) as (keyof typeof pa)[]).every((k) => pa[k] === pb[k]) && sameRow(ra, rb);
});
