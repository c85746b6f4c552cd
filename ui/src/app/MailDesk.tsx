// The main screen: the title area of the desktop look, the rail, the active tab's pane and the
// desk's dialogs; its key listener, the "menu" actions and the outbox poll.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useEffect, useEffectEvent, useRef } from "react";
import { mailClient } from "../engine/client";
import type { AccountView } from "../engine/contract";
import type { Desk } from "../engine/desk";
import { handleMenu, type MenuAction, type SyncIndicator } from "../engine/events";
import { useShellEvent } from "../engine/hooks";
import { engineQueries } from "../engine/queries";
import { SlidePane } from "../kit";
import { t } from "../mail/texts";
import { NewInboxHost, SettingsHost } from "../settings/hosts";
import { UpdateBar } from "../settings/UpdateBar";
import { AddAddressDialog } from "../signin/AddAddressDialog";
import { shownAccount } from "./accountSelect";
import { runDeskAction } from "./deskActions";
import { decideKey, takesText, type ShortcutAction } from "./keys";
import { MailTabPane } from "./MailPanes";
import { RecurringPane } from "../recurring/RecurringTab";
import { CalendarPane } from "../calendar/CalendarTab";
import { AgentsPane } from "../agents/AgentsPane";
import { ContactsHost } from "../contacts/ContactsHost";
import "../workspace/contacts/register";
import "../workspace/companies/register";
import "../workspace/agent/register";
import { installWorkspace, setWorkspaceSessionCache } from "../workspace/start";
import { useStartedListEnds } from "./folderList";
import { RailHost } from "./Rail";
import { ShortcutsDialog } from "./ShortcutsDialog";
import { folderNameKey, TABS, useAppStore, type Tab } from "./store";
import { usePaneWidths } from "./stored";
import { LinuxHeaderBar, MacTitleStrip, WIN_SEARCH_ID, WindowsTitleBar } from "./TitleBars";

export interface MailDeskProps {
  desk: Desk;
  accounts: AccountView[];
  /** The last sync and the offline flag, for the list's header. */
  sync: SyncIndicator;
}

/** "/" and the search action: the win title bar's field there, the list's field elsewhere. */
function focusSearch(desk: Desk) {
  if (desk === "win") document.getElementById(WIN_SEARCH_ID)?.focus();
  else runDeskAction("focusSearch");
}

function runShortcut(action: ShortcutAction, desk: Desk) {
  const store = useAppStore.getState();
  switch (action.kind) {
    case "desk":
      runDeskAction(action.name);
      break;
    case "clearSelection":
      store.set({ selectedId: null });
      break;
    case "focusSearch":
      focusSearch(desk);
      break;
    case "openShortcuts":
      store.set({ shortcutsOpen: true });
      break;
    case "folder":
      store.setFolder(action.folder);
      break;
    case "none":
      break;
  }
}

/** The window key listener of the desk. Keys pressed inside an open dialog are the dialog's. */
function useDeskKeys(desk: Desk) {
  const prefixAt = useRef<number | null>(null);
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if ((e.target as Element | null)?.closest?.('[aria-modal="true"]')) return;
    const s = useAppStore.getState();
    const now = Date.now();
    const outcome = decideKey(e, {
      desk,
      tab: s.tab,
      sandboxShown: s.sandboxId !== null,
      mode: s.mode,
      checkedCount: s.checked.length,
      typing: takesText(document.activeElement),
      prefixAt: prefixAt.current,
      now,
    });
    switch (outcome.kind) {
      case "ignore":
        return;
      case "blur":
        (document.activeElement as HTMLElement | null)?.blur();
        return;
      case "tab":
        e.preventDefault();
        s.set({ tab: outcome.tab });
        return;
      case "clearChecked":
        s.set({ checked: [] });
        return;
      case "toRead":
        s.setMode("read");
        return;
      case "row":
        e.preventDefault();
        runDeskAction(outcome.step > 0 ? "nextRow" : "prevRow");
        return;
      case "prefix":
        prefixAt.current = now;
        return;
      case "clearPrefix":
        prefixAt.current = null;
        return;
      case "shortcut":
        prefixAt.current = null;
        e.preventDefault();
        runShortcut(outcome.shortcut.action, desk);
    }
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);
}

const MENU_TABS: Partial<Record<MenuAction, Tab>> = {
  tabMail: "mail",
  tabContacts: "contacts",
  tabCalendar: "calendar",
  tabRecurring: "recurring",
  tabFiles: "files",
  tabAgents: "agents",
};

