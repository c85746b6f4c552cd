// The current folder's list: one query for the rail (its counts and labels) and the mail list.
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useShallow } from "zustand/react/shallow";
import { engineQueries } from "../engine/queries";
import { useAppStore } from "./store";

/** Rows the list asks for at once. */
export const LIST_LIMIT = 500;

/** While another view's list loads, the last one stays (isPlaceholderData), so counts and labels hold still. */
export function useFolderList() {
  const view = useAppStore(useShallow((s) => ({ folder: s.folder, accountId: s.accountId, filter: s.filter, label: s.label })));
  return useQuery({ ...engineQueries.list({ ...view, limit: LIST_LIMIT }), placeholderData: keepPreviousData });
}
