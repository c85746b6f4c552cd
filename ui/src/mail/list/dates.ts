// The mail list's dates: the near date of a coming time (snooze, scheduled send), the long date
// of notes and flashes, and the local calendar day a conversation is split by.
import { clockTime } from "../../texts/format";
import { dateFormat } from "../../texts/intl";

/** Six days: a near date closer than this (or already past) names its weekday. */
export const NEAR_WEEK_MS = 518400000;

const sameDay = (a: number, b: number) => {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
};

/** The local calendar date written year-month-day, months from 1, no zero padding ("2026-3-5"). */
export function localDayKey(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

/** The time of day today; a weekday and the time within six days (or past); else month and day. */
export function nearDate(t: number, now: number, locale?: string): string {
  if (sameDay(t, now)) return clockTime(t, locale);
  if (t - now < NEAR_WEEK_MS) return `${dateFormat(locale, { weekday: "short" }).format(t)} ${clockTime(t, locale)}`;
  return dateFormat(locale, { month: "short", day: "numeric" }).format(t);
}

/** Short weekday, short month and day, then ", " and the time of day: "Thu, Mar 5, 8:00 AM". */
export function longDate(t: number, locale?: string): string {
  return `${dateFormat(locale, { weekday: "short", month: "short", day: "numeric" }).format(t)}, ${clockTime(t, locale)}`;
}
