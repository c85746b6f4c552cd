import {
  useId,
  type ButtonHTMLAttributes,
  type CSSProperties,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
  type Ref,
  type SelectHTMLAttributes,
} from "react";
import { translate } from "../texts/translate";
import { Icon, type IconName } from "./icons";
import { idRefs, Tooltip } from "./Tooltip";

// ---- buttons ----

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "disabled"> & {
  variant?: "primary" | "secondary";
  icon?: IconName;
  danger?: boolean;
  disabled?: boolean;
  /** Why the button is off: it stays focusable and says so, instead of going silent. */
  disabledReason?: string | null;
};

export function Button({
  variant = "secondary",
  icon,
  danger,
  disabled,
  disabledReason,
  className,
  onClick,
  children,
  ...rest
}: ButtonProps) {
  const cls = `kw-btn kw-btn-${variant}${danger ? " kestrelwing-btn-danger" : ""}${className ? ` ${className}` : ""}`;
  if (disabledReason) {
    // The reason is the tooltip, which describes the button: read once, after the button's name.
    return (
      <Tooltip text={disabledReason}>
        <button
          {...rest}
          type={rest.type ?? "button"}
          className={cls}
          aria-disabled="true"
          data-reason=""
          onClick={(e) => e.preventDefault()}
        >
          {icon && <Icon name={icon} size={15} />}
          {children}
        </button>
      </Tooltip>
    );
  }
  return (
    <button {...rest} type={rest.type ?? "button"} className={cls} disabled={disabled} onClick={onClick}>
      {icon && <Icon name={icon} size={15} />}
      {children}
    </button>
  );
}

