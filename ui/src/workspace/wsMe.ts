// The workspace user (GET /auth/me) of the current account, shared by the workspace screens.
import { queryOptions, useQuery } from "@tanstack/react-query";
import { workspaceApi } from "./client";

export interface WorkspaceUser {
  role: string | null;
  email: string;
  name: string | null;
}

export const WS_ME_STALE_MS = 60000;

export const wsMeKey = (accountId: string | null) => ["wsMe", accountId] as const;

export function wsMeQuery(accountId: string | null, enabled = true) {
  return queryOptions({
    queryKey: wsMeKey(accountId),
    queryFn: async ({ signal }) => {
      const me = await workspaceApi<{ user?: Partial<WorkspaceUser> | null }>("/auth/me", { signal });
      const u = me?.user ?? {};
      return {
        role: typeof u.role === "string" ? u.role : null,
        email: typeof u.email === "string" ? u.email : "",
        name: typeof u.name === "string" ? u.name : null,
      } satisfies WorkspaceUser;
    },
    staleTime: WS_ME_STALE_MS,
    enabled,
  });
}

/** The user's role, or null while it loads (the gate then says so). */
export function useWorkspaceRole(accountId: string | null, enabled = true): string | null {
  const me = useQuery(wsMeQuery(accountId, enabled));
  return me.data?.role ?? null;
}
