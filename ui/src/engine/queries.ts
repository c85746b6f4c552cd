// The shared screen layer's reads: one query-option factory per engine read, with its key, its
// stale time and what refreshes it, and the cache changes that follow each engine action. Screens
// pass these to useQuery and the action helper (actions.ts) instead of spelling keys themselves.
import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { invokeCommand, mailClient } from "./client";
import type { EngineMember, EngineMembers, EngineResult } from "./contract";
import { COMMAND, TIMING } from "./names";
import { queryKeys } from "./query";

/** One mail-list view: the list query's key fields, plus how many rows to ask for. */
export interface ListView {
  folder: string;
  accountId: string | null;
  filter: string;
  label: string | null;
  limit?: number;
}

export const engineQueries = {
  accounts: () => queryOptions({ queryKey: queryKeys.accounts(), queryFn: () => mailClient.accounts() }),
  settings: () => queryOptions({ queryKey: queryKeys.settings(), queryFn: () => mailClient.settings() }),
  /** Polled while the desk shows it. */
  outbox: () =>
    queryOptions({
      queryKey: queryKeys.outbox(),
      queryFn: () => mailClient.outbox(),
      refetchInterval: TIMING.outboxRefetchMs,
    }),
  list: ({ folder, accountId, filter, label, limit }: ListView) =>
    queryOptions({
      queryKey: queryKeys.list(folder, accountId, filter, label),
      queryFn: () => mailClient.list({ folder, accountId, filter, label, limit }),
    }),
  search: (where: "local" | "remote", text: string, accountId: string | null) =>
    queryOptions({
      queryKey: queryKeys.search(where, text, accountId),
      queryFn: () =>
        where === "local" ? mailClient.search(text, accountId, null) : mailClient.searchRemote(text, accountId, null),
    }),
  message: (id: string) => queryOptions({ queryKey: queryKeys.message(id), queryFn: () => mailClient.openMessage(id) }),
  contactsAccount: (accountId: string | null) =>
    queryOptions({
      queryKey: queryKeys.contactsAccount(accountId),
      queryFn: () => mailClient.contactsAccount(accountId),
    }),
  fromOptions: () => queryOptions({ queryKey: queryKeys.fromOptions(), queryFn: () => mailClient.fromOptions() }),
  /** Kept until an "update-state" event or a check replaces it. */
  update: () =>
    queryOptions({
      queryKey: queryKeys.update(),
      queryFn: () => invokeCommand(COMMAND.updateStatus),
      staleTime: Infinity,
    }),
  diagnostics: () => queryOptions({ queryKey: queryKeys.diagnostics(), queryFn: () => mailClient.diagnostics() }),
  /** Asked only while Settings is open. */
  allowedSenders: (enabled: boolean) =>
    queryOptions({ queryKey: queryKeys.allowedSenders(), queryFn: () => mailClient.allowedSenders(), enabled }),
  /** Asked only while the account's row is open and the account is active. */
  devices: (accountId: string, enabled: boolean) =>
    queryOptions({
      queryKey: queryKeys.devices(accountId),
      queryFn: () => mailClient.devices(accountId),
      enabled,
      retry: false,
    }),
  aliases: (accountId: string) =>
    queryOptions({ queryKey: queryKeys.aliases(accountId), queryFn: () => mailClient.addressSettings(accountId) }),
  inboxes: (accountId: string) =>
    queryOptions({
      queryKey: queryKeys.inboxes(accountId),
      queryFn: () => mailClient.inboxes(accountId),
      retry: false,
    }),
  workspaceName: (accountId: string) =>
    queryOptions({
      queryKey: queryKeys.workspaceName(accountId),
      queryFn: () =>
        mailClient.workspaceRequest(accountId, { method: "GET", path: "/workspace", accept: "application/json" }),
      staleTime: TIMING.workspaceNameStaleMs,
      retry: false,
    }),
};

export type AfterAction<M extends EngineMember> = (
  queryClient: QueryClient,
  args: Parameters<EngineMembers[M]>,
  result: EngineResult<M>,
) => Promise<unknown>;

const everything = (qc: QueryClient) => qc.invalidateQueries();
const accounts = (qc: QueryClient) => qc.invalidateQueries({ queryKey: queryKeys.accounts() });

/** What each engine action changes in the cache once it has succeeded. */
export const AFTER_ACTION: { [M in EngineMember]?: AfterAction<M> } = {
  signInAny: accounts,
  googleFinish: accounts,
  unlock: everything,
  signOut: everything,
  deleteAddress: everything,
  setAskPassword: accounts,
  setNotify: accounts,
  revokeDevice: (qc, [accountId]) => qc.invalidateQueries({ queryKey: queryKeys.devices(accountId) }),
  removeAllowedSender: (qc) => qc.invalidateQueries({ queryKey: queryKeys.allowedSenders() }),
  setSetting: (qc, [key]) =>
    Promise.all([
      qc.invalidateQueries({ queryKey: queryKeys.settings() }),
      key === "share_diagnostics" ? qc.invalidateQueries({ queryKey: queryKeys.diagnostics() }) : null,
    ]),
  createAlias: (qc, [accountId], settings) => {
    qc.setQueryData(queryKeys.aliases(accountId), settings);
    return qc.invalidateQueries({ queryKey: queryKeys.fromOptions() });
  },
  removeAlias: (qc, [accountId], settings) => {
    qc.setQueryData(queryKeys.aliases(accountId), settings);
    return qc.invalidateQueries({ queryKey: queryKeys.fromOptions() });
  },
  createInbox: (qc, [accountId], created) =>
    Promise.all([
      qc.invalidateQueries({ queryKey: queryKeys.inboxes(accountId) }),
      created.account ? accounts(qc) : null,
    ]),
};
