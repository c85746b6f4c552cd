// The desk's places for Settings and the new-inbox dialog. Each dialog's code loads the first time
// it opens, and the dialog then stays mounted so it can slide out when it closes.
import { lazy, Suspense, useState } from "react";
import { useDeskActions } from "../app/deskActions";
import { useAppStore } from "../app/store";
import type { AccountView } from "../engine/contract";
import type { Desk } from "../engine/desk";
import { pageRun, usePageRun } from "./state";

const SettingsDialog = lazy(() => import("./SettingsDialog"));
const NewInboxDialog = lazy(() => import("./NewInboxDialog"));

/** True from the first time `open` is true. */
function useOpenedOnce(open: boolean): boolean {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
}

export function SettingsHost({ accounts, desk }: { accounts: AccountView[]; desk: Desk }) {
  const opened = useOpenedOnce(useAppStore((s) => s.settingsOpen));
  if (!opened) return null;
  return (
    <Suspense fallback={null}>
      <SettingsDialog accounts={accounts} desk={desk} />
    </Suspense>
  );
}

export function NewInboxHost({ accounts }: { accounts: AccountView[] }) {
  const opened = useOpenedOnce(usePageRun((s) => s.newInboxFor !== null));
  useDeskActions({ openNewInbox: pageRun.openNewInbox });
  if (!opened) return null;
  return (
    <Suspense fallback={null}>
      <NewInboxDialog accounts={accounts} />
    </Suspense>
  );
}
