// The Settings dialog: the categories as a vertical tab list at the left, the chosen category's
// controls sliding in at the right. The chosen category is kept for the page run.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useId, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { useAppStore } from "../app/store";
import { startAtLogin } from "../engine/client";
import type { AccountView } from "../engine/contract";
import type { Desk } from "../engine/desk";
import { engineQueries } from "../engine/queries";
import { Dialog, Icon, SlidePane } from "../kit";
import { nextOption } from "../kit/controls";
import { AccountsSection } from "./AccountsSection";
import { DiagnosticsPanel } from "./DiagnosticsPanel";
import {
  AppearancePanel,
  changeStartAtLogin,
  ComputerPanel,
  NotificationsPanel,
  ReadingPanel,
  type LoginItem,
} from "./GeneralPanels";
import { NotificationCheck } from "./NotificationCheck";
import { CATEGORIES, pageRun, usePageRun, type CategoryId } from "./state";
import { t } from "./texts";
import { checkForUpdate } from "./update";
import { UpdatePanel, type Channel } from "./UpdatePanel";
import { useSettings } from "./writes";
import "./settings.css";

const CATEGORY_IDS: readonly string[] = CATEGORIES.map((c) => c.id);
/** The keys that move along the vertical list; left and right are not among them. */
const LIST_KEYS = new Set(["ArrowDown", "ArrowUp", "Home", "End"]);

/** Start at login, read each time Settings opens. */
function useLoginItem(): LoginItem {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    startAtLogin.isEnabled().then(
      (on) => live && setEnabled(on),
      () => live && setEnabled(false),
    );
    return () => {
      live = false;
    };
  }, []);
  return {
    enabled,
    set: (on) => {
      setEnabled(on);
      void changeStartAtLogin(on).then(setEnabled);
    },
  };
}

interface PageProps {
  category: CategoryId;
  accounts: AccountView[];
  desk: Desk;
  onDone: () => void;
  login: LoginItem;
  allowedSenders: readonly string[];
}

function CategoryPage({ category, accounts, desk, onDone, login, allowedSenders }: PageProps) {
  const queryClient = useQueryClient();
  const settings = useSettings();
  const channel: Channel = settings.value("update_channel", "stable") === "beta" ? "beta" : "stable";
  const chooseChannel = async (next: Channel) => {
    const written = await settings.write("update_channel", next);
    if (written.ok) await checkForUpdate(queryClient).catch(() => {});
  };
  switch (category) {
    case "appearance":
      return <AppearancePanel settings={settings} />;
    case "reading":
      return <ReadingPanel settings={settings} allowedSenders={allowedSenders} />;
    case "notifications":
      return <NotificationsPanel settings={settings} accounts={accounts} check={<NotificationCheck />} />;
    case "computer":
      return <ComputerPanel settings={settings} desk={desk} login={login} />;
    case "accounts":
      return <AccountsSection accounts={accounts} onDone={onDone} />;
    case "about":
      return (
        <>
          <UpdatePanel channel={channel} onChannel={(c) => void chooseChannel(c)} />
          <DiagnosticsPanel settings={settings} />
        </>
      );
  }
}

function SettingsContent({
  accounts,
  desk,
  onDone,
  tabList,
}: {
  accounts: AccountView[];
  desk: Desk;
  onDone: () => void;
  tabList: RefObject<HTMLDivElement | null>;
}) {
  const category = usePageRun((s) => s.category);
  // Asked once per opening of the dialog, whichever category shows.
  const login = useLoginItem();
  const senders = useQuery(engineQueries.allowedSenders(true));
  const base = useId();
  const tabs = useRef<(HTMLButtonElement | null)[]>([]);
  const current = CATEGORIES.find((c) => c.id === category) ?? CATEGORIES[0];

  const onKeyDown = (e: KeyboardEvent, index: number) => {
    if (!LIST_KEYS.has(e.key)) return;
    const next = nextOption(e.key, index, CATEGORIES.length);
    if (next === null) return;
    e.preventDefault();
    pageRun.setCategory(CATEGORIES[next].id);
    tabs.current[next]?.focus();
  };

  return (
    <div className="kw-settings">
      <div
        ref={tabList}
        role="tablist"
        aria-orientation="vertical"
        aria-label={t("settings.categories")}
        className="kw-settings-tabs"
      >
        {CATEGORIES.map((c, i) => (
          <button
            key={c.id}
            ref={(el) => {
              tabs.current[i] = el;
            }}
            id={`${base}-${c.id}`}
            type="button"
            role="tab"
            aria-selected={c.id === category}
            aria-controls={`${base}-panel`}
            tabIndex={c.id === category ? 0 : -1}
            className={`kw-settings-tab${c.id === category ? " kw-active" : ""}`}
            onClick={() => pageRun.setCategory(c.id)}
            onKeyDown={(e) => onKeyDown(e, i)}
          >
            <Icon name={c.icon} size={16} />
            {t(c.label)}
          </button>
        ))}
      </div>
      <div id={`${base}-panel`} role="tabpanel" aria-labelledby={`${base}-${current.id}`} className="kw-settings-pane">
        <SlidePane paneKey={current.id} order={CATEGORY_IDS}>
          <div className="kw-settings-page">
            <h3 className="kw-settings-heading">{t(current.label)}</h3>
            <CategoryPage
              category={current.id}
              accounts={accounts}
              desk={desk}
              onDone={onDone}
              login={login}
              allowedSenders={senders.data ?? []}
            />
          </div>
        </SlidePane>
      </div>
    </div>
  );
}

export function SettingsDialog({ accounts, desk }: { accounts: AccountView[]; desk: Desk }) {
  const open = useAppStore((s) => s.settingsOpen);
  const set = useAppStore((s) => s.set);
  const tabList = useRef<HTMLDivElement>(null);
  const close = () => set({ settingsOpen: false });
  return (
    <Dialog
      open={open}
      title={t("settings.title")}
      width={680}
      onClose={close}
      initialFocus={() => tabList.current?.querySelector<HTMLElement>('[aria-selected="true"]') ?? null}
    >
      <SettingsContent accounts={accounts} desk={desk} onDone={close} tabList={tabList} />
    </Dialog>
  );
}

export default SettingsDialog;
