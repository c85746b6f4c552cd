// The workspace user (GET /auth/me) offered to the screens below a host: the contacts pane and
// the sandbox pane wrap their screens in `WorkspaceUserHost`, and the screens read it with
// `useWorkspaceUser`.
import { useQuery } from "@tanstack/react-query";
import { createContext, useContext, type ReactNode } from "react";
import { wsMeQuery, type WorkspaceUser } from "./wsMe";

/** The workspace user of the screens below a host; null while it loads or when it failed. */
export const WorkspaceUserContext = createContext<WorkspaceUser | null>(null);

export function useWorkspaceUser(): WorkspaceUser | null {
  return useContext(WorkspaceUserContext);
}

/** Offers the account's workspace user to what it wraps (the contacts and sandbox panes). */
export function WorkspaceUserHost({ accountId, children }: { accountId: string | null; children: ReactNode }) {
  const me = useQuery(wsMeQuery(accountId));
  return <WorkspaceUserContext value={me.data ?? null}>{children}</WorkspaceUserContext>;
}
