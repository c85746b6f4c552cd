import { QueryClient } from "@tanstack/react-query";
import { QUERY } from "./names";

/**
 * The page's one query cache. Nothing retries or refetches on its own: a failed fetch stays failed
 * until an engine event or the screen asks again, so errors are never hidden behind retries.
 */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false, refetchOnWindowFocus: false, staleTime: 0 },
    },
  });
}

/** Query keys shared across screens; the first element names the data, so prefixes invalidate. */
export const queryKeys = {
  accounts: () => [QUERY.accounts] as const,
  settings: () => [QUERY.settings] as const,
  outbox: () => [QUERY.outbox] as const,
  list: (folder: string, accountId: string | null, filter: string, label: string | null) =>
    [QUERY.list, folder, accountId, filter, label] as const,
  search: (where: "local" | "remote", text: string, accountId: string | null) =>
    [QUERY.search, where, text, accountId] as const,
  message: (id: string) => [QUERY.message, id] as const,
  contactsAccount: (accountId: string | null) => [QUERY.contactsAccount, accountId] as const,
  fromOptions: () => [QUERY.fromOptions] as const,
  update: () => [QUERY.update] as const,
  diagnostics: () => [QUERY.diagnostics] as const,
  allowedSenders: () => [QUERY.allowedSenders] as const,
  devices: (accountId: string) => [QUERY.devices, accountId] as const,
  aliases: (accountId: string) => [QUERY.aliases, accountId] as const,
  inboxes: (accountId: string) => [QUERY.inboxes, accountId] as const,
  workspaceName: (accountId: string) => [QUERY.workspaceName, accountId] as const,
};
