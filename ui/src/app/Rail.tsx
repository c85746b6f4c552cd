// The rail beside the main pane: the tab strip on top, the active tab's own rail in the middle,
// the account chip at the bottom.
import { lazy, Suspense, useLayoutEffect, useRef, useState } from "react";
import type { AccountView } from "../engine/contract";
import type { Desk } from "../engine/desk";
import { Avatar, Icon, IconButton, SlidePane, Tooltip, type IconName } from "../kit";
import { translate } from "../texts/translate";
import type { TextKey } from "../texts/uiTexts";
import { tabKeys } from "./keys";
import { MailRail } from "./MailRail";
import { RecurringRail } from "../recurring/RecurringTab";
import { CalendarRail } from "../calendar/CalendarRail";
import { AgentsRail } from "../agents/AgentsRail";
import { ContactsRail } from "../contacts/ContactsRail";
import { PaneResizeHandle } from "../mail/list/ResizeHandle";
import { unreadBadge } from "./mailboxes";
import { TABS, useAppStore, type Tab } from "./store";
import { usePaneWidths } from "./stored";

const FilesRail = lazy(() => import("../files/FilesTab").then((m) => ({ default: m.FilesRail })));

export const TAB_STRIP: readonly { tab: Tab; label: TextKey; title: TextKey; icon: IconName }[] = [
  { tab: "mail", label: "tabs.mail", title: "tabs.mailTitle", icon: "inbox" },
  { tab: "contacts", label: "tabs.contacts", title: "tabs.contactsTitle", icon: "users" },
  { tab: "calendar", label: "tabs.calendar", title: "tabs.calendarTitle", icon: "calendar" },
  { tab: "recurring", label: "recurring.title", title: "recurring.tabTitle", icon: "repeat" },
  { tab: "files", label: "files.title", title: "files.tabTitle", icon: "paperclip" },
  { tab: "agents", label: "tabs.agents", title: "tabs.agentsTitle", icon: "zap" },
];

/** The tooltip of a tab: its title text with the keys that switch to it. */
export function tabTooltip(desk: Desk, tab: Tab): string {
  const i = TABS.indexOf(tab);
  return translate(TAB_STRIP[i].title, { keys: tabKeys(desk, i + 1) });
}

/** The gap between the active tab's label and its unread badge (the tab's flex gap). */
const BADGE_GAP = 6;

/**
 * The active tab shows its label while it fits: its width at least the label's plus 32 px, plus
 * the unread badge's with its gap when the tab carries one, so the badge after the label stays whole.
 */
function useLabelFits(tab: Tab, badgeText: string | null) {
  const button = useRef<HTMLButtonElement>(null);
  const measure = useRef<HTMLSpanElement>(null);
  const badge = useRef<HTMLSpanElement>(null);
  const [fits, setFits] = useState(true);
  useLayoutEffect(() => {
    const b = button.current;
    const m = measure.current;
    if (!b || !m || typeof ResizeObserver === "undefined") return;
    const check = () =>
      setFits(b.clientWidth >= m.scrollWidth + 32 + (badge.current ? badge.current.offsetWidth + BADGE_GAP : 0));
    check();
    const observer = new ResizeObserver(check);
    observer.observe(b);
    if (badge.current) observer.observe(badge.current);
    return () => observer.disconnect();
  }, [tab, badgeText]);
  return { button, measure, badge, fits };
}

export function TabStrip({ desk, accounts }: { desk: Desk; accounts: AccountView[] }) {
  const current = useAppStore((s) => s.tab);
  const set = useAppStore((s) => s.set);
  const badge = unreadBadge(accounts);
  const {
    button,
    measure,
    badge: badgeBox,
    fits,
  } = useLabelFits(current, current === "mail" && badge ? badge.text : null);
  return (
    <div role="tablist" aria-label={translate("tabs.label")} className="kw-tabstrip">
      {TAB_STRIP.map(({ tab, label, icon }) => {
        const active = tab === current;
        const text = translate(label);
        const mailBadge =
          tab === "mail" && badge ? (
            <span
              ref={active ? badgeBox : undefined}
              className={active ? "kw-tab-badge" : "kw-tab-bubble"}
              title={translate("list.unread", { count: badge.count })}
              aria-label={translate("list.unread", { count: badge.count })}
            >
              {badge.text}
            </span>
          ) : null;
        return (
          <Tooltip key={tab} text={tabTooltip(desk, tab)}>
            <button
              ref={active ? button : undefined}
              type="button"
              role="tab"
              aria-selected={active}
              aria-label={text}
              className={`kw-tab${active ? " kw-active" : ""}${active && !fits ? " kw-tab-iconic" : ""}`}
              onClick={() => set({ tab })}
            >
              <Icon name={icon} size={16} />
              {active && (
                <>
                  <span ref={measure} className="kw-tab-measure" aria-hidden="true">
                    {text}
                  </span>
                  {fits && (
                    <span className="kw-tab-label" aria-hidden="true">
                      {text}
                    </span>
                  )}
                </>
              )}
              {mailBadge}
            </button>
          </Tooltip>
        );
      })}
    </div>
  );
}

/** The chosen mailbox (or the first), and the way to Settings. */
export function AccountChip({ accounts }: { accounts: AccountView[] }) {
  const accountId = useAppStore((s) => s.accountId);
  const set = useAppStore((s) => s.set);
  const account = accounts.find((a) => a.id === accountId) ?? accounts[0];
  if (!account) return null;
  return (
    <div className="kw-account-chip">
      <Avatar name={account.displayName || account.address} color={account.color} size={28} />
      <div className="kw-account-chip-text">
        <div className="kw-account-chip-name">{account.displayName || account.address}</div>
        <div className="kw-account-chip-address kw-mono">{account.address}</div>
      </div>
      <IconButton
        icon="settings"
        title={translate("settings.title")}
        className="kw-account-chip-settings"
        onClick={() => set({ settingsOpen: true })}
      />
    </div>
  );
}

const RAIL_PADDING: Record<Desk, string> = { mac: "10px 10px 12px", win: "14px 10px 12px", linux: "12px 10px 12px" };

export function RailHost({ desk, accounts }: { desk: Desk; accounts: AccountView[] }) {
  const tab = useAppStore((s) => s.tab);
  const width = usePaneWidths((s) => s.rail);
  return (
    <aside className={`kw-rail kw-rail-${desk}`} style={{ width, padding: RAIL_PADDING[desk] }}>
      <TabStrip desk={desk} accounts={accounts} />
      <div className="kw-rail-middle">
        <SlidePane paneKey={tab} order={TABS}>
          {tab === "mail" ? (
            <MailRail desk={desk} accounts={accounts} />
          ) : tab === "contacts" ? (
            <ContactsRail />
          ) : tab === "recurring" ? (
            <RecurringRail accounts={accounts} />
          ) : tab === "calendar" ? (
            <CalendarRail accounts={accounts} />
          ) : tab === "agents" ? (
            <AgentsRail desk={desk} accounts={accounts} />
          ) : tab === "files" ? (
            <Suspense fallback={null}>
              <FilesRail accounts={accounts} />
            </Suspense>
          ) : null}
        </SlidePane>
      </div>
      <AccountChip accounts={accounts} />
      <PaneResizeHandle pane="rail" />
    </aside>
  );
}
