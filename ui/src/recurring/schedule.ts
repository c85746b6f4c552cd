// When a recurring send goes out: the page computes the next send times from the rule itself, so
// the editor can show them while the user types. Days are whole days since 1970-01-01 counted in
// UTC arithmetic; times are instants in milliseconds. Nothing here reads the clock or the page.
import type { RecurrenceRule } from "../engine/contract";

export const DAY_MS = 86400000;

export type Frequency = "daily" | "weekly" | "every_30_days" | "month_end";
export const FREQUENCIES: readonly Frequency[] = ["daily", "weekly", "every_30_days", "month_end"];

export type Rule = Pick<
  RecurrenceRule,
  "frequency" | "weekday" | "time" | "timezone" | "startsOn" | "businessDaysOnly"
>;

const TIME = /^([01]\d|2[0-3]):([0-5]\d)$/;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

// One formatter per zone, on a 24-hour clock from 00 to 23 ("hour12: false" may give "24" at midnight).
const zoneFormats = new Map<string, Intl.DateTimeFormat | null>();

function zoneFormat(zone: string): Intl.DateTimeFormat | null {
  let made = zoneFormats.get(zone);
  if (made === undefined) {
    try {
      made = new Intl.DateTimeFormat("en-US", {
        timeZone: zone,
        hourCycle: "h23",
        year: "numeric",
        month: "2-digit",
        day: "2-digit",
        hour: "2-digit",
        minute: "2-digit",
        second: "2-digit",
      });
    } catch {
      made = null;
    }
    if (zoneFormats.size > 256) zoneFormats.clear();
    zoneFormats.set(zone, made);
  }
  return made;
}

/** Whether the platform's date formatter accepts the zone name. */
export function knownZone(zone: string): boolean {
  return zone.trim() !== "" && zoneFormat(zone) !== null;
}

/** The day number of a "YYYY-MM-DD" text that names a real calendar date, else null. */
export function parseDay(text: string | null | undefined): number | null {
  const m = DATE.exec(text ?? "");
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const t = Date.UTC(y, mo - 1, d);
  const back = new Date(t);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d) return null;
  return t / DAY_MS;
}

/** "YYYY-MM-DD" of a day number. */
export function dayText(day: number): string {
  return new Date(day * DAY_MS).toISOString().slice(0, 10);
}

/** The first failure of the rule, in the order the editor asks the user to mend them; null when sound. */
export function ruleProblem(rule: Rule): string | null {
  if (!FREQUENCIES.includes(rule.frequency as Frequency)) return "Choose how often it repeats.";
  if (rule.frequency === "weekly" && !(Number.isInteger(rule.weekday) && rule.weekday! >= 1 && rule.weekday! <= 7))
    return "Choose the day of the week.";
  if (!TIME.test(rule.time)) return "The time must be HH:MM, 24-hour.";
  if (!knownZone(rule.timezone)) return "That time zone is not known.";
  if (parseDay(rule.startsOn) === null) return "The start date must be a real date (YYYY-MM-DD).";
  return null;
}

/** The zone's offset from UTC at the instant, in milliseconds (whole minutes). */
export function zoneOffset(instant: number, zone: string): number {
  const format = zoneFormat(zone);
  if (!format) return 0;
  const t = Math.floor(instant / 1000) * 1000;
  const parts: Record<string, number> = {};
  for (const p of format.formatToParts(t)) if (p.type !== "literal") parts[p.type] = Number(p.value);
  const wall = Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour, parts.minute, parts.second);
  return Math.round((wall - t) / 60000) * 60000;
}

/**
 * The instant of a wall time in the zone. The offsets a day before and a day after bracket any
 * clock change; a candidate counts when the zone reads it back as the asked wall time, and of two
 * (clocks falling back) the later is taken. A wall time the clocks skip (springing forward) has
 * none: it is read with the offset from before the change, so 02:30 becomes 03:30.
 */
export function wallInstant(day: number, hours: number, minutes: number, zone: string): number {
  const r = day * DAY_MS + (hours * 60 + minutes) * 60000;
  const before = zoneOffset(r - DAY_MS, zone);
  const after = zoneOffset(r + DAY_MS, zone);
  let found: number | null = null;
  for (const c of [r - before, r - after]) {
    if (c + zoneOffset(c, zone) === r && (found === null || c > found)) found = c;
  }
  return found ?? r - before;
}

