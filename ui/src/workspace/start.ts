// The workspace start step: the fetch hook with the current account, the in-app router behind the
// link interceptor's workspace paths, and the session sink. It runs as the desk's chunk loads,
// before any workspace screen can send a request (the page's first chunk stays small).
import type { QueryClient } from "@tanstack/react-query";
import { setInAppRouter } from "../app/linkInterceptor";
import { useAppStore } from "../app/store";
import { QUERY } from "../engine/names";
import { setSessionSink } from "./client";
import { installWorkspaceFetchBridge } from "./fetchBridge";
import { ContactsRouter } from "./router";

export function installWorkspace(): void {
  installWorkspaceFetchBridge(() => useAppStore.getState().accountId);
  setInAppRouter((path) => {
    ContactsRouter.push(path);
    useAppStore.getState().set({ tab: "contacts" });
  });
}

/**
 * The desktop serves no sign-in page and leaving the page would lose unsaved work: an ended
 * session drops the cached workspace answers, so the screens ask again (and show the prompt).
 */
export function setWorkspaceSessionCache(queryClient: QueryClient): void {
  setSessionSink(() => {
    void queryClient.invalidateQueries({ queryKey: [QUERY.contactsAccount] });
    void queryClient.invalidateQueries({ queryKey: ["wsMe"] });
  });
}
