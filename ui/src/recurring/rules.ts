// The recurring tab's rules apart from its screens: the editor's form, its defaults and what it
// saves, what is still missing, the people field's parsing, the time-zone search, and the words the
// list and the detail show for times.
import type { RecurringInput, RecurringRecipient, RecurringSend, TemplateView } from "../engine/contract";
import { paletteColor } from "../app/palette";
import { dateFormat, numberFormat } from "../texts/intl";
import { DAY_MS, knownZone, parseDay, ruleProblem, type Rule } from "./schedule";
import { t, type RecurringTextKey } from "./texts";

export interface EditorForm {
  name: string;
  templateId: string;
  subject: string;
  variables: Record<string, string>;
  recipients: RecurringRecipient[];
  frequency: string;
  weekday: number;
  time: string;
  timezone: string;
  startsOn: string;
  businessDaysOnly: boolean;
  endKind: string;
  endAfterCount: string;
  endOn: string;
}

/** Filled by the service for each person; never asked for. */
export const RESERVED = ["email", "name", "first_name", "unsubscribe_url", "postal_address"] as const;
export const isReserved = (name: string) => (RESERVED as readonly string[]).includes(name);

export const MAX_RECIPIENTS = 500;

/** The computer's zone, else "UTC". */
export function localZone(): string {
  try {
    const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone && knownZone(zone) ? zone : "UTC";
  } catch {
    return "UTC";
  }
}

const pad = (n: number) => String(n).padStart(2, "0");

/** The local date of an instant as "YYYY-MM-DD". */
export function localDateText(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function newForm(now: number): EditorForm {
  const day = new Date(now).getDay();
  return {
    name: "",
    templateId: "",
    subject: "",
    variables: {},
    recipients: [],
    frequency: "month_end",
    weekday: day === 0 ? 7 : day,
    time: "09:00",
    timezone: localZone(),
    startsOn: localDateText(now),
    businessDaysOnly: false,
    endKind: "never",
    endAfterCount: "12",
    endOn: "",
  };
}

export function formFromSend(send: RecurringSend): EditorForm {
  const variables: Record<string, string> = {};
  for (const [k, v] of Object.entries(send.variables ?? {}))
    variables[k] = v === null || v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v);
  return {
    name: send.name,
    templateId: send.template.id,
    subject: send.subject ?? "",
    variables,
    recipients: send.recipients.map((r) => ({ email: r.email, name: r.name, contactId: r.contactId })),
    frequency: send.rule.frequency,
    weekday: send.rule.weekday ?? 1,
    time: send.rule.time,
    timezone: send.rule.timezone,
    startsOn: send.rule.startsOn,
    businessDaysOnly: send.rule.businessDaysOnly,
    endKind: send.end.kind,
    endAfterCount:
      send.end.afterCount === null || send.end.afterCount === undefined ? "12" : String(send.end.afterCount),
    endOn: send.end.onDate ?? "",
  };
}

export function formRule(form: EditorForm): Rule {
  return {
    frequency: form.frequency,
    weekday: form.frequency === "weekly" ? form.weekday : null,
    time: form.time,
    timezone: form.timezone,
    startsOn: form.startsOn,
    businessDaysOnly: form.businessDaysOnly,
  };
}

export type SaveRecord = Omit<RecurringInput, "status">;

/** What create and update send: variables only with values, never reserved, and (once the template has loaded) only those it names. */
export function saveRecord(form: EditorForm, template: TemplateView | undefined): SaveRecord {
  const named = template ? new Set([...template.required, ...template.optional]) : null;
  const variables: Record<string, string> = {};
  for (const [k, v] of Object.entries(form.variables)) {
    if (v.trim() === "" || isReserved(k) || (named && !named.has(k))) continue;
    variables[k] = v;
  }
  const subject = form.subject.trim();
  return {
    name: form.name.trim(),
    templateId: form.templateId,
    subject: subject === "" ? null : subject,
    variables,
    recipients: form.recipients.map((r) => ({ email: r.email, name: r.name, contactId: r.contactId })),
    ...formRule(form),
    endKind: form.endKind,
    endAfterCount: form.endKind === "after" ? Number(form.endAfterCount) : null,
    endOn: form.endKind === "on" ? form.endOn : null,
  };
}

/**
 * The names the form asks values for: the loaded template's required names that are not reserved;
 * before it loads, for the send being edited with the same template, the names of its stored values.
 */
