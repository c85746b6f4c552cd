// The recurring tab's reads: their keys, how long they are kept and when they poll.
import { queryOptions } from "@tanstack/react-query";
import { mailClient } from "../engine/client";
import type { RecurringSendDetail } from "../engine/contract";

export const LIST_POLL_MS = 60000;
export const RUN_POLL_MS = 1500;
export const KEPT_MS = 30000;

export const recurringKeys = {
  list: (accountId: string) => ["recurring", accountId] as const,
  detail: (accountId: string, id: string) => ["recurring", accountId, id] as const,
  templates: (accountId: string) => ["templates", accountId] as const,
  template: (accountId: string, templateId: string) => ["template", accountId, templateId] as const,
  contactsAccount: (accountId: string) => ["contactsAccount", accountId] as const,
  suggest: (accountId: string, text: string) => ["contacts", accountId, "recurring-suggest", text] as const,
};

export const runs = (detail: RecurringSendDetail | undefined) =>
  detail?.runs.some((r) => r.status === "running") ?? false;

export const recurringQueries = {
  /** Polled while shown, for an active account only. */
  list: (accountId: string, active: boolean) =>
    queryOptions({
      queryKey: recurringKeys.list(accountId),
      queryFn: () => mailClient.recurringList(accountId),
      enabled: active,
      refetchInterval: active ? LIST_POLL_MS : false,
    }),
  /** Polled while one of its runs is running. */
  detail: (accountId: string, id: string) =>
    queryOptions({
      queryKey: recurringKeys.detail(accountId, id),
      queryFn: () => mailClient.recurringGet(accountId, id),
      refetchInterval: (q) => (runs(q.state.data) ? RUN_POLL_MS : false),
    }),
  templates: (accountId: string) =>
    queryOptions({
      queryKey: recurringKeys.templates(accountId),
      queryFn: () => mailClient.templates(accountId),
      staleTime: KEPT_MS,
    }),
  template: (accountId: string, templateId: string) =>
    queryOptions({
      queryKey: recurringKeys.template(accountId, templateId),
      queryFn: () => mailClient.template(accountId, templateId),
      staleTime: KEPT_MS,
      enabled: templateId !== "",
    }),
  contactsAccount: (accountId: string) =>
    queryOptions({
      queryKey: recurringKeys.contactsAccount(accountId),
      queryFn: () => mailClient.contactsAccount(accountId),
      staleTime: KEPT_MS,
    }),
  suggest: (accountId: string, text: string, enabled: boolean) =>
    queryOptions({
      queryKey: recurringKeys.suggest(accountId, text),
      queryFn: () => mailClient.contacts(accountId, { q: text, page: 1, pageSize: 6 }),
      staleTime: KEPT_MS,
      enabled: enabled && text !== "",
    }),
};
