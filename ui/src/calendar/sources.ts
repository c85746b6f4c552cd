// The calendar's reads: one list query per source folder, kept while new results load, and the
// items built once per change of the answers.
import { keepPreviousData, replaceEqualDeep, useQueries, type UseQueryResult } from "@tanstack/react-query";
import { useCallback } from "react";
import { useAppStore } from "../app/store";
import { mailClient } from "../engine/client";
import type { MessageListPage, MessageSummary } from "../engine/contract";
import { buildItems, sources, type ItemIndex } from "./days";
import { useCalendar } from "./store";

export const CALENDAR_LIMIT = 5000;

export const calendarListKey = (folder: string, accountId: string | null, only: string) =>
  ["list", "calendar", folder, accountId, only] as const;

/**
 * Two listed rows say the same: every field of a listed row equal. Written out field by field:
 * comparing through a list of names is several times slower, and this runs for every row of every
 * refetched answer. (Fields the page does not know it never reads.)
 */
export function sameRow(a: MessageSummary, b: MessageSummary): boolean {
  return (
    a.id === b.id &&
    a.receivedAt === b.receivedAt &&
    a.unread === b.unread &&
    a.starred === b.starred &&
    a.subject === b.subject &&
    a.folder === b.folder &&
    a.accountId === b.accountId &&
    a.accountAddress === b.accountAddress &&
    a.threadId === b.threadId &&
    a.threadCount === b.threadCount &&
    a.threadHasMe === b.threadHasMe &&
    a.from === b.from &&
    a.fromName === b.fromName &&
    a.to === b.to &&
    a.toName === b.toName &&
    a.snippet === b.snippet &&
    a.label === b.label &&
    a.labelColor === b.labelColor &&
    a.avatarColor === b.avatarColor &&
    a.hasAttachments === b.hasAttachments &&
    a.status === b.status &&
    a.outgoing === b.outgoing &&
    a.authSummary === b.authSummary &&
    a.authFailChip === b.authFailChip &&
    a.pending === b.pending &&
    a.source === b.source &&
    a.scheduledAt === b.scheduledAt &&
    a.scheduleError === b.scheduleError &&
    a.snoozedUntil === b.snoozedUntil &&
    a.resurfacedAt === b.resurfacedAt
  );
}

const isPage = (v: unknown): v is MessageListPage =>
  typeof v === "object" && v !== null && Array.isArray((v as MessageListPage).rows);

/**
 * A source's new answer with every row that did not change kept as the object it was, and the old
 * answer itself when nothing changed: days whose rows are the same are not drawn again, and an
 * unchanged source does not build the items again. (The query layer's own sharing compares any
 * answer field by field and copies each row while doing so, which for 5,000 rows costs more than
 * reading the answer.) Rows are matched by position first, as a refetch mostly lists them in the
 * same order, and by id otherwise.
 */
export function keepUnchangedRows(prev: unknown, next: unknown): unknown {
  if (!isPage(prev) || !isPage(next)) return next;
  const old = prev.rows;
  const fresh = next.rows;
  let byId: Map<string, MessageSummary> | null = null;
  // Made only at the first row that is not the old one in its place: mostly a source is unchanged.
  let rows: MessageSummary[] | null = fresh.length === old.length ? null : [];
  for (let i = 0; i < fresh.length; i++) {
    const row = fresh[i];
    let was: MessageSummary | undefined = old[i];
    if (was === undefined || was.id !== row.id) {
      byId ??= new Map(old.map((r) => [r.id, r]));
      was = byId.get(row.id);
    }
    const keep = was !== undefined && sameRow(was, row) ? was : row;
    if (rows === null && keep !== old[i]) rows = old.slice(0, i);
    rows?.push(keep);
  }
  const kept = rows ?? old;
  // With the rows settled (never compared again by position, which would copy moved rows), the
  // rest of the page is small.
  const base = { ...prev, rows: kept };
  const merged = replaceEqualDeep(base, { ...next, rows: kept });
  return merged === base && kept === old ? prev : merged;
}

export function calendarListQuery(folder: string, accountId: string | null, only: string) {
  return {
    queryKey: calendarListKey(folder, accountId, only),
    queryFn: (): Promise<MessageListPage> =>
      mailClient.list({ accountId, folder, filter: only, limit: CALENDAR_LIMIT }),
    placeholderData: keepPreviousData,
    structuralSharing: keepUnchangedRows,
  };
}

export function useCalendarItems(): { index: ItemIndex; loading: boolean; folders: string[] } {
  const accountId = useAppStore((s) => s.accountId);
  const showReceived = useCalendar((s) => s.showReceived);
  const showSent = useCalendar((s) => s.showSent);
  const folders = useCalendar((s) => s.folders);
  const only = useCalendar((s) => s.only);
  const wanted = sources({ showReceived, showSent, folders });
  // Built again only when an answer (or what is shown) changes: combine is kept while both stay.
  const combine = useCallback(
    (results: UseQueryResult<MessageListPage>[]) => ({
      index: buildItems(
        results.map((r) => r.data?.rows),
        { received: showReceived, sent: showSent },
      ),
      loading: results.some((r) => r.isPending),
    }),
    [showReceived, showSent],
  );
  const { index, loading } = useQueries({ queries: wanted.map((f) => calendarListQuery(f, accountId, only)), combine });
  return { index, loading, folders: wanted };
}
