import { QueryClient } from "@tanstack/react-query";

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
  accounts: () => ["accounts"] as const,
  settings: () => ["settings"] as const,
  outbox: () => ["outbox"] as const,
  list: (folder: string, accountId: string | null, filter: string, label: string | null) =>
    ["list", folder, accountId, filter, label] as const,
  search: (where: "local" | "remote", text: string, accountId: string | null) => ["search", where, text, accountId] as const,
  message: (id: string) => ["message", id] as const,
  contactsAccount: (accountId: string) => ["contactsAccount", accountId] as const,
  fromOptions: () => ["fromOptions"] as const,
  update: () => ["update"] as const,
  diagnostics: () => ["diagnostics"] as const,
  allowedSenders: () => ["allowedSenders"] as const,
  devices: (accountId: string) => ["devices", accountId] as const,
  aliases: (accountId: string) => ["aliases", accountId] as const,
  inboxes: (accountId: string) => ["inboxes", accountId] as const,
  workspaceName: (accountId: string) => ["workspaceName", accountId] as const,
};

/** Options some keys always carry. */
export const queryOptions = {
  outboxRefetchMs: 15000,
  update: { staleTime: Infinity },
  workspaceName: { staleTime: 600000, retry: false },
} as const;
