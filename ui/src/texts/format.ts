// Small formatters beside the text table. Dates follow the system's locale and time zone; each
// takes the locale as an optional last argument so tests can pin it. The formatters of one screen's
// texts sit beside that screen's table (format.mail.ts, format.settings.ts).
import { dateFormat } from "./intl";
import { lookupText, translate } from "./translate";

type Locale = string | undefined;

/** The start of the local day of ms, or of the day daysBack before it. */
export function startOfDay(ms: number, daysBack = 0): number {
  const d = new Date(ms);
  // Built from calendar fields, so days of 23 or 25 hours (clock changes) stay whole days.
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - daysBack).getTime();
}

/** The local hour and two-digit minutes. */
export function clockTime(t: number, locale?: Locale): string {
  return dateFormat(locale, { hour: "numeric", minute: "2-digit" }).format(t);
}

/** Time today, "Yesterday", a weekday within the week before, else month and day (and year when not this one). */
export function relativeTime(t: number, now: number, locale?: string): string {
  if (t >= startOfDay(now)) return clockTime(t, locale);
  if (t >= startOfDay(now, 1)) return translate("time.yesterday");
  if (t >= startOfDay(now, 7)) return dateFormat(locale, { weekday: "short" }).format(t);
  const sameYear = new Date(t).getFullYear() === new Date(now).getFullYear();
  return dateFormat(
    locale,
    sameYear ? { month: "short", day: "numeric" } : { month: "short", day: "numeric", year: "numeric" },
  ).format(t);
}

export function dayAndTime(t: number, now: number, locale?: string): string {
  const time = clockTime(t, locale);
  const day = startOfDay(t);
  if (day === startOfDay(now)) return translate("time.today", { time });
  if (day === startOfDay(now, 1)) return translate("time.yesterdayAt", { time });
  return `${dateFormat(locale, { weekday: "short", month: "short", day: "numeric" }).format(t)}, ${time}`;
}

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

/** A delivery state in words; an unknown state shows as itself. */
export function stateWord(state: string): string {
  if (state === "") return "";
  return lookupText(`status.${state}`) ?? state;
}

/** Plain text split into paragraphs at blank lines. */
export function paragraphs(text: string): string[] {
  return text
    .replace(/\r\n/g, "\n")
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}
