// How a list row reads: its name, initials and disc colour, its chip, and its time column.
import { paletteColor } from "../../app/palette";
import type { MessageSummary } from "../../engine/contract";
import { relativeTime } from "../../texts/format";
import { builtKeyText } from "../../texts/translate";
import { t } from "../texts";
import { longDate, nearDate } from "./dates";
import type { GroupRow } from "./grouping";
import { STATUS_BADGE, type IconName } from "../../kit";

export const DISC_PALETTE = [
  "#1795cf",
  "#6d4ff0",
  "#12924a",
  "#c2690a",
  "#5e6ad2",
  "#0891b2",
  "#d4342a",
  "#ff9900",
] as const;

const firstAddress = (to: string) => to.split(",")[0]?.trim() ?? "";

/** The name column: "To: {name}" on outgoing rows, "{name}, me" where the user wrote too, else the sender. */
export function rowName(row: GroupRow): string {
  if (row.outgoing) {
    const to = firstAddress(row.to);
    return t("list.toPrefix", { name: row.toName || to || t("list.noRecipient") });
  }
  const name = row.fromName || row.from;
  return row.threadHasMe && row.threadCount > 1 ? t("list.me", { name }) : name;
}

/** The person a row's disc stands for: the recipient of outgoing mail, the sender otherwise. */
function person(row: MessageSummary): { name: string; address: string } {
  return row.outgoing
    ? { name: row.toName ?? "", address: firstAddress(row.to) }
    : { name: row.fromName, address: row.from };
}

/**
 * Initials: the name (else the address before its at sign, else "?"); two words give their first
 * letters, a word with two capitals A-Z gives those, else its first character, upper-cased.
 */
export function discInitials(name: string, address: string): string {
  const text = name.trim() || address.split("@")[0].trim() || "?";
  const words = text.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return ([...words[0]][0] + [...words[1]][0]).toUpperCase();
  const capitals = text.match(/[A-Z]/g);
  if (capitals && capitals.length >= 2) return capitals[0] + capitals[1];
  return ([...text][0] ?? "?").toUpperCase();
}

export function rowInitials(row: MessageSummary): string {
  const { name, address } = person(row);
  return discInitials(name, address);
}

/** avatarColor, else a palette entry by the lower-cased address (the name without one). */
export function discColor(row: MessageSummary): string {
  if (row.avatarColor) return row.avatarColor;
  const { name, address } = person(row);
  return paletteColor((address || name).toLowerCase(), DISC_PALETTE);
}

/** The chip of a row: an outgoing row's delivery status, an incoming row's failed sender check. */
export function rowChip(row: MessageSummary): { text: string; kind: string } | null {
  if (row.outgoing)
    return row.status
      ? { text: builtKeyText("status.", row.status) ?? row.status, kind: STATUS_BADGE[row.status] ?? "gray" }
      : null;
  return row.authFailChip ? { text: row.authFailChip, kind: "red" } : null;
}

export interface RowTime {
  icon: IconName | null;
  text: string;
  tooltip: string | null;
}

/** The time column: a scheduled send, a snooze (in the snoozed folder), a resurfacing, else received. */
export function rowTime(row: MessageSummary, folder: string, now: number): RowTime {
  if (row.scheduledAt !== null) {
    return {
      icon: "calendar",
      text: nearDate(row.scheduledAt, now),
      tooltip: t("later.scheduledFor", { when: longDate(row.scheduledAt) }),
    };
  }
  if (folder === "snoozed" && row.snoozedUntil !== null) {
    return {
      icon: "clock",
      text: nearDate(row.snoozedUntil, now),
      tooltip: t("snooze.note", { when: longDate(row.snoozedUntil) }),
    };
  }
  if (row.resurfacedAt !== null)
    return { icon: "clock", text: relativeTime(row.resurfacedAt, now), tooltip: t("snooze.backFlash") };
  return { icon: null, text: relativeTime(row.receivedAt, now), tooltip: null };
}

/** The thread-count badge: incoming rows outside Sent that stand for more than one message. */
export const showsThreadCount = (row: GroupRow, folder: string) =>
  !row.outgoing && folder !== "sent" && row.threadCount > 1;

/** The stacked-cards look: incoming conversations in the inbox. */
export const showsStack = (row: GroupRow, folder: string) => folder === "inbox" && !row.outgoing && row.threadCount > 1;
