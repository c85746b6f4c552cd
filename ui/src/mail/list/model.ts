// The list model: the folder's grouped rows, or while a search text is set, the device's hits
// followed by the service's (asked for once the text has rested 350 ms and has two characters).
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useFolderList } from "../../app/folderList";
import { useAppStore } from "../../app/store";
import type { MessageListPage, MessageSummary, ViewCount, ListLabel } from "../../engine/contract";
import { engineQueries } from "../../engine/queries";
import { groupRows, mergeHits, type GroupRow } from "./grouping";

export const REMOTE_SEARCH_DELAY_MS = 350;
export const REMOTE_SEARCH_MIN_CHARS = 2;

export interface ListModel {
  rows: GroupRow[];
  /** Every listed message by id, before grouping. */
  listed: Map<string, MessageSummary>;
  total: number;
  unread: number;
  hasMore: boolean;
  counts: ViewCount[];
  labels: ListLabel[];
  searching: boolean;
  remoteSearching: boolean;
  loading: boolean;
}

export interface ModelInput {
  list: MessageListPage | undefined;
  /** The search text, trimmed. */
  text: string;
  /** The text as it stood 350 ms after its last change. */
  debounced: string;
  local: MessageSummary[] | undefined;
  remote: MessageSummary[] | undefined;
  remoteFetching: boolean;
  loading: boolean;
  label: string | null;
}

export function buildListModel(input: ModelInput): ListModel {
  const { list, text, debounced, label } = input;
  const searching = text !== "";
  const source = searching
    ? mergeHits(input.local ?? [], debounced === text ? (input.remote ?? []) : [])
    : (list?.rows ?? []);
  const grouped = groupRows(source);
  const rows = label === null ? grouped : grouped.filter((r) => r.label === label);
  const listed = new Map(source.map((r) => [r.id, r]));
  return {
    rows,
    listed,
    total: searching ? grouped.length : (list?.total ?? 0),
    unread: searching ? grouped.filter((r) => r.unread).length : (list?.unread ?? 0),
    hasMore: searching ? false : (list?.hasMore ?? false),
    counts: list?.counts ?? [],
    labels: list?.labels ?? [],
    searching,
    remoteSearching: searching && (input.remoteFetching || debounced !== text),
    loading: input.loading,
  };
}

/** The value as it stood `ms` after its last change. */
export function useDebounced<T>(value: T, ms: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setSettled(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return settled;
}

export function useListModel(): ListModel {
  const folderList = useFolderList();
  const text = useAppStore((s) => s.query).trim();
  const accountId = useAppStore((s) => s.accountId);
  const label = useAppStore((s) => s.label);
  const debounced = useDebounced(text, REMOTE_SEARCH_DELAY_MS);
  const local = useQuery({
    ...engineQueries.search("local", text, accountId),
    enabled: text !== "",
    placeholderData: keepPreviousData,
  });
  const remoteOn = text !== "" && debounced.length >= REMOTE_SEARCH_MIN_CHARS;
  const remote = useQuery({ ...engineQueries.search("remote", debounced, accountId), enabled: remoteOn });
  const searching = text !== "";
  const loading = searching ? local.isPending && local.isFetching : folderList.isPending;
  return useMemo(
    () =>
      buildListModel({
        list: folderList.data,
        text,
        debounced,
        local: local.data,
        remote: remoteOn ? remote.data : undefined,
        remoteFetching: remoteOn && remote.isFetching,
        loading,
        label,
      }),
    [folderList.data, text, debounced, local.data, remote.data, remote.isFetching, remoteOn, loading, label],
  );
}
