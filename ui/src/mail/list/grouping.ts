// Rows of the mail list: conversations folded into one row each, except the mail of one outside
// sender with no word from the user, which shows one row per local day; the search results
// merged from the device and the service; the ids a row stands for.
import type { MessageSummary } from "../../engine/contract";
import { localDayKey } from "./dates";

/** A list row: a message that may stand for more of its conversation. */
export interface GroupRow extends MessageSummary {
  /** Ids of every message the row stands for, its own first. */
  groupIds?: string[];
  /** The unread incoming ones among them. */
  groupUnreadIds?: string[];
  /** True when the row stands for one local day of its conversation. */
  groupByDay?: boolean;
}

/** The ids a row stands for: its group, or its own id alone. */
export function memberIds(row: GroupRow): string[] {
  return row.groupIds ?? [row.id];
}

/** Whether the row stands for the message with that id. */
export function rowHas(row: GroupRow, id: string): boolean {
  return row.id === id || (row.groupIds?.includes(id) ?? false);
}

/** The selected row: the one with that id, else the first standing for it. */
export function selectedRow<R extends GroupRow>(rows: readonly R[], selectedId: string | null): R | null {
  if (selectedId === null) return null;
  return rows.find((r) => r.id === selectedId) ?? rows.find((r) => r.groupIds?.includes(selectedId)) ?? null;
}

/** The member ids of rows split in two: whole conversations (changed with conversation true) and day groups. */
export interface MemberSplit {
  whole: string[];
  day: string[];
}

export function splitMembers(rows: readonly GroupRow[]): MemberSplit {
  const split: MemberSplit = { whole: [], day: [] };
  for (const row of rows) (row.groupByDay ? split.day : split.whole).push(...memberIds(row));
  return split;
}

const incomingUnread = (r: MessageSummary) => r.unread && !r.outgoing;

function groupKey(row: MessageSummary, senders: Map<string, Set<string>>): string | null {
  if (row.source !== "server" || !row.threadId) return null;
  const set = senders.get(row.threadId);
  const singleSender = set !== undefined && set.size === 1 && !set.has("");
  if (row.threadHasMe || !singleSender) return row.threadId;
  return `${row.threadId}|${localDayKey(row.resurfacedAt ?? row.receivedAt)}`;
}

/** Folds the rows of each conversation (or conversation day) into its first row, in list order. */
export function groupRows(rows: readonly MessageSummary[]): GroupRow[] {
  // A thread's senders: each incoming row's lower-cased from, an empty marker for outgoing rows.
  const senders = new Map<string, Set<string>>();
  for (const r of rows) {
    if (r.source !== "server" || !r.threadId) continue;
    let set = senders.get(r.threadId);
    if (!set) senders.set(r.threadId, (set = new Set()));
    set.add(r.outgoing ? "" : r.from.toLowerCase());
  }
  const out: GroupRow[] = [];
  const groups = new Map<string, GroupRow & { groupIds: string[]; groupUnreadIds: string[] }>();
  for (const r of rows) {
    const key = groupKey(r, senders);
    if (key === null) {
      out.push(r);
      continue;
    }
    const group = groups.get(key);
    if (!group) {
      const byDay = key.includes("|");
      const made = { ...r, groupIds: [r.id], groupUnreadIds: incomingUnread(r) ? [r.id] : [] };
      const row = byDay ? { ...made, groupByDay: true, threadCount: 1 } : made;
      groups.set(key, row);
      out.push(row);
      continue;
    }
    group.groupIds.push(r.id);
    if (incomingUnread(r)) group.groupUnreadIds.push(r.id);
    if (r.unread) group.unread = true;
    if (r.starred) group.starred = true;
    if (r.hasAttachments) group.hasAttachments = true;
    group.threadCount = group.groupByDay ? group.groupIds.length : Math.max(group.threadCount, group.groupIds.length);
  }
  return out;
}

/**
 * Search results: the local hits, then the server hits, duplicates by id dropped (the first kept),
 * newest first. The sort is stable, so equal times keep that order.
 */
export function mergeHits(local: readonly MessageSummary[], remote: readonly MessageSummary[]): MessageSummary[] {
  const seen = new Set<string>();
  const merged: MessageSummary[] = [];
  for (const r of [...local, ...remote]) {
    if (seen.has(r.id)) continue;
    seen.add(r.id);
    merged.push(r);
  }
  return merged.sort((a, b) => b.receivedAt - a.receivedAt);
}
