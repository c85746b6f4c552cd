// The list of an address's files, for the files view and the attach dialog alike: the search text
// following the field, pages of 50 through `filesList` as an infinite query, and the list body that
// asks for the next page near its end and shows the states under the rows.
import { useInfiniteQuery, type InfiniteData } from "@tanstack/react-query";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { mailClient } from "../engine/client";
import type { FileKind, FileRow, FilesPage } from "../engine/contract";
import { errorText, isEngineError } from "../engine/errors";
import { Button, EmptyState } from "../kit";
import { t } from "./texts";

export const FILES_PAGE_ROWS = 50;
export const SEARCH_DELAY_MS = 250;
/** How close to the list's end (px) the next page is asked for. */
export const LOAD_MORE_PX = 240;
const RETRIES = 2;

export const filesKey = (accountId: string | null, kind: FileKind, query: string) =>
  ["files", accountId, kind, query] as const;

/** Failures that say the list cannot be had here at all: never retried, shown as a panel. */
export function isBlockingError(error: unknown): "signin" | "unavailable" | null {
  if (!isEngineError(error)) return null;
  if (error.code === "files_unavailable") return "unavailable";
  return error.kind === "Auth" ? "signin" : null;
}

export const retryPage = (failures: number, error: unknown) => failures < RETRIES && isBlockingError(error) === null;

/** The next page's cursor: the last page's while it says there is more and gives one. */
export const nextCursor = (last: FilesPage): string | undefined =>
  last.page.hasMore && last.page.cursor ? last.page.cursor : undefined;

/** The query trimmed, following the field 250 ms after its last change. */
export function useSearchText(query: string): string {
  const [text, setText] = useState(() => query.trim());
  useEffect(() => {
    const t = setTimeout(() => setText(query.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(t);
  }, [query]);
  return text;
}

export interface FileList {
  rows: FileRow[];
  /** True once a first page has come. */
  loaded: boolean;
  hasMore: boolean;
  loadingMore: boolean;
  /** The first page failed, or a later one did. */
  error: unknown;
  blocking: "signin" | "unavailable" | null;
  /** Asks for the next page when there is one and nothing is loading or failed. */
  loadMore: () => void;
  retry: () => void;
}

export function useFileList(accountId: string | null, enabled: boolean, kind: FileKind, search: string): FileList {
  const query = useInfiniteQuery<FilesPage, unknown, InfiniteData<FilesPage>, readonly unknown[], string | null>({
    queryKey: filesKey(accountId, kind, search),
    queryFn: ({ pageParam }) =>
      mailClient.filesList(accountId ?? "", {
        kind,
        ...(search ? { q: search } : {}),
        cursor: pageParam,
        limit: FILES_PAGE_ROWS,
      }),
    initialPageParam: null,
    getNextPageParam: nextCursor,
    enabled: enabled && accountId !== null,
    retry: retryPage,
  });
  const rows = query.data?.pages.flatMap((p) => p.data) ?? [];
  const nextFailed = query.isFetchNextPageError;
  const error = query.error ?? null;
  const loadMore = () => {
    if (query.hasNextPage && !query.isFetching && !nextFailed && !query.isError) void query.fetchNextPage();
  };
  return {
    rows,
    loaded: query.data !== undefined,
    hasMore: query.hasNextPage,
    loadingMore: query.isFetchingNextPage,
    error,
    blocking: error ? isBlockingError(error) : null,
    loadMore,
    retry: () => void (nextFailed ? query.fetchNextPage() : query.refetch()),
  };
}

export interface FileListBodyProps {
  list: FileList;
  /** A kind other than "all" or a search text is chosen. */
  filtered: boolean;
  label: string;
  listRef?: RefObject<HTMLDivElement | null>;
  children: ReactNode;
  role?: string;
  multiselectable?: boolean;
}

/** The scrolling list: the rows given, the next page near the end or while they do not fill it. */
export function FileListBody({
  list,
  filtered,
  label,
  listRef,
  children,
  role = "list",
  multiselectable,
}: FileListBodyProps) {
  const own = useRef<HTMLDivElement>(null);
  const box = listRef ?? own;
  const near = () => {
    const el = box.current;
    if (!el) return;
    if (el.scrollHeight <= el.clientHeight || el.scrollHeight - el.scrollTop - el.clientHeight <= LOAD_MORE_PX)
      list.loadMore();
  };
  // After every change of the rows: a list that does not fill its pane asks for more at once.
  useLayoutEffect(near);
  const failed = list.error !== null && list.blocking === null;
  return (
    <div
      ref={box}
      className="kw-files-list"
      role={role}
      aria-label={label}
      aria-multiselectable={multiselectable}
      aria-busy={!list.loaded || list.loadingMore}
      onScroll={near}
    >
      {children}
      {failed && (
        <div className="kw-files-failed" role="alert">
          <span>{errorText(list.error)}</span>
          <Button onClick={list.retry}>Retry</Button>
        </div>
      )}
      {list.loadingMore && <div className="kw-files-more">{t("files.loadingMore")}</div>}
      {list.loaded && !failed && list.rows.length === 0 && (
        <EmptyState
          icon={filtered ? "search" : "paperclip"}
          title={t(filtered ? "files.emptyFiltered.title" : "files.empty.title")}
          text={t(filtered ? "files.emptyFiltered.body" : "files.empty.body")}
        />
      )}
    </div>
  );
}