export function askedNames(
  form: EditorForm,
  template: TemplateView | undefined,
  editing: RecurringSend | undefined,
): string[] {
  if (template) return template.required.filter((n) => !isReserved(n));
  if (editing && editing.template.id === form.templateId)
    return Object.keys(editing.variables ?? {}).filter((n) => !isReserved(n));
  return [];
}

/** The reserved names the template uses, in their order. */
export function reservedUsed(template: TemplateView | undefined): string[] {
  if (!template) return [];
  return [...new Set([...template.required, ...template.optional])].filter(isReserved);
}

const wholeIn = (text: string, lo: number, hi: number) =>
  /^\d+$/.test(text.trim()) && Number(text) >= lo && Number(text) <= hi;

/** The first thing that keeps the form from saving, or null. */
export function missingItem(form: EditorForm, asked: readonly string[]): string | null {
  if (form.name.trim() === "") return t("recurring.desktop.missing.name");
  if (form.templateId === "") return t("recurring.desktop.missing.template");
  if (form.recipients.length === 0) return t("recurring.desktop.missing.people");
  const problem = ruleProblem(formRule(form));
  if (problem !== null) return problem;
  if (form.endKind === "after" && !wholeIn(form.endAfterCount, 1, 1000)) return t("recurring.desktop.missing.count");
  if (form.endKind === "on" && parseDay(form.endOn) === null) return t("recurring.desktop.missing.endDate");
  const blank = asked.find((n) => (form.variables[n] ?? "").trim() === "");
  if (blank !== undefined) return t("recurring.desktop.missing.value", { tag: `{{${blank}}}` });
  return null;
}

// ---- people -----------------------------------------------------------------------------------

const PLAIN = '[^\\s@<>(),;:"]';
const ADDRESS = new RegExp(`^${PLAIN}+@${PLAIN}+\\.${PLAIN}+$`);

export const isAddress = (text: string) => ADDRESS.test(text);

export interface Committed {
  added: RecurringRecipient[];
  /** What stays typed: the pieces that are no address, joined by ", ". */
  rest: string;
  /** The message naming the first such piece, or null. */
  error: string | null;
}

/** Reads typed or pasted text: pieces cut at ",", ";" and line breaks, each `Name <address>` or an address. */
export function commitText(text: string): Committed {
  const added: RecurringRecipient[] = [];
  const bad: string[] = [];
  for (const raw of text.split(/[,;\r\n]/)) {
    const piece = raw.trim();
    if (piece === "") continue;
    const named = /^(.*)<([^<>]*)>$/.exec(piece);
    const email = (named ? named[2] : piece).trim();
    const name = named
      ? named[1]
          .trim()
          .replace(/^"(.*)"$/, "$1")
          .trim()
      : "";
    if (isAddress(email)) added.push({ email, name: name === "" ? null : name, contactId: null });
    else bad.push(piece);
  }
  return {
    added,
    rest: bad.join(", "),
    error: bad.length ? t("recurring.desktop.invalidEmail", { email: bad[0] }) : null,
  };
}

/** The list with the new people added: no address twice (case-blind), at most 500. */
export function addPeople(
  list: readonly RecurringRecipient[],
  more: readonly RecurringRecipient[],
): RecurringRecipient[] {
  const out = [...list];
  const seen = new Set(list.map((r) => r.email.toLowerCase()));
  for (const r of more) {
    if (out.length >= MAX_RECIPIENTS) break;
    const key = r.email.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(r);
  }
  return out;
}

export const PERSON_PALETTE = [
  "#5b6cff",
  "#0ea5a4",
  "#e66a3c",
  "#a855f7",
  "#16a34a",
  "#db2777",
  "#0284c7",
  "#ca8a04",
] as const;

export function personInitials(name: string | null, email: string): string {
  const words = (name ?? "").trim().split(/\s+/).filter(Boolean);
  if (words.length)
    return words
      .slice(0, 2)
      .map((w) => [...w][0].toUpperCase())
      .join("");
  return [...email].slice(0, 2).join("").toUpperCase();
}

export const personColor = (email: string) => paletteColor(email.toLowerCase(), PERSON_PALETTE);

export function peopleText(count: number): string {
  return count === 1 ? t("recurring.recipients.one") : t("recurring.recipients.other", { count });
}

// ---- time zones ---------------------------------------------------------------------------------

/** The zones the platform lists, "UTC" first when it is missing; only "UTC" when there are none. */
export function zoneList(listed: () => readonly string[] = () => Intl.supportedValuesOf("timeZone")): string[] {
  let zones: readonly string[];
  try {
    zones = listed();
  } catch {
    zones = [];
  }
  if (zones.length === 0) return ["UTC"];
  return zones.includes("UTC") ? [...zones] : ["UTC", ...zones];
}

