// The directory's totals as the contacts rail and the contacts page's tabs read them through the
// engine: the workspace's audiences with its count of contacts, and its companies. Both share one
// cached answer per account; the rail asks them again when the workspace reports a change. A leaf
// module, so that the rail (in the page's first chunk) takes in none of the workspace screens.
import { queryOptions } from "@tanstack/react-query";
import { mailClient } from "../engine/client";

export const directoryKeys = {
  audiences: (accountId: string | null) => ["contactAudiences", accountId] as const,
  companies: (accountId: string | null) => ["companies", accountId, ""] as const,
  /** Every account's answers, as a change invalidates them. */
  allAudiences: () => ["contactAudiences"] as const,
  allCompanies: () => ["companies"] as const,
};

export const directoryQueries = {
  /** The audiences and the count of contacts; asked only while `enabled`. */
  audiences: (accountId: string | null, enabled = true) =>
    queryOptions({
      queryKey: directoryKeys.audiences(accountId),
      queryFn: () => mailClient.contactAudiences(accountId),
      enabled,
    }),
  /** Every company (no search); asked only while `enabled`. */
  companies: (accountId: string | null, enabled = true) =>
    queryOptions({
      queryKey: directoryKeys.companies(accountId),
      queryFn: () => mailClient.companies(accountId, null),
      enabled,
    }),
};
