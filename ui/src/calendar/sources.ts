// The calendar's reads: one list query per source folder, kept while new results load, and the
// items built once per change of the answers.
import { keepPreviousData, useQueries, type UseQueryResult } from "@tanstack/react-query";
import { useCallback } from "react";
import { useAppStore } from "../app/store";
import { mailClient } from "../engine/client";
import type { MessageListPage } from "../engine/contract";
import { buildItems, sources, type ItemIndex } from "./days";
import { useCalendar } from "./store";

export const CALENDAR_LIMIT = 5000;

export const calendarListKey = (folder: string, accountId: string | null, only: string) => ["list", "calendar", folder, accountId, only] as const;

export function calendarListQuery(folder: string, accountId: string | null, only: string) {
  return {
    queryKey: calendarListKey(folder, accountId, only),
    queryFn: (): Promise<MessageListPage> => mailClient.list({ accountId, folder, filter: only, limit: CALENDAR_LIMIT }),
    placeholderData: keepPreviousData,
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
