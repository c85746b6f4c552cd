// The contacts tab's pane: without a workspace sign-in the prompt to add one; with it the
// workspace user (GET /auth/me) offered to the screen the router's location picks. The screens
// register themselves here, so this host does not import them.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, type ReactNode } from "react";
import { engineQueries } from "../engine/queries";
import { Button, EmptyState } from "../kit";
import { useAppStore } from "../app/store";
import { ComposeDialogs } from "../workspace/compose";
import { splitHref, useContactsRouterState } from "../workspace/router";
import { WorkspaceUserHost } from "../workspace/user";
import "../workspace/workspace.css";
import "./contacts.css";
import { t } from "./texts";

export type ContactsScreenKind = "people" | "companies" | "company" | "agent" | "backup";

export interface ContactsScreenProps {
  accountId: string | null;
  /** The company id of a company profile. */
  id?: string;
}

export type ContactsScreenRender = (props: ContactsScreenProps) => ReactNode;

const screens = new Map<ContactsScreenKind, ContactsScreenRender>();

/** A workspace screen takes its place in the contacts pane (`(p) => <People {...p} />`). */
export function registerContactsScreen(kind: ContactsScreenKind, render: ContactsScreenRender): void {
  screens.set(kind, render);
}

/** Which screen a router location shows. */
export function contactsScreenFor(href: string): { kind: ContactsScreenKind; id?: string } {
  const { pathname, query } = splitHref(href);
  if (pathname === "/contacts/enrichment-agent") return { kind: "agent" };
  if (pathname === "/contacts/backup") return { kind: "backup" };
  const company = /^\/contacts\/companies\/([^/]+)$/.exec(pathname);
  if (company) return { kind: "company", id: decodeURIComponent(company[1]) };
  return { kind: query.get("tab") === "companies" ? "companies" : "people" };
}

export function ContactsSignInPrompt() {
  const set = useAppStore((s) => s.set);
  return (
    <div className="kw-contacts-signin">
      <EmptyState icon="users" title={t("contacts.signin.title")} text={t("contacts.signin.text")}>
        <Button variant="primary" onClick={() => set({ addAccountOpen: true })}>
          {t("contacts.signin.action")}
        </Button>
      </EmptyState>
    </div>
  );
}

function ContactsContent({ accountId }: { accountId: string | null }) {
  const href = useContactsRouterState((s) => s.href);
  const pathname = splitHref(href).pathname;
  const pane = useRef<HTMLDivElement>(null);
  useEffect(() => {
    pane.current?.scrollTo?.({ top: 0 });
  }, [pathname]);
  const { kind, id } = contactsScreenFor(href);
  const render = screens.get(kind);
  return (
    <div ref={pane} className="kw-contacts-content kw-ws" data-screen={kind}>
      {render ? render({ accountId, id }) : null}
    </div>
  );
}

export function ContactsHost() {
  const accountId = useAppStore((s) => s.accountId);
  const workspace = useQuery(engineQueries.contactsAccount(accountId));
  if (workspace.isPending) return <div className="kw-tab-pane" />;
  if (!workspace.data) return <ContactsSignInPrompt />;
  return (
    <WorkspaceUserHost key={accountId ?? ""} accountId={accountId}>
      <ContactsContent accountId={accountId} />
      <ComposeDialogs />
    </WorkspaceUserHost>
  );
}
