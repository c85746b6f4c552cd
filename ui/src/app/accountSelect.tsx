// The mailbox a tab that works on one address shows, and the select that picks it: every account
// grouped by the domain of its address, with "All mailboxes" first where a tab can show them all.
import type { AccountView } from "../engine/contract";
import { t } from "../mail/texts";
import { groupByDomain } from "./mailboxes";

/** The account whose id is the chosen one, else the first active one, else the first, else none. */
export function shownAccount(
  accounts: readonly AccountView[] | undefined,
  accountId: string | null,
): AccountView | null {
  if (!accounts?.length) return null;
  return accounts.find((a) => a.id === accountId) ?? accounts.find((a) => a.state === "active") ?? accounts[0];
}

const ALL = "";

export interface AccountSelectProps {
  accounts: readonly AccountView[];
  /** The chosen account's id; null is "All mailboxes" where it is offered. */
  value: string | null;
  onChange: (accountId: string | null) => void;
  /** Offers "All mailboxes" first. */
  withAll?: boolean;
  /** Offers an empty choice first, for no account. */
  withNone?: boolean;
  label: string;
  id?: string;
}

export function AccountSelect({
  accounts,
  value,
  onChange,
  withAll = false,
  withNone = false,
  label,
  id,
}: AccountSelectProps) {
  return (
    <select
      id={id}
      className="kw-input kw-account-select"
      aria-label={label}
      value={value ?? ALL}
      onChange={(e) => onChange(e.target.value === ALL ? null : e.target.value)}
    >
      {withAll && <option value={ALL}>{t("mailboxes.all")}</option>}
      {withNone && !withAll && <option value={ALL} />}
      {groupByDomain(accounts).map((group) => (
        <optgroup key={group.domain} label={`@${group.domain}`}>
          {group.accounts.map((a) => (
            <option key={a.id} value={a.id}>
              {a.address}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}
