// The mail tab's rail: folders with their counts, the signed-in mailboxes grouped by workspace
// account and domain, and the labels of the current list.
import { useQuery } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { AccountView } from "../engine/contract";
import type { Desk } from "../engine/desk";
import { engineQueries } from "../engine/queries";
import { Button, Icon, SectionHeading, Tooltip, type IconName } from "../kit";
import { t } from "../mail/texts";
import { runDeskAction } from "./deskActions";
import { useFolderList } from "./folderList";
import {
  activeUnread,
  groupMailboxes,
  localPartOf,
  OWN_GROUP,
  workspaceNameOf,
  type AccountGroup,
  type DomainGroup,
} from "./mailboxes";
import { FOLDERS, folderNameKey, useAppStore } from "./store";
import { SandboxRailSection } from "../workspace/sandboxes/SandboxRail";
import { toggled, useCollapsedAccounts, useExpandedDomains, useRailSections } from "./stored";

const indent = (level: number) => ({ paddingLeft: 10 + 16 * level });

function Count({ n }: { n: number }) {
  return n > 0 ? <span className="kw-rail-count">{n}</span> : null;
}

function Disclosure({ open }: { open: boolean }) {
  return <span className={`kw-disclosure${open ? " kw-open" : ""}`} aria-hidden="true" />;
}

function RailRow({
  icon,
  label,
  active,
  onClick,
  end,
  level,
  labelClass,
}: {
  icon?: IconName;
  label: ReactNode;
  active?: boolean;
  onClick: () => void;
  end?: ReactNode;
  level?: number;
  labelClass?: string;
}) {
  return (
    <button
      type="button"
      className={`kw-rail-item${active ? " kw-active" : ""}`}
      aria-current={active ? "true" : undefined}
      style={level === undefined ? undefined : indent(level)}
      onClick={onClick}
    >
      {icon && <Icon name={icon} size={16} />}
      <span className={`kw-rail-label${labelClass ? ` ${labelClass}` : ""}`}>{label}</span>
      {end}
    </button>
  );
}

function MailboxRow({ account, level }: { account: AccountView; level: number }) {
  const active = useAppStore((s) => s.sandboxId === null && s.accountId === account.id);
  const setAccount = useAppStore((s) => s.setAccount);
  const live = account.state === "active";
  return (
    <RailRow
      icon={live ? "mail" : "shield"}
      level={level}
      active={active}
      onClick={() => setAccount(account.id)}
      labelClass="kw-mono"
      label={`${localPartOf(account.address)}@`}
      end={live ? <Count n={account.unread} /> : <span className="kw-rail-locked">{t("mailboxes.locked")}</span>}
    />
  );
}

function DomainBlock({ group, level }: { group: DomainGroup; level: number }) {
  const expanded = useExpandedDomains((s) => s.value);
  const setExpanded = useExpandedDomains((s) => s.set);
  const open = expanded.includes(group.domain);
  return (
    <>
      <Tooltip text={t("mailboxes.domainTitle", { domain: group.domain })}>
        <button
          type="button"
          className="kw-rail-item kw-rail-group"
          aria-expanded={open}
          style={indent(level)}
          onClick={() => setExpanded(toggled(expanded, group.domain))}
        >
          <Disclosure open={open} />
          <span className="kw-rail-label">{t("mailboxes.domain", { domain: group.domain })}</span>
          <Count n={group.unread} />
        </button>
      </Tooltip>
      {open && group.accounts.map((a) => <MailboxRow key={a.id} account={a} level={level + 1} />)}
    </>
  );
}

/** The workspace's own name, asked once per group for its first active mailbox. */
function useWorkspaceName(group: AccountGroup): string | null {
  const accountId = group.key === OWN_GROUP ? null : (group.firstActive?.id ?? null);
  const answer = useQuery({ ...engineQueries.workspaceName(accountId ?? ""), enabled: accountId !== null });
  return accountId === null ? null : workspaceNameOf(answer.data);
}

function GroupHeader({ group, open, onToggle }: { group: AccountGroup; open: boolean; onToggle: () => void }) {
  const name = useWorkspaceName(group);
  const own = group.key === OWN_GROUP;
  const who = own ? t("mailboxes.ownPassword") : (group.email ?? "");
  return (
    <button
      type="button"
      className="kw-rail-item kw-rail-account"
      aria-expanded={open}
      aria-label={t(open ? "mailboxes.accountCollapse" : "mailboxes.accountExpand", { address: who })}
      title={own ? t("mailboxes.ownPasswordTitle") : t("mailboxes.accountTitle", { address: who })}
      style={indent(0)}
      onClick={onToggle}
    >
      <Disclosure open={open} />
      <span className="kw-rail-label">
        {name !== null ? (
          <>
            <span className="kw-rail-account-name">{name}</span>
            <span className="kw-rail-account-email kw-mono">{who}</span>
          </>
        ) : (
          <span className={own ? "kw-rail-account-name" : "kw-rail-account-name kw-mono"}>{who}</span>
        )}
      </span>
      <Count n={group.unread} />
    </button>
  );
}

