// The two composers' rules that hold no state: who may send, the From address, each recipient's
// state, the "Send to" line, the default texts, and what blocks a send, first match first.
import { usNumber } from "../contacts/rules";
import type { Mailbox, ManySent, Recipient } from "./api";
import {
  EDITOR_FIELDS,
  fieldList,
  fillMerge,
  firstName,
  OPENING_FIELD,
  TEMPLATE_FIELDS,
  type MergeValues,
} from "./merge";

/** Addresses that may send: mailboxes that are not archived and can send. */
export const senders = (mailboxes: readonly Mailbox[]) =>
  mailboxes.filter((m) => !m.archived && m.canSend !== false).map((m) => m.address);

/** The chosen address while it can still send, else the user's own (any case), else the first. */
export function chooseFrom(
  senderList: readonly string[],
  chosen: string | null,
  userEmail: string | null | undefined,
): string | null {
  if (chosen !== null && senderList.includes(chosen)) return chosen;
  const mine = (userEmail ?? "").toLowerCase();
  return senderList.find((s) => s.toLowerCase() === mine) ?? senderList[0] ?? null;
}

/** "{name} <{address}>", the address alone, or "—". */
export const fromLine = (userName: string | null | undefined, address: string | null) =>
  address === null ? "—" : userName ? `${userName} <${address}>` : address;

/** The user's first name and the workspace's name, each on its own line, when known. */
export function signature(userName: string | null | undefined, workspaceName: string | null | undefined): string {
  const lines = [firstName(userName), workspaceName?.trim() || null].filter((l): l is string => l !== null);
  return lines.length === 0 ? "" : `\n\n${lines.join("\n")}`;
}

export const MANY_SUBJECT = "An idea for {{company.name|your team}}";
export const manyBody = (sig: string) =>
  [
    "Hi {{contact.first_name|there}},",
    "{{ai.opening_line|I came across your team and wanted to reach out.}}",
    "{{offer.pitch|I think there is a way we could help your team.}}",
    "Would a 15-minute call next week be useful?",
  ].join("\n\n") + sig;

export const COMPANY_SUBJECT = "An idea for {{company.name}}";
export const companyBody = (sig: string) =>
  [
    "Hi {{contact.first_name|there}},",
    "{{ai.opening_line}}",
    "I noticed {{company.name}} runs on {{company.tech.main|its own stack}} and sells in {{company.markets|several markets}}. {{offer.pitch|I think we could help.}}",
    "Would a 15-minute call next week be useful?",
  ].join("\n\n") + sig;

export type RecipientState =
  { kind: "ready"; text: "Ready" } | { kind: "skipped"; text: string } | { kind: "left out"; text: "Left out" };

/** A recipient's state for the texts being sent, with their values (the opening line included). */
export function recipientState(r: Recipient, leftOut: boolean, missing: readonly string[]): RecipientState {
  if (!r.sendable) return { kind: "skipped", text: r.reason || "Can’t be written to." };
  if (leftOut) return { kind: "left out", text: "Left out" };
  if (missing.length > 0) return { kind: "skipped", text: `No value for ${fieldList(missing)}` };
  return { kind: "ready", text: "Ready" };
}

/** The recipient's values with its opening line, which counts only where its company has a name. */
export function recipientValues(r: Recipient, line: string | null): MergeValues {
  const named = typeof r.values["company.name"] === "string" && r.values["company.name"] !== "";
  return { ...r.values, [OPENING_FIELD]: named ? line : null };
}

/** The missing fields of a recipient's copy (unknown fields are the whole text's, not theirs). */
export const missingFor = (texts: readonly string[], values: MergeValues, template: boolean) =>
  fillMerge(texts, values, template ? TEMPLATE_FIELDS : EDITOR_FIELDS).missing;

const people = (n: number) => (n === 1 ? "1 person" : `${usNumber(n)} people`);

/** "{n} people at {k} companies" and " · audience {title}" for an audience. */
export function sendToLine(recipients: readonly Recipient[], audienceTitle: string | null): string {
  const companies = new Set(recipients.map((r) => r.company?.id).filter((id): id is string => !!id)).size;
  return `${people(recipients.length)} at ${usNumber(companies)} ${companies === 1 ? "company" : "companies"}${audienceTitle !== null ? ` · audience ${audienceTitle}` : ""}`;
}

