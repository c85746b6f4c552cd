// Times offered for "later": snoozing a message here, sending later in compose. A choice is a
// label and a local time; the picker's own field works in local minutes.
import { t } from "./texts";

export interface LaterChoice {
  /** What the menu shows beside the long date. */
  label: string;
  /** Unix ms. */
  at: number;
}

const at = (d: Date, daysAhead: number, hour: number) =>
  new Date(d.getFullYear(), d.getMonth(), d.getDate() + daysAhead, hour, 0, 0, 0).getTime();

/**
 * "Later today" (the local hour + 3, offered only before 18:00), "Tomorrow morning" (08:00) and
 * "Monday morning" (08:00 on the next Monday: 7 days ahead on a Monday, 1 on a Sunday); a choice
 * whose time equals an earlier one is dropped.
 */
export function snoozeChoices(now: number): LaterChoice[] {
  const d = new Date(now);
  const hour = d.getHours();
  const all: LaterChoice[] = [];
  if (hour < 18) all.push({ label: t("later.laterToday"), at: at(d, 0, hour + 3) });
  all.push({ label: t("later.tomorrowMorning"), at: at(d, 1, 8) });
  all.push({ label: t("later.mondayMorning"), at: at(d, (8 - d.getDay()) % 7 || 7, 8) });
  return all.filter((c, i) => all.findIndex((o) => o.at === c.at) === i);
}

/** A picked time must lie more than this far ahead. */
export const PICK_AHEAD_MS = 60000;

const pad = (n: number) => String(n).padStart(2, "0");

/** A time as the local date-and-time field writes it, to the minute ("2026-03-05T08:00"). */
export function toLocalInput(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The field's text as a local time; null when it is not one. */
export function fromLocalInput(text: string): number | null {
  const m = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  const t = new Date(y, mo - 1, d, h, mi).getTime();
  return Number.isFinite(t) ? t : null;
}

/** The field's first value: tomorrow at 08:00. */
export const pickerStart = (now: number) => at(new Date(now), 1, 8);

/** The earliest value the field allows: one minute from now, to the minute. */
export const earliestPick = (now: number) => toLocalInput(now + PICK_AHEAD_MS);
