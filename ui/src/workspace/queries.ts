// The workspace screens' reads, the way engine/queries.ts holds the mail side's: one query-option
// factory per read, with its key and what keeps or refreshes it. The screens load each of these
// when they open and show nothing of an earlier opening, so a read is dropped from the cache as
// soon as no screen shows it, is never tried again by itself, and is not asked again when the
// window regains focus or the network comes back; a screen that wants it again says so.
import { queryOptions, useQuery, useQueryClient, type QueryKey, type UseQueryOptions } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import type { WriteSelection } from "./composeTypes";
import { contactsApi } from "./contacts/api";
import { personalizedApi } from "./personalized/api";

/** What every workspace read shares: no retry, no refetch by itself, no answer kept past its screen. */
const OPENED_READ = {
  retry: false,
  refetchOnWindowFocus: false,
  refetchOnReconnect: false,
  staleTime: Infinity,
  gcTime: 0,
} as const;

export const workspaceKeys = {
  audiences: () => ["ws", "audiences"] as const,
  contactCompanies: () => ["ws", "contactCompanies"] as const,
  mailboxes: () => ["ws", "mailboxes"] as const,
  workspace: () => ["ws", "workspace"] as const,
  templates: () => ["ws", "templates"] as const,
  recipients: (selection: WriteSelection) => ["ws", "recipients", selection] as const,
};

/** A read of the workspace API that the screen asks when it opens. */
function openedRead<T, K extends QueryKey>(queryKey: K, read: (signal: AbortSignal) => Promise<T>) {
  return queryOptions({ ...OPENED_READ, queryKey, queryFn: ({ signal }) => read(signal) });
}

/** A list whose failed read shows as an empty one. */
const orNone = <T>(list: Promise<T[]>): Promise<T[]> => list.catch(() => []);

export const workspaceQueries = {
  /** The workspace's audiences with its count of contacts. */
  audiences: () => openedRead(workspaceKeys.audiences(), (signal) => contactsApi.audiences(signal)),
  /** The companies a contact may be linked to; none when the read fails. */
  contactCompanies: () =>
    openedRead(workspaceKeys.contactCompanies(), (signal) =>
      orNone(contactsApi.companies(signal).then((c) => (Array.isArray(c?.items) ? c.items : []))),
    ),
  /** The mailboxes a personalised e-mail may go from; none when the read fails. */
  mailboxes: () => openedRead(workspaceKeys.mailboxes(), (signal) => orNone(personalizedApi.mailboxes(signal))),
  /** The workspace's name and postal address. */
  workspace: () => openedRead(workspaceKeys.workspace(), (signal) => personalizedApi.workspace(signal)),
  /** The published templates; none when the read fails. */
  templates: () =>
    openedRead(workspaceKeys.templates(), (signal) =>
      orNone(personalizedApi.templates(signal).then((list) => list.filter((t) => t.status === "published"))),
    ),
  /** Who a selection reaches, each with their state. */
  recipients: (selection: WriteSelection) =>
    openedRead(workspaceKeys.recipients(selection), (signal) =>
      personalizedApi.recipients(selection, signal).then((a) => (Array.isArray(a?.recipients) ? a.recipients : [])),
    ),
};

/**
 * A read asked only while `active`: when it turns false the read in flight is cancelled (and
 * asked again the next time it turns true, unless it had come back), as an effect that aborts
 * on leaving would.
 */
export function useQueryWhile<T, K extends QueryKey>(options: UseQueryOptions<T, Error, T, K>, active: boolean) {
  const client = useQueryClient();
  const was = useRef(active);
  const key = options.queryKey;
  useEffect(() => {
    if (was.current && !active) void client.cancelQueries({ queryKey: key, exact: true });
    was.current = active;
  });
  return useQuery({ ...options, enabled: active });
}