export function IconButton({
  icon,
  title,
  bordered,
  className,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { icon: IconName; title: string; bordered?: boolean }) {
  return (
    // Named by its title alone: a label beside the title would be read twice, as name and description.
    <button
      {...rest}
      type={rest.type ?? "button"}
      title={title}
      className={`kw-icon-btn${bordered ? " kw-bordered" : ""}${className ? ` ${className}` : ""}`}
    >
      <Icon name={icon} size={16} />
    </button>
  );
}

// ---- badges and chips ----

export type BadgeKind = "green" | "blue" | "amber" | "red" | "purple" | "gray";
const BADGE_KINDS: readonly string[] = ["green", "blue", "amber", "red", "purple", "gray"];

/** Delivery status → badge colour. */
export const STATUS_BADGE: Readonly<Record<string, BadgeKind>> = {
  delivered: "green",
  sent: "blue",
  opened: "blue",
  clicked: "purple",
  bounced: "red",
  failed: "red",
  complained: "red",
  queued: "gray",
  draft: "gray",
  scheduled: "amber",
  pending: "amber",
};

export function badgeKind(kind: string): BadgeKind {
  return (BADGE_KINDS.includes(kind) ? kind : "gray") as BadgeKind;
}

export function Badge({ kind = "gray", children }: { kind?: string; children: ReactNode }) {
  return <span className={`kw-badge kw-badge-${badgeKind(kind)}`}>{children}</span>;
}

export function LabelChip({ color, children }: { color: string; children: ReactNode }) {
  // The label colour with alpha 0x18 as the tint.
  return (
    <span className="kw-label-chip" style={{ background: `${color}18`, color }}>
      {children}
    </span>
  );
}

export function FilterChip({
  pressed,
  count,
  onClick,
  children,
}: {
  pressed: boolean;
  count?: number;
  onClick?: () => void;
  children: ReactNode;
}) {
  return (
    <button type="button" className="kw-chip" aria-pressed={pressed} onClick={onClick}>
      {children}
      {count !== undefined && <span className="kw-chip-count">{count}</span>}
    </button>
  );
}

// ---- layout pieces ----

export function Card({
  children,
  style,
  className,
}: {
  children: ReactNode;
  style?: CSSProperties;
  className?: string;
}) {
  return (
    <div className={`kw-card${className ? ` ${className}` : ""}`} style={style}>
      {children}
    </div>
  );
}

export function PageHeader({
  title,
  subtitle,
  actions,
  marginBottom = 22,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  marginBottom?: number;
}) {
  return (
    <div className="kw-page-header" style={{ marginBottom }}>
      <div className="kw-page-heading">
        <h1 className="kw-page-title">{title}</h1>
        {subtitle && <p className="kw-page-subtitle">{subtitle}</p>}
      </div>
      {actions && <div className="kw-page-actions">{actions}</div>}
    </div>
  );
}

export function SectionHeading({ children }: { children: ReactNode }) {
  return <div className="kw-section-heading">{children}</div>;
}

export function EmptyState({
  icon = "inbox",
  title,
  text,
  children,
}: {
  icon?: IconName;
  title: ReactNode;
  text?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div className="kw-empty">
      <div className="kw-empty-tile">
        <Icon name={icon} size={20} />
      </div>
      <div className="kw-empty-title">{title}</div>
      {text && <div className="kw-empty-text">{text}</div>}
      {children}
    </div>
  );
}

// ---- fields ----

interface FieldFrame {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
}

/** The ids a field's control points at: its hint or error line, and whether it is in error. */
function useFieldLinks(id: string | undefined, frame: FieldFrame, describedBy: string | undefined) {
  const auto = useId();
  const fid = id ?? auto;
  const lineId = `${fid}-line`;
  const line = frame.error ? "error" : frame.hint ? "hint" : null;
  return {
    fid,
    lineId: line ? lineId : undefined,
    control: {
      id: fid,
      "aria-describedby": idRefs(describedBy, line && lineId),
      "aria-invalid": frame.error ? true : undefined,
    },
  };
}

function FieldShell({
  id,
  lineId,
  label,
  hint,
  error,
  children,
}: FieldFrame & { id: string; lineId: string | undefined; children: ReactNode }) {
  return (
    <div className="kw-field">
      <label className="kw-field-label" htmlFor={id}>
        {label}
      </label>
      {children}
      {error ? (
        <div id={lineId} role="alert" className="kw-field-error kw-selectable">
          {error}
        </div>
      ) : (
        hint && (
          <div id={lineId} className="kw-field-hint">
            {hint}
          </div>
        )
      )}
    </div>
  );
}

export function Field({
  label,
  hint,
  error,
  mono,
  id,
  className,
  ...input
}: FieldFrame & InputHTMLAttributes<HTMLInputElement> & { mono?: boolean; ref?: Ref<HTMLInputElement> }) {
  const links = useFieldLinks(id, { label, hint, error }, input["aria-describedby"]);
  return (
    <FieldShell id={links.fid} lineId={links.lineId} label={label} hint={hint} error={error}>
      <input
        {...input}
        {...links.control}
        className={`kw-input${mono ? " kw-mono" : ""}${className ? ` ${className}` : ""}`}
      />
    </FieldShell>
  );
}

export function SelectField({
  label,
  hint,
  error,
  id,
  children,
  ...select
}: FieldFrame & SelectHTMLAttributes<HTMLSelectElement>) {
  const links = useFieldLinks(id, { label, hint, error }, select["aria-describedby"]);
  return (
    <FieldShell id={links.fid} lineId={links.lineId} label={label} hint={hint} error={error}>
      <select {...select} {...links.control} className="kw-input">
        {children}
      </select>
    </FieldShell>
  );
}

export function SearchInput({
  value,
  onChange,
  placeholder,
  ...rest
}: Omit<InputHTMLAttributes<HTMLInputElement>, "onChange"> & { value: string; onChange: (v: string) => void }) {
  return (
    <div className="kw-search">
      <Icon name="search" size={15} />
      <input
        {...rest}
        type="search"
        value={value}
        placeholder={placeholder}
        aria-label={rest["aria-label"] ?? placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}

// ---- table ----

export interface Column<T> {
  key: string;
  header: ReactNode;
  cell: (row: T) => ReactNode;
}

/** Controls a row may hold; pressing one is that control's business, not the row's. */
const ROW_CONTROLS =
  'a[href], button, input, select, textarea, label, summary, [role="button"], [role="link"], [role="checkbox"], [role="menuitem"], [contenteditable="true"]';

function fromControlInRow(e: MouseEvent<HTMLElement> | KeyboardEvent<HTMLElement>): boolean {
  const control = (e.target as Element).closest?.(ROW_CONTROLS);
  return !!control && control !== e.currentTarget && e.currentTarget.contains(control);
}

type TableProps<T> = { columns: Column<T>[]; rows: T[]; rowKey: (row: T) => string } & (
  | { onRowClick?: undefined; rowLabel?: (row: T) => string }
  /** A row that opens something is focusable and needs a name of its own. */
  | { onRowClick: (row: T) => void; rowLabel: (row: T) => string }
);

export function DataTable<T>({ columns, rows, rowKey, onRowClick, rowLabel }: TableProps<T>) {
  return (
    <Card className="kw-table">
      <table>
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.key}>{c.header}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr
              key={rowKey(row)}
              className={onRowClick ? "kw-row kw-row-click" : "kw-row"}
              tabIndex={onRowClick ? 0 : undefined}
              aria-label={rowLabel?.(row)}
              onClick={
                onRowClick &&
                ((e) => {
                  if (!fromControlInRow(e)) onRowClick(row);
                })
              }
              onKeyDown={
                onRowClick &&
                ((e) => {
                  if ((e.key === "Enter" || e.key === " ") && e.target === e.currentTarget) {
                    e.preventDefault();
                    onRowClick(row);
                  }
                })
              }
            >
              {columns.map((c) => (
                <td key={c.key}>{c.cell(row)}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </Card>
  );
}

// ---- notice ----

/** A flash line: text beginning with "!" is an error, shown without the "!". */
export function Notice({
  text,
  onDismiss,
  action,
}: {
  text: string;
  onDismiss?: () => void;
  action?: { label: string; onClick: () => void };
}) {
  const error = text.startsWith("!");
  return (
    <div role={error ? "alert" : "status"} className={`kw-notice ${error ? "kw-notice-error" : "kw-notice-status"}`}>
      <Icon name={error ? "close" : "check"} size={15} />
      <span className="kw-notice-text kw-selectable">{error ? text.slice(1) : text}</span>
      {action && (
        <button type="button" className="kw-notice-action" onClick={action.onClick}>
          {action.label}
        </button>
      )}
      {onDismiss && <IconButton icon="close" title={translate("action.dismiss")} onClick={onDismiss} />}
    </div>
  );
}

// ---- avatar and marks ----

/** Up to two initials: punctuation splits words, so "O'Brien" gives "OB". */
export function initials(name: string | null | undefined): string {
  const words = (name || "?")
    .replace(/[^\p{L}\p{N}\s]/gu, " ")
    .trim()
    .split(/\s+/)
    .filter(Boolean);
  if (words.length === 0) return "?";
  const first = (w: string) => [...w][0] ?? "";
  return (first(words[0]) + (words[1] ? first(words[1]) : "")).toUpperCase();
}

export const AVATAR_NEUTRAL = "#8b919d";

export function Avatar({
  name,
  color,
  size = 36,
}: {
  name: string | null | undefined;
  color?: string | null;
  size?: number;
}) {
  return (
    <span
      className="kw-avatar"
      aria-hidden="true"
      style={{ width: size, height: size, fontSize: Math.round(size * 0.36), background: color || AVATAR_NEUTRAL }}
    >
      {initials(name)}
    </span>
  );
}

export function Logo({ size = 32 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" style={{ display: "block", flex: "none" }}>
      <rect width="64" height="64" rx="15" fill="var(--c-accent)" />
      <path
        d="M46 18L27.5 36.5M46 18L34 48l-6.5-11.5L16 30z"
        fill="none"
        stroke="#fff"
        strokeWidth="4.5"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

export function Wordmark({ tile = 32, word = 18, subtitle }: { tile?: number; word?: number; subtitle?: ReactNode }) {
  return (
    <span className="kw-wordmark">
      <Logo size={tile} />
      <span>
        <span className="kw-wordmark-word" style={{ fontSize: word, display: "block" }}>
          kestrelwing
        </span>
        {subtitle && <span className="kw-wordmark-sub">{subtitle}</span>}
      </span>
    </span>
  );
}
