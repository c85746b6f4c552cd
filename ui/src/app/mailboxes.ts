// How the mail rail groups the signed-in mailboxes: by the workspace account that brought them in
// (own-password addresses last), then by domain; and the unread sums it shows.
import { base64ToBytes } from "../engine/base64";
import type { AccountView, WorkspaceAnswer } from "../engine/contract";

export const OWN_GROUP = "~own";

export interface DomainGroup {
  domain: string;
  accounts: AccountView[];
  unread: number;
}

export interface AccountGroup {
  /** viaAccount in lower case, or OWN_GROUP. */
  key: string;
  /** The workspace account's e-mail as the engine gives it; null for the own-password group. */
  email: string | null;
  /** The first active mailbox: the one the workspace name is asked for. */
  firstActive: AccountView | null;
  domains: DomainGroup[];
  unread: number;
}

export interface MailboxGroups {
  groups: AccountGroup[];
  /** Whether each group gets a header row. */
  headers: boolean;
}

/** The unread count of the accounts that are active; locked and expired ones do not count. */
export function activeUnread(accounts: readonly AccountView[]): number {
  return accounts.reduce((sum, a) => (a.state === "active" && a.unread > 0 ? sum + a.unread : sum), 0);
}

export function domainOf(address: string): string {
  const at = address.lastIndexOf("@");
  return at < 0 ? "" : address.slice(at + 1).toLowerCase();
}

export function localPartOf(address: string): string {
  const at = address.lastIndexOf("@");
  return at < 0 ? address : address.slice(0, at);
}

/** The accounts by lower-cased domain, domains in order, each with its unread sum. */
export function groupByDomain(accounts: readonly AccountView[]): DomainGroup[] {
  const domains = new Map<string, AccountView[]>();
  for (const a of accounts) {
    const d = domainOf(a.address);
    domains.set(d, [...(domains.get(d) ?? []), a]);
  }
  return [...domains.keys()]
    .sort((x, y) => (x < y ? -1 : x > y ? 1 : 0))
    .map((domain) => ({ domain, accounts: domains.get(domain)!, unread: activeUnread(domains.get(domain)!) }));
}

export function groupMailboxes(accounts: readonly AccountView[]): MailboxGroups {
  const order: string[] = [];
  const members = new Map<string, AccountView[]>();
  for (const a of accounts) {
    const key = a.viaAccount ? a.viaAccount.toLowerCase() : OWN_GROUP;
    if (!members.has(key)) {
      members.set(key, []);
      if (key !== OWN_GROUP) order.push(key);
    }
    members.get(key)!.push(a);
  }
  if (members.has(OWN_GROUP)) order.push(OWN_GROUP);
  const groups = order.map((key): AccountGroup => {
    const list = members.get(key)!;
    return {
      key,
      email: key === OWN_GROUP ? null : list.find((a) => a.viaAccount)!.viaAccount,
      firstActive: list.find((a) => a.state === "active") ?? null,
      domains: groupByDomain(list),
      unread: activeUnread(list),
    };
  });
  return { groups, headers: groups.length > 1 || (groups.length === 1 && groups[0].key !== OWN_GROUP) };
}

/** The workspace's name from the answer of GET /workspace: its trimmed "name", when there is one. */
export function workspaceNameOf(answer: WorkspaceAnswer | undefined): string | null {
  if (!answer || answer.status >= 400) return null;
  try {
    const body: unknown = JSON.parse(new TextDecoder().decode(base64ToBytes(answer.body)));
    const name = typeof body === "object" && body !== null ? (body as { name?: unknown }).name : undefined;
    return typeof name === "string" && name.trim() !== "" ? name.trim() : null;
  } catch {
    return null;
  }
}

/** The mail tab's unread badge: hidden at 0, "99+" above 99. */
export function unreadBadge(accounts: readonly AccountView[]): { text: string; count: number } | null {
  const count = activeUnread(accounts);
  if (count <= 0) return null;
  return { text: count > 99 ? "99+" : String(count), count };
}
