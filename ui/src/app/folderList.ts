// The current folder's list: one query for the rail (its counts and labels) and the mail list.
import { hashKey, keepPreviousData, useQuery, type QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { useShallow } from "zustand/react/shallow";
import { engineQueries } from "../engine/queries";
import { useAppStore, type AppState } from "./store";

/** Rows the list asks for at once. */
export const LIST_LIMIT = 500;

type View = Pick<AppState, "folder" | "accountId" | "filter" | "label">;
const listOf = (view: View) => engineQueries.list({ ...view, limit: LIST_LIMIT });

// The view the page asked for before the desk's code was there, until the desk has shown it.
let started: string | null = null;
let deskShown = false;

/**
 * Asks for the current view's list at once, while the desk's code is still on its way, so its
 * rows can come with the desk's first frame rather than after it.
 */
export function startFolderList(queryClient: QueryClient): void {
  if (deskShown) return;
  const { folder, accountId, filter, label } = useAppStore.getState();
  const options = listOf({ folder, accountId, filter, label });
  started = hashKey(options.queryKey);
  void queryClient.prefetchQuery(options);
}

/** For the desk: once it has shown the started view, a list that mounts asks again as usual. */
export function useStartedListEnds(): void {
  useEffect(() => {
    deskShown = true;
    started = null;
    return () => {
      deskShown = false;
    };
  }, []);
}

/** While another view's list loads, the last one stays (isPlaceholderData), so counts and labels hold still. */
export function useFolderList() {
  const view = useAppStore(
    useShallow((s) => ({ folder: s.folder, accountId: s.accountId, filter: s.filter, label: s.label })),
  );
  // What the start has just fetched is not fetched again by the desk's first observers, unless a
  // change the engine reported since (the first sync after a sign-in storing the inbox) made it
  // stale: with no observer then, the list was only marked, not asked again.
  return useQuery({
    ...listOf(view),
    placeholderData: keepPreviousData,
    refetchOnMount: (q) => q.queryHash !== started || q.state.isInvalidated,
  });
}
