// The sandbox routes of the workspace API, their records, and the rail's list query.
import { queryOptions } from "@tanstack/react-query";
import { workspaceApi } from "../client";

export interface Sandbox {
  id: string;
  slug: string;
  name: string;
  projectLabel: string | null;
  color: string;
  total: number;
  unread: number;
  messageCap: number;
  inboundLive: boolean;
  inboxAddress: string | null;
  inboxAddressSuffixed: boolean;
  retentionDays: number | null;
}

export interface TrappedRow {
  id: string;
  subject: string | null;
  read: boolean;
  trappedAt: string;
  toAddresses: string[];
}

export interface TrappedDetail {
  subject: string | null;
  fromName: string | null;
  fromAddress: string | null;
  toAddresses: string[];
  ccAddresses: string[];
  trappedAt: string;
  bodyHtml: string | null;
  bodyText: string | null;
  envelopeFrom: string | null;
  envelopeTo: string[];
  transport: string | null;
  clientIp: string | null;
  sizeBytes: number;
  headers: { name: string; value: string }[];
}

export type SandboxTls = "required" | "optional" | "none";

export interface SandboxCredentials {
  host: string;
  port: number;
  username: string;
  password: string;
  tls: SandboxTls;
  maxRecipients: number;
  maxMessageBytes: number;
  retentionDays: number;
  apiEndpoint: string;
  inboxId: string;
  apiTokenHint: string | null;
  inboxAddress: string | null;
  inboundDomain: string | null;
  inboundLive: boolean;
}

export const SANDBOX_COLORS = ["#1795cf", "#7c5cff", "#12b981", "#f59e0b", "#ef4444", "#ec4899"] as const;

export const SANDBOXES_REFETCH_MS = 20000;

export const sandboxesKey = (accountId: string | null) => ["sandboxes", accountId] as const;

const id = (s: string) => encodeURIComponent(s);

export const sandboxApi = {
  list: (signal?: AbortSignal) => workspaceApi<Sandbox[]>("/sandboxes", { signal }),
  create: (body: { name: string; projectLabel: string; color: string }) =>
    workspaceApi<Sandbox>("/sandboxes", { method: "POST", json: body }),
  update: (sandboxId: string, body: { name: string; projectLabel: string; color: string }) =>
    workspaceApi<Sandbox>(`/sandboxes/${id(sandboxId)}`, { method: "PATCH", json: body }),
  credentials: (sandboxId: string) => workspaceApi<SandboxCredentials>(`/sandboxes/${id(sandboxId)}/credentials`),
  resetCredentials: (sandboxId: string) =>
    workspaceApi<{ apiToken: string }>(`/sandboxes/${id(sandboxId)}/credentials`, { method: "POST" }),
  messages: (sandboxId: string, search: string) =>
    workspaceApi<TrappedRow[]>(
      `/sandboxes/${id(sandboxId)}/messages${search ? `?search=${encodeURIComponent(search)}` : ""}`,
    ),
  empty: (sandboxId: string) => workspaceApi<void>(`/sandboxes/${id(sandboxId)}/messages`, { method: "DELETE" }),
  message: (sandboxId: string, messageId: string) =>
    workspaceApi<TrappedDetail>(`/sandboxes/${id(sandboxId)}/messages/${id(messageId)}`),
  remove: (sandboxId: string, messageId: string) =>
    workspaceApi<void>(`/sandboxes/${id(sandboxId)}/messages/${id(messageId)}`, { method: "DELETE" }),
  readAll: (sandboxId: string) => workspaceApi<void>(`/sandboxes/${id(sandboxId)}/read-all`, { method: "POST" }),
};

/** The rail's list, asked only while the account has a workspace sign-in. */
export function sandboxesQuery(accountId: string | null, enabled: boolean) {
  return queryOptions({
    queryKey: sandboxesKey(accountId),
    queryFn: ({ signal }) => sandboxApi.list(signal),
    refetchInterval: SANDBOXES_REFETCH_MS,
    enabled,
  });
}