/** The day an instant falls on in the zone. */
export function localDay(instant: number, zone: string): number {
  return Math.floor((instant + zoneOffset(instant, zone)) / DAY_MS);
}

/** 1 Monday … 7 Sunday (day 0 was a Thursday). */
export function weekdayOf(day: number): number {
  return ((((day + 3) % 7) + 7) % 7) + 1;
}

export const isWeekend = (day: number) => weekdayOf(day) >= 6;

/** A Saturday moves back to the Friday before, a Sunday too; other days stay. */
export function workingDay(day: number): number {
  const w = weekdayOf(day);
  return w === 6 ? day - 1 : w === 7 ? day - 2 : day;
}

function lastOfMonth(year: number, month: number): number {
  return Date.UTC(year, month + 1, 0) / DAY_MS;
}

/** The candidate send days of the rule from start day s, none before earliest day f, in order. */
export function* candidateDays(rule: Rule, s: number, f: number): Generator<number> {
  const b = Math.max(s, f);
  const adjust = (d: number) => (rule.businessDaysOnly ? Math.max(workingDay(d), s) : d);
  switch (rule.frequency) {
    case "daily":
      for (let d = b; ; d++) if (!rule.businessDaysOnly || !isWeekend(d)) yield d;
    case "weekly": {
      const want = rule.weekday ?? 1;
      let d = b;
      while (weekdayOf(d) !== want) d++;
      for (; ; d += 7) yield adjust(d);
    }
    case "every_30_days": {
      const k = Math.max(0, Math.floor((b - s) / 30) - 1);
      for (let d = s + 30 * k; ; d += 30) {
        const a = adjust(d);
        if (!(a < f && d < f)) yield a;
      }
    }
    case "month_end": {
      const from = new Date(Math.max(b - 3, s) * DAY_MS);
      for (let y = from.getUTCFullYear(), m = from.getUTCMonth(); ; m++) {
        const last = lastOfMonth(y, m);
        if (last >= s) yield adjust(last);
      }
    }
  }
}

export type Times = { ok: true; times: number[] } | { ok: false; problem: string };

/** The next n send times of the rule after instant t, or the rule's problem. */
export function nextTimes(rule: Rule, t: number, n: number): Times {
  const problem = ruleProblem(rule);
  if (problem !== null) return { ok: false, problem };
  const [h, m] = rule.time.split(":").map(Number);
  const s = parseDay(rule.startsOn)!;
  const f = localDay(t, rule.timezone) - 3;
  const times: number[] = [];
  if (n <= 0) return { ok: true, times };
  for (const day of candidateDays(rule, s, f)) {
    if (day > f + 4000) break;
    const at = wallInstant(day, h, m, rule.timezone);
    if (at > t && (times.length === 0 || at > times[times.length - 1])) {
      times.push(at);
      if (times.length === n) break;
    }
  }
  return { ok: true, times };
}

export interface PreviewEnd {
  kind: string;
  /** The typed count of "after". */
  afterCount: string;
  /** The typed date of "on". */
  onDate: string;
}

export const NEVER_SENDS = "It would never send. Check when it starts and ends.";

/**
 * The editor's preview: the next 24 times after the moment the editor opened, cut by the end
 * (sends left after runCount for "after", the local day in the rule's zone for "on").
 */
export function previewTimes(rule: Rule, end: PreviewEnd, openedAt: number, runCount: number): Times {
  const next = nextTimes(rule.frequency === "weekly" ? rule : { ...rule, weekday: null }, openedAt, 24);
  if (!next.ok) return next;
  let times = next.times;
  if (end.kind === "after") {
    const c = Number(end.afterCount);
    if (/^\d+$/.test(end.afterCount.trim()) && c > 0) times = times.slice(0, Math.max(0, c - runCount));
  } else if (end.kind === "on") {
    const last = parseDay(end.onDate);
    if (last !== null) times = times.filter((t) => localDay(t, rule.timezone) <= last);
  }
  return { ok: true, times };
}
