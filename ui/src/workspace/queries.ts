// The workspace screens' reads, the way engine/queries.ts holds the mail side's: one query-option
// factory per read, with its key and what keeps or refreshes it. The screens load each of these
// when they open and show nothing of an earlier opening, so a read is dropped from the cache as
// soon as no screen shows it, is never tried again by itself, and is not asked again when the
// window regains focus or the network comes back; a screen that wants it again says so.
import {
  queryOptions,
  useQuery,
  useQueryClient,
  type QueryKey,
  type UseQueryOptions,
  type UseQueryResult,
} from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { agentApi } from "./agent/settings";
import { companiesApi } from "./companies/api";
import type { Company } from "./companies/model";
import type { WriteSelection } from "./composeTypes";
import { contactsApi, type LinkFilter } from "./contacts/api";
import { PAGE_SIZE } from "./contacts/rules";
import { personalizedApi } from "./personalized/api";

export { directoryKeys, directoryQueries } from "./directory";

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
  contactsAudiences: (load: ContactsLoad) => ["ws", "contacts", "audiences", load] as const,
  contactsPage: (load: ContactsLoad) => ["ws", "contacts", "page", load] as const,
  companies: (query: string) => ["ws", "companies", query] as const,
  company: (id: string) => ["ws", "company", id] as const,
  offers: () => ["ws", "offers"] as const,
  companyAudiences: () => ["ws", "companyAudiences"] as const,
  agentSettings: () => ["ws", "agentSettings"] as const,
  aiProviders: () => ["ws", "aiProviders"] as const,
  companyAiSettings: () => ["ws", "companyAiSettings"] as const,
  companyImportRemap: (ask: RemapAsk | null) =>
    ["ws", "companyImportRemap", ask?.n ?? 0, ask?.mapping ?? null] as const,
};

/**
 * One load of the People tab: its filters, its page and how often it was asked again. Both of its
 * reads (the audiences and the page) go with it, so a new load drops the one before.
 */
export interface ContactsLoad {
  audienceId: string;
  q: string;
  link: LinkFilter | "";
  page: number;
  reload: number;
}

/** One asking of the company import's preview with a changed mapping: the `n`th of the dialog. */
export interface RemapAsk {
  n: number;
  file: Blob;
  mapping: Record<string, string>;
}

/** The companies list is asked again this long after each answer while a run goes on one of them. */
export const LIST_POLL_MS = 1500;
/** A profile is asked again this long after each answer while its run goes. */
export const PROFILE_POLL_MS = 1000;

const runs = (c: Company) => c.enrichState === "running";

/** A read of the workspace API that the screen asks when it opens. */
function openedRead<T, K extends QueryKey>(queryKey: K, read: (signal: AbortSignal) => Promise<T>) {
  return queryOptions({ ...OPENED_READ, queryKey, queryFn: ({ signal }) => read(signal) });
}

/**
 * A read asked when the screen opens and again `every` ms after each answer while `going` holds
 * for the one that came back (a failed read stops it until one comes back again), whether or not
 * the page is in front.
 */
function polledRead<T, K extends QueryKey>(
  queryKey: K,
  read: (signal: AbortSignal) => Promise<T>,
  every: number,
  going: (data: T) => boolean,
) {
  return queryOptions({
    ...OPENED_READ,
    queryKey,
    queryFn: ({ signal }) => read(signal),
    refetchInterval: (query) =>
      query.state.status === "success" && query.state.data !== undefined && going(query.state.data) ? every : false,
    refetchIntervalInBackground: true,
  });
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
  /** The audiences as one People-tab load asks them. */
  contactsAudiences: (load: ContactsLoad) =>
    openedRead(workspaceKeys.contactsAudiences(load), (signal) =>
      contactsApi.audiences(signal).then((a) => ({ list: a.audiences, totalContacts: a.totalContacts })),
    ),
  /** The page of contacts one People-tab load asks. */
  contactsPage: (load: ContactsLoad) =>
    openedRead(workspaceKeys.contactsPage(load), (signal) =>
      contactsApi.list(
        {
          audienceId: load.audienceId || null,
          q: load.q,
          companyLink: load.link || null,
          page: load.page,
          pageSize: PAGE_SIZE,
        },
        signal,
      ),
    ),
  /** The companies matching a search, polled while a run goes on one of them. */
  companies: (query: string) =>
    polledRead(
      workspaceKeys.companies(query),
      (signal) => companiesApi.list(query, signal),
      LIST_POLL_MS,
      (list) => (list.items ?? []).some(runs),
    ),
  /** One company's profile, polled while its run goes. */
  company: (id: string) =>
    polledRead(workspaceKeys.company(id), (signal) => companiesApi.get(id, signal), PROFILE_POLL_MS, runs),
  /** The workspace's offers, as the offers drawer asks them when it opens (nothing cancels it). */
  offers: () => openedRead(workspaceKeys.offers(), () => companiesApi.offers()),
  /** The audiences the people found on a profile may go to (nothing cancels it); none when it fails. */
  companyAudiences: () =>
    openedRead(workspaceKeys.companyAudiences(), () => orNone(companiesApi.audiences().then((a) => a.audiences ?? []))),
  /** The company import's preview with a changed mapping (none asked: never read). */
  companyImportRemap: (ask: RemapAsk | null) =>
    queryOptions({
      ...OPENED_READ,
      queryKey: workspaceKeys.companyImportRemap(ask),
      queryFn: ({ signal }) => companiesApi.preview(ask!.file, ask!.mapping, signal),
      enabled: ask !== null,
    }),
  /** The agent settings a profile checks its required fields against. */
  agentSettings: () => openedRead(workspaceKeys.agentSettings(), (signal) => agentApi.settings(signal)),
  /** The AIs installed on the API server, as an AI panel's picker asks them when it opens. */
  aiProviders: () => openedRead(workspaceKeys.aiProviders(), (signal) => agentApi.providers(signal)),
  /**
   * The agent settings as Company AI asks them when it opens: a read of its own, not the profile's
   * answer, so the panel shows its templates loading and what the settings are now.
   */
  companyAiSettings: () => openedRead(workspaceKeys.companyAiSettings(), (signal) => agentApi.settings(signal)),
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

/**
 * What a screen that keeps its last answer shows of a read whose key moves (another search,
 * another page, asked again): the data of the newest answer that came back, kept while the next
 * one loads and through a failure, and the error of the newest read that failed, kept while the
 * next one loads and gone once one comes back. Null data: nothing came back yet.
 */
export function useKeptAnswer<T>(read: UseQueryResult<T>): { data: T | null; error: Error | null } {
  const [kept, setKept] = useState<{ data: T | null; error: Error | null }>({ data: null, error: null });
  let next = kept;
  if (read.isSuccess && (read.data !== kept.data || kept.error !== null)) next = { data: read.data, error: null };
  else if (read.isError && read.error !== kept.error) next = { data: kept.data, error: read.error };
  if (next !== kept) setKept(next);
  return next;
}
