// Adding an address: sign in to one more mailbox, or (where a domain of the signed-in mailboxes
// allows it) create a new inbox on that domain.
import { useState } from "react";
import { runDeskAction } from "../app/deskActions";
import { domainOf } from "../app/mailboxes";
import { paletteColor } from "../app/palette";
import { useAppStore } from "../app/store";
import type { AccountView } from "../engine/contract";
import { Dialog, Icon, Tooltip } from "../kit";
import { t as mailT } from "../mail/texts";
import { t as settingsT } from "../settings/texts";
import { SignInForm } from "./SignInForm";
import "./signin.css";
import { t } from "./texts";

export const DOMAIN_PALETTE = [
  "#1795cf",
  "#7c5cff",
  "#e5484d",
  "#12a594",
  "#f76b15",
  "#d6409f",
  "#3e63dd",
  "#46a758",
] as const;

/** One entry per domain of the active accounts, from the first account on it, in list order. */
export function domainsForNewInboxes(accounts: readonly AccountView[]): { accountId: string; domain: string }[] {
  const seen = new Set<string>();
  const out: { accountId: string; domain: string }[] = [];
  for (const a of accounts) {
    const domain = domainOf(a.address);
    if (a.state !== "active" || domain === "" || seen.has(domain)) continue;
    seen.add(domain);
    out.push({ accountId: a.id, domain });
  }
  return out;
}

export const domainColor = (domain: string) => paletteColor(domain.toLowerCase(), DOMAIN_PALETTE);

type AddTab = "signIn" | "new";

function DomainCard({ accountId, domain }: { accountId: string; domain: string }) {
  const set = useAppStore((s) => s.set);
  const label = settingsT("newInbox.open", { domain });
  return (
    <Tooltip text={label}>
      <button
        type="button"
        className="kw-domain-card"
        aria-label={label}
        onClick={() => {
          set({ addAccountOpen: false });
          runDeskAction("openNewInbox", accountId);
        }}
      >
        <span className="kw-domain-tile" style={{ background: domainColor(domain) }} aria-hidden="true">
          {[...domain][0]?.toUpperCase()}
        </span>
        <span className="kw-domain-text">
          <span className="kw-domain-name">{domain}</span>
          <span className="kw-domain-hint">{t("addAddress.cardHint")}</span>
        </span>
        <Icon name="plus" size={16} />
      </button>
    </Tooltip>
  );
}

function AddAddressContent({ accounts }: { accounts: AccountView[] }) {
  const { set, setAccount, setFlash } = useAppStore.getState();
  const domains = domainsForNewInboxes(accounts);
  const [tab, setTab] = useState<AddTab>("signIn");
  const signIn = (
    <div className="kw-add-signin">
      <p className="kw-add-intro">{t("signin.subtitle")}</p>
      <SignInForm
        onDone={(account) => {
          set({ addAccountOpen: false });
          setAccount(account.id);
          setFlash(mailT("flash.signedIn", { address: account.address }));
        }}
      />
    </div>
  );
  if (domains.length === 0) return signIn;
  const tabs: { id: AddTab; label: string; icon: "userplus" | "plus"; count?: number }[] = [
    { id: "signIn", label: t("addAddress.tabSignIn"), icon: "userplus" },
    { id: "new", label: t("addAddress.tabNew"), icon: "plus", count: domains.length },
  ];
  return (
    <>
      <div role="tablist" aria-label={t("addAddress.tabs")} className="kw-add-tabs">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            className={`kw-add-tab${tab === t.id ? " kw-active" : ""}`}
            onClick={() => setTab(t.id)}
          >
            <Icon name={t.icon} size={15} />
            {t.label}
            {t.count !== undefined && <span className="kw-add-tab-count">{t.count}</span>}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        {tab === "signIn" ? (
          signIn
        ) : (
          <>
            <p className="kw-add-intro">{t("addAddress.newIntro")}</p>
            <div className="kw-domain-grid">
              {domains.map((d) => (
                <DomainCard key={d.domain} {...d} />
              ))}
            </div>
          </>
        )}
      </div>
    </>
  );
}

export function AddAddressDialog({ accounts }: { accounts: AccountView[] }) {
  const open = useAppStore((s) => s.addAccountOpen);
  const set = useAppStore((s) => s.set);
  // Each opening mounts the content afresh: the sign-in tab, an empty form.
  const [opening, setOpening] = useState(0);
  const [wasOpen, setWasOpen] = useState(open);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) setOpening(opening + 1);
  }
  return (
    <Dialog open={open} title={t("signin.addTitle")} width={480} onClose={() => set({ addAccountOpen: false })}>
      <AddAddressContent key={opening} accounts={accounts} />
    </Dialog>
  );
}