export const zoneLabel = (zone: string) => zone.replace(/_/g, " ");

/** The zones whose name (blanks for "_") holds every word of the search, at most 80. */
export function matchZones(zones: readonly string[], search: string): string[] {
  const words = search.toLowerCase().replace(/_/g, " ").split(/\s+/).filter(Boolean);
  const out: string[] = [];
  for (const z of zones) {
    const name = zoneLabel(z).toLowerCase();
    if (words.every((w) => name.includes(w))) out.push(z);
    if (out.length === 80) break;
  }
  return out;
}

// ---- times in words -----------------------------------------------------------------------------

/** "in {relative}": whole minutes (at least 1) below an hour, rounded hours below 36, else rounded days. */
export function relativeIn(ms: number, locale?: string): string {
  const minutes = Math.max(1, Math.floor(ms / 60000));
  let value: number;
  let unit: "minute" | "hour" | "day";
  if (minutes < 60) [value, unit] = [minutes, "minute"];
  else if (ms < 36 * 3600000) [value, unit] = [Math.round(ms / 3600000), "hour"];
  else [value, unit] = [Math.round(ms / DAY_MS), "day"];
  return t("recurring.nextIn", {
    relative: numberFormat(locale, { style: "unit", unit, unitDisplay: "long" }).format(value),
  });
}

/** Short weekday, day, short month and 24-hour time in the zone (the local zone when it is not known). */
export function whenText(t: number, zone: string | null | undefined, locale?: string): string {
  const options: Intl.DateTimeFormatOptions = {
    weekday: "short",
    day: "numeric",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  };
  return dateFormat(locale, zone && knownZone(zone) ? { ...options, timeZone: zone } : options).format(t);
}

/** The {when} of a flash: the next send of the send a method returned, else "No more sends". */
export function nextWhen(returned: unknown, locale?: string): string {
  const send = returned as Partial<RecurringSend> | null;
  if (send && typeof send === "object" && send.rule && typeof send.nextRunAt === "string") {
    const t = Date.parse(send.nextRunAt);
    if (!Number.isNaN(t)) return whenText(t, send.rule.timezone, locale);
  }
  return t("recurring.noNext");
}

// ---- the list -----------------------------------------------------------------------------------

export const FILTERS = ["all", "active", "paused", "ended"] as const;
export type Filter = (typeof FILTERS)[number];

/** The sends of the filter, ended ones after the others, otherwise as received. */
export function rowsOf(sends: readonly RecurringSend[], filter: Filter): RecurringSend[] {
  const shown = filter === "all" ? sends : sends.filter((s) => s.status === filter);
  return [...shown.filter((s) => s.status !== "ended"), ...shown.filter((s) => s.status === "ended")];
}

export function filterCounts(sends: readonly RecurringSend[]): Record<Filter, number> {
  const counts: Record<Filter, number> = { all: sends.length, active: 0, paused: 0, ended: 0 };
  for (const s of sends) if (s.status === "active" || s.status === "paused" || s.status === "ended") counts[s.status]++;
  return counts;
}

/** What a row shows at its right. */
export function rowWhen(send: RecurringSend, now: number, locale?: string): string {
  if (send.status === "ended" || !send.nextRunAt) return t("recurring.noNext");
  if (send.status === "paused") return t("recurring.status.paused");
  return relativeIn(Date.parse(send.nextRunAt) - now, locale);
}

export const statusKey = (status: string) => `recurring.status.${status}` as RecurringTextKey;

export function sentTimes(runCount: number): string {
  if (runCount <= 0) return t("recurring.sentNever");
  return runCount === 1 ? t("recurring.sentTimes.one") : t("recurring.sentTimes.other", { count: runCount });
}

/** The repeat phrase of the editor's sentence. */
export function cadencePhrase(form: Pick<EditorForm, "frequency" | "weekday" | "businessDaysOnly">): string {
  switch (form.frequency) {
    case "daily":
      return t(form.businessDaysOnly ? "recurring.desktop.phrase.weekdays" : "recurring.desktop.phrase.daily");
    case "weekly":
      return t("recurring.desktop.phrase.weekly", {
        weekday: t(`recurring.weekday.${form.weekday}` as RecurringTextKey),
      });
    case "every_30_days":
      return t("recurring.desktop.phrase.every30");
    default:
      return t(
        form.businessDaysOnly ? "recurring.desktop.phrase.monthEndWorking" : "recurring.desktop.phrase.monthEnd",
      );
  }
}