/** "{count} without {{field}}" per missing field, joined by " · ". */
export function withoutLine(missingLists: readonly (readonly string[])[]): string {
  const counts = new Map<string, number>();
  for (const list of missingLists) for (const key of list) counts.set(key, (counts.get(key) ?? 0) + 1);
  return [...counts].map(([key, n]) => `${usNumber(n)} without {{${key}}}`).join(" · ");
}

export const SHOWN_SKIPPED = 8;

/** The result's lines: the counts, the first eight skipped and how many more there are. */
export function sentLines(answer: ManySent): {
  queued: string;
  skipped: string;
  listed: string[];
  more: string | null;
} {
  const skipped = answer.skipped ?? [];
  return {
    queued: `${usNumber(answer.queued)} queued`,
    skipped: `${usNumber(skipped.length)} skipped`,
    listed: skipped.slice(0, SHOWN_SKIPPED).map((s) => `${s.email} — ${s.message}`),
    more: skipped.length > SHOWN_SKIPPED ? `and ${usNumber(skipped.length - SHOWN_SKIPPED)} more` : null,
  };
}

/** A table of checks: the first whose test holds gives the reason a send is blocked. */
export type Blockers<S> = readonly (readonly [test: (s: S) => boolean, reason: (s: S) => string])[];

export function firstBlock<S>(table: Blockers<S>, state: S): string | null {
  for (const [test, reason] of table) if (test(state)) return reason(state);
  return null;
}

export const NO_SENDER = "Add an address that can send under Inbox first.";
export const NO_TEXT = "Write a subject and the email first.";
export const notFields = (unknown: readonly string[]) =>
  `${fieldList(unknown)} ${unknown.length === 1 ? "is not a field" : "are not fields"} Kestrelwing can fill.`;

/** Why the written text cannot be sent or saved as it stands: a blank part, then unknown fields. */
export function textBlock(subject: string, body: string, unknown: readonly string[]): string | null {
  if (subject.trim() === "" || body.trim() === "") return NO_TEXT;
  return unknown.length > 0 ? notFields(unknown) : null;
}
export const NO_POSTAL = "Add your postal address under Settings › Workspace first.";
export const NO_FROM = "Loading your addresses…";

export interface ManyBlockState {
  sendGate: string | null;
  recipientsLoaded: boolean;
  /** Null until the mailboxes are known. */
  senders: readonly string[] | null;
  /** False only when the workspace is known to have none. */
  postalAddress: boolean;
  template: boolean;
  templateChosen: boolean;
  subject: string;
  body: string;
  unknown: readonly string[];
  ready: number;
  writingLines: boolean;
  from: string | null;
}

export const MANY_BLOCKERS: Blockers<ManyBlockState> = [
  [(s) => s.sendGate !== null, (s) => s.sendGate ?? ""],
  [(s) => !s.recipientsLoaded, () => "Reading who this goes to…"],
  [(s) => s.senders !== null && s.senders.length === 0, () => NO_SENDER],
  [(s) => !s.postalAddress, () => NO_POSTAL],
  [(s) => s.template && !s.templateChosen, () => "Pick a template first."],
  [(s) => !s.template && (s.subject.trim() === "" || s.body.trim() === ""), () => NO_TEXT],
  [(s) => s.unknown.length > 0, (s) => notFields(s.unknown)],
  [(s) => s.ready === 0, () => "Nobody’s copy is ready yet — see the list."],
  [(s) => s.writingLines, () => "Wait for the opening lines to finish."],
  [(s) => s.from === null, () => NO_FROM],
];

export interface CompanyBlockState {
  sendGate: string | null;
  companyName: string;
  person: { status?: string | null } | null;
  missing: readonly string[];
  senders: readonly string[] | null;
  postalAddress: boolean;
  from: string | null;
}

export const COMPANY_BLOCKERS: Blockers<CompanyBlockState> = [
  [(s) => s.sendGate !== null, (s) => s.sendGate ?? ""],
  [(s) => s.person === null, (s) => `Link a contact to ${s.companyName} first.`],
  [(s) => s.person?.status === "bounced", () => "This address bounced and is suppressed."],
  [(s) => s.person?.status === "unsubscribed", () => "This contact unsubscribed."],
  [(s) => s.missing.length > 0, () => "Fill in or remove the missing fields first."],
  [(s) => s.senders !== null && s.senders.length === 0, () => NO_SENDER],
  [(s) => !s.postalAddress, () => NO_POSTAL],
  [(s) => s.from === null, () => NO_FROM],
];

export const POSTAL_WARNING =
  "Marketing email must carry your company’s postal address. Add it under Settings › Workspace.";
