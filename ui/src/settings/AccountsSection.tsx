// Settings' Accounts: every signed-in address grouped by domain, one of them opened at a time with
// its password switch, aliases, devices, a new inbox on its domain, sign-out and deletion; and
// signing out of every address at once.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { domainOf, groupByDomain } from "../app/mailboxes";
import { useAppStore } from "../app/store";
import { runAction, runEngineAction, useActionEnv } from "../engine/actions";
import { askDialog, mailClient } from "../engine/client";
import type { AccountView } from "../engine/contract";
import { Avatar, Button, Icon } from "../kit";
import { Switch } from "../kit/controls";
import { t as mailT } from "../mail/texts";
import { t as signinT } from "../signin/texts";
import { AliasesPanel } from "./AliasesPanel";
import { DeleteAddressPanel } from "./DeleteAddressPanel";
import { DevicesPanel } from "./DevicesPanel";
import { pageRun } from "./state";
import { t } from "./texts";
import { useAccountSwitch } from "./writes";

/** The row's summary: locked, the aliases, asks for the password; joined by " · ". */
export function accountSummary(a: AccountView): string {
  const parts: string[] = [];
  if (a.state === "locked") parts.push(mailT("mailboxes.locked"));
  if (a.aliases.length === 1) parts.push(t("settings.accountAliasOne"));
  else if (a.aliases.length > 1) parts.push(t("settings.accountAliasMany", { count: a.aliases.length }));
  if (a.askPassword) parts.push(t("settings.accountAsksPassword"));
  return parts.join(" · ");
}

/** The question before signing out of one address, naming the mail still waiting to go. */
export function signOutQuestion(address: string, unsent: readonly string[]): string {
  const subjects = unsent.join(", ");
  if (unsent.length === 0) return mailT("confirm.signOut", { address });
  if (unsent.length === 1) return mailT("confirm.signOutUnsentOne", { subjects });
  return mailT("confirm.signOutUnsentMany", { count: unsent.length, subjects });
}

/** The question before signing out of every address, from the number of unsent messages. */
export function signOutAllQuestion(accountCount: number, unsent: number): string {
  if (unsent === 0) return mailT("confirm.signOutEverything", { count: accountCount });
  if (unsent === 1) return mailT("confirm.signOutAllUnsentOne");
  return mailT("confirm.signOutAllUnsentMany", { count: unsent });
}

const ask = (message: string, title: string) => askDialog(message, title).catch(() => false);

function AccountRow({
  account,
  expanded,
  onToggle,
  onGone,
}: {
  account: AccountView;
  expanded: boolean;
  onToggle: () => void;
  onGone: () => void;
}) {
  const env = useActionEnv();
  const askPassword = useAccountSwitch("setAskPassword");
  const active = account.state === "active";
  const summary = accountSummary(account);

  const signOut = async () => {
    let unsent: string[];
    try {
      unsent = await mailClient.unsentFor(account.id);
    } catch {
      return; // nothing is asked and nothing changes
    }
    if (!(await ask(signOutQuestion(account.address, unsent), t("action.signOut")))) return;
    const result = await runEngineAction(env, "signOut", [account.id]);
    if (!result.ok) return;
    const store = useAppStore.getState();
    if (store.accountId === account.id) store.setAccount(null);
    onGone();
  };

  return (
    <li className="kw-account-item">
      <button
        type="button"
        className="kw-account-row"
        aria-expanded={expanded}
        aria-label={t("settings.accountDetails", { address: account.address })}
        onClick={onToggle}
      >
        <Avatar name={account.address} color={account.color} size={26} />
        <span className="kw-account-row-text">
          <span className="kw-mono kw-account-row-address">{account.address}</span>
          {summary && (
            <span className={`kw-settings-hint${account.state === "locked" ? " kw-settings-error" : ""}`}>
              {summary}
            </span>
          )}
        </span>
        <Icon name="chevD" size={16} />
      </button>
      {expanded && (
        <div className="kw-account-details">
          <Switch
            label={signinT("signin.askPassword")}
            hint={signinT("signin.askPasswordHint")}
            checked={askPassword.value(account.id, account.askPassword)}
            onChange={(on) => void askPassword.write(account.id, on)}
          />
          {active && <AliasesPanel account={account} />}
          {active && <DevicesPanel account={account} open={expanded} />}
          <div className="kw-settings-actions kw-account-actions">
            {active && (
              <Button icon="plus" onClick={() => pageRun.openNewInbox(account.id)}>
                {t("newInbox.open", { domain: domainOf(account.address) })}
              </Button>
            )}
            <Button danger className="kw-push-end" onClick={() => void signOut()}>
              {t("action.signOut")}
            </Button>
          </div>
          <DeleteAddressPanel account={account} onDeleted={onGone} />
        </div>
      )}
    </li>
  );
}

export function AccountsSection({ accounts, onDone }: { accounts: AccountView[]; onDone: () => void }) {
  const queryClient = useQueryClient();
  const env = useActionEnv();
  const [expanded, setExpanded] = useState<string | null>(null);
  const [signingOut, setSigningOut] = useState(false);
  // The last address gone leaves nothing to set here: Settings closes with it.
  const onGone = () => {
    if (accounts.length <= 1) onDone();
  };

  const signOutEverything = async () => {
    setSigningOut(true);
    try {
      const counted = await runAction(env, async () => {
        let total = 0;
        for (const a of accounts) total += (await mailClient.unsentFor(a.id)).length;
        return total;
      });
      if (!counted.ok) return;
      if (!(await ask(signOutAllQuestion(accounts.length, counted.value), t("settings.signOutAll")))) return;
      const settled = await Promise.allSettled(accounts.map((a) => mailClient.signOut(a.id)));
      const store = useAppStore.getState();
      store.setAccount(null);
      const failed = settled.some((s) => s.status === "rejected");
      if (!failed) onDone();
      void queryClient.invalidateQueries();
      if (failed) store.setFlash(`!${t("settings.signOutFailed")}`);
    } finally {
      setSigningOut(false);
    }
  };

  return (
    <div className="kw-settings-block">
      {groupByDomain(accounts).map((g) => (
        <div key={g.domain} className="kw-account-group">
          <div className="kw-account-group-title kw-mono">@{g.domain}</div>
          <ul className="kw-account-list">
            {g.accounts.map((a) => (
              <AccountRow
                key={a.id}
                account={a}
                expanded={expanded === a.id}
                onToggle={() => setExpanded(expanded === a.id ? null : a.id)}
                onGone={onGone}
              />
            ))}
          </ul>
        </div>
      ))}
      <div className="kw-settings-actions">
        <Button
          icon="userplus"
          onClick={() => useAppStore.getState().set({ settingsOpen: false, addAccountOpen: true })}
        >
          {mailT("mailboxes.add")}
        </Button>
        {accounts.length > 1 && (
          <Button danger className="kw-push-end" disabled={signingOut} onClick={() => void signOutEverything()}>
            {t(signingOut ? "settings.signingOut" : "settings.signOutEverything")}
          </Button>
        )}
      </div>
    </div>
  );
}