function onMenu(payload: unknown, desk: Desk) {
  const s = useAppStore.getState();
  handleMenu(payload, {
    newMessage: () => runDeskAction("newMessage"),
    refresh: () => void mailClient.refresh(null, s.folder).catch(() => {}),
    openSettings: () => s.set({ settingsOpen: true }),
    reply: () => runDeskAction("reply"),
    replyAll: () => runDeskAction("replyAll"),
    forward: () => runDeskAction("forward"),
    archive: () => runDeskAction("archive"),
    trash: () => runDeskAction("trash"),
    markUnread: () => runDeskAction("markUnread"),
    toggleStar: () => runDeskAction("toggleStar"),
    focusSearch: () => focusSearch(desk),
    openShortcuts: () => s.set({ shortcutsOpen: true }),
    ...Object.fromEntries(Object.entries(MENU_TABS).map(([action, tab]) => [action, () => s.set({ tab })])),
  });
}

const LINUX_TAB_TITLES = {
  agents: "tabs.agents",
  contacts: "tabs.contacts",
  calendar: "tabs.calendar",
  recurring: "recurring.title",
  files: "files.title",
} as const;

function LinuxTitle({ accounts }: { accounts: AccountView[] }) {
  const tab = useAppStore((s) => s.tab);
  const folder = useAppStore((s) => s.folder);
  const sandboxShown = useAppStore((s) => s.sandboxId !== null);
  const accountId = useAppStore((s) => s.accountId);
  const sidebarShown = useAppStore((s) => s.sidebar);
  const { set, toggleSidebar } = useAppStore.getState();
  const workspace = useQuery({ ...engineQueries.contactsAccount(accountId), enabled: tab === "contacts" });
  const title = tab === "mail" ? t(sandboxShown ? "sandboxes.title" : folderNameKey(folder)) : t(LINUX_TAB_TITLES[tab]);
  // The files tab always shows one address: the shown one, never "All mailboxes".
  const subtitle =
    tab === "contacts"
      ? (workspace.data?.email ?? "")
      : tab === "files"
        ? (shownAccount(accounts, accountId)?.address ?? "")
        : (accounts.find((a) => a.id === accountId)?.address ?? t("mailboxes.all"));
  return (
    <LinuxHeaderBar
      title={title}
      subtitle={subtitle}
      desk={{
        sidebarShown,
        onToggleSidebar: toggleSidebar,
        onNewMessage: () => runDeskAction("newMessage"),
        onSearch: () => focusSearch("linux"),
        onMainMenu: () => set({ settingsOpen: true }),
      }}
    />
  );
}

function WinTitle() {
  const rail = usePaneWidths((s) => s.rail);
  const searchable = useAppStore((s) => s.tab === "mail" && s.sandboxId === null);
  const query = useAppStore((s) => s.query);
  const setQuery = useAppStore((s) => s.setQuery);
  return <WindowsTitleBar railWidth={rail} search={searchable ? { value: query, onChange: setQuery } : null} />;
}

function MainPane({ desk, sync, accounts }: { desk: Desk; sync: SyncIndicator; accounts: AccountView[] }) {
  const tab = useAppStore((s) => s.tab);
  return (
    <main className="kw-main-pane">
      <SlidePane paneKey={tab} order={TABS}>
        {tab === "mail" ? (
          <MailTabPane desk={desk} sync={sync} />
        ) : tab === "contacts" ? (
          <ContactsHost />
        ) : tab === "recurring" ? (
          <RecurringPane accounts={accounts} />
        ) : tab === "calendar" ? (
          <CalendarPane desk={desk} accounts={accounts} />
        ) : tab === "agents" ? (
          <AgentsPane />
        ) : tab === "files" ? (
          <Suspense fallback={<div className="kw-tab-pane" />}>
            <FilesPane accounts={accounts} desk={desk} />
          </Suspense>
        ) : (
          <div className="kw-tab-pane" />
        )}
      </SlidePane>
    </main>
  );
}

// The files tab comes as a chunk of its own, with its texts.
const FilesPane = lazy(() => import("../files/FilesTab").then((m) => ({ default: m.FilesPane })));

// The workspace fetch hook, before any workspace screen of the desk can send a request.
installWorkspace();

export function MailDesk({ desk, accounts, sync }: MailDeskProps) {
  const sidebar = useAppStore((s) => s.sidebar);
  const queryClient = useQueryClient();
  useEffect(() => setWorkspaceSessionCache(queryClient), [queryClient]);
  useStartedListEnds();
  useQuery(engineQueries.outbox());
  useShellEvent("menu", (payload) => onMenu(payload, desk));
  useDeskKeys(desk);
  return (
    <div className={`kw-desk kw-desk-${desk}`}>
      {desk === "mac" ? <MacTitleStrip /> : desk === "win" ? <WinTitle /> : <LinuxTitle accounts={accounts} />}
      <div className="kw-desk-row">
        {(desk !== "linux" || sidebar) && <RailHost desk={desk} accounts={accounts} />}
        <MainPane desk={desk} sync={sync} accounts={accounts} />
      </div>
      <UpdateBar />
      <SettingsHost accounts={accounts} desk={desk} />
      <AddAddressDialog accounts={accounts} />
      <NewInboxHost accounts={accounts} />
      <ShortcutsDialog />
    </div>
  );
}

export default MailDesk;