function Mailboxes({ accounts }: { accounts: AccountView[] }) {
  const { groups, headers } = groupMailboxes(accounts);
  const collapsed = useCollapsedAccounts((s) => s.value);
  const setCollapsed = useCollapsedAccounts((s) => s.set);
  if (!headers)
    return (
      <>
        {groups.flatMap((g) => g.domains.map((d) => <DomainBlock key={`${g.key}/${d.domain}`} group={d} level={0} />))}
      </>
    );
  return (
    <>
      {groups.map((g) => {
        const open = !collapsed.includes(g.key);
        return (
          <div key={g.key} role="group" aria-label={g.email ?? t("mailboxes.ownPassword")}>
            <GroupHeader group={g} open={open} onToggle={() => setCollapsed(toggled(collapsed, g.key))} />
            {open && g.domains.map((d) => <DomainBlock key={d.domain} group={d} level={1} />)}
          </div>
        );
      })}
    </>
  );
}

export function MailRail({ desk, accounts }: { desk: Desk; accounts: AccountView[] }) {
  const folder = useAppStore((s) => s.folder);
  const sandboxShown = useAppStore((s) => s.sandboxId !== null);
  const accountId = useAppStore((s) => s.accountId);
  const label = useAppStore((s) => s.label);
  const { setFolder, setAccount, setLabel, set } = useAppStore.getState();
  const sections = useRailSections((s) => s.value);
  const setSections = useRailSections((s) => s.set);
  const list = useFolderList();
  const counts = new Map((list.data?.counts ?? []).map((c) => [c.folder, c.count]));
  const labels = list.data?.labels ?? [];
  const total = activeUnread(accounts);
  const open = sections.mailboxes;

  return (
    <nav className="kw-mail-rail" aria-label={t("mailboxes.rail")}>
      {desk === "win" && (
        <Button variant="primary" icon="pencil" className="kw-rail-new" onClick={() => runDeskAction("newMessage")}>
          {t("action.newMessage")}
        </Button>
      )}
      <div role="group" aria-label={t("mailboxes.folders")} className="kw-rail-block">
        {FOLDERS.map((f) => (
          <RailRow
            key={f.id}
            icon={f.icon}
            label={t(folderNameKey(f.id))}
            active={!sandboxShown && folder === f.id}
            onClick={() => setFolder(f.id)}
            end={<Count n={counts.get(f.id) ?? 0} />}
          />
        ))}
      </div>

      <div className="kw-rail-block">
        <div className="kw-rail-section">
          <SectionHeading>{t("mailboxes.title")}</SectionHeading>
          {!open && <Count n={total} />}
          <button
            type="button"
            className="kw-rail-section-toggle"
            aria-expanded={open}
            aria-label={t(open ? "mailboxes.collapseAll" : "mailboxes.expandAll")}
            title={t(open ? "mailboxes.collapseAll" : "mailboxes.expandAll")}
            onClick={() => setSections({ ...sections, mailboxes: !open })}
          >
            <Disclosure open={open} />
          </button>
        </div>
        {open && (
          <>
            <Tooltip text={t("mailboxes.allTitle")}>
              <button
                type="button"
                className={`kw-rail-item${!sandboxShown && accountId === null ? " kw-active" : ""}`}
                aria-current={!sandboxShown && accountId === null ? "true" : undefined}
                onClick={() => setAccount(null)}
              >
                <Icon name="inbox" size={16} />
                <span className="kw-rail-label">{t("mailboxes.all")}</span>
                <Count n={total} />
              </button>
            </Tooltip>
            <Mailboxes accounts={accounts} />
            <RailRow icon="plus" label={t("mailboxes.add")} onClick={() => set({ addAccountOpen: true })} />
          </>
        )}
      </div>

      <SandboxRailSection />

      {labels.length > 0 && (
        <div className="kw-rail-block">
          <div className="kw-rail-section">
            <SectionHeading>{t("mailboxes.labels")}</SectionHeading>
          </div>
          {labels.map((l) => (
            <button
              key={l.name}
              type="button"
              className={`kw-rail-item${label === l.name ? " kw-active" : ""}`}
              aria-pressed={label === l.name}
              onClick={() => setLabel(label === l.name ? null : l.name)}
            >
              <span className="kw-rail-swatch" style={{ background: l.color }} aria-hidden="true" />
              <span className="kw-rail-label">{l.name}</span>
            </button>
          ))}
        </div>
      )}
    </nav>
  );
}
