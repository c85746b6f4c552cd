// What Settings and its neighbours remember for the page run: the chosen category, the update
// versions the user put off with Later, and the account the new-inbox dialog is open for.
import { create } from "zustand";
import { useAppStore } from "../app/store";
import type { IconName } from "../kit";
import type { SettingsTextKey } from "./texts";

export const CATEGORIES = [
  { id: "appearance", label: "settings.appearance", icon: "sun" },
  { id: "reading", label: "settings.reading", icon: "mail" },
  { id: "notifications", label: "settings.notifications", icon: "bell" },
  { id: "computer", label: "settings.thisComputer", icon: "settings" },
  { id: "accounts", label: "settings.accounts", icon: "users" },
  { id: "about", label: "settings.about", icon: "spark" },
] as const satisfies readonly { id: string; label: SettingsTextKey; icon: IconName }[];

export type CategoryId = (typeof CATEGORIES)[number]["id"];

interface PageRun {
  category: CategoryId;
  /** Update versions whose bar the user hid until the next start. */
  laterVersions: readonly string[];
  /** The account the new-inbox dialog is open for, or null. */
  newInboxFor: string | null;
}

const START: PageRun = { category: "appearance", laterVersions: [], newInboxFor: null };

export const usePageRun = create<PageRun>()(() => ({ ...START }));

export const pageRun = {
  setCategory: (category: CategoryId) => usePageRun.setState({ category }),
  later: (version: string) => usePageRun.setState((s) => ({ laterVersions: [...s.laterVersions, version] })),
  /** Opens the new-inbox dialog; Settings and the add-address dialog close first. */
  openNewInbox: (accountId: string) => {
    useAppStore.getState().set({ settingsOpen: false, addAccountOpen: false });
    usePageRun.setState({ newInboxFor: accountId });
  },
  closeNewInbox: () => usePageRun.setState({ newInboxFor: null }),
  /** Back to the start values (a test's fresh page). */
  reset: () => usePageRun.setState({ ...START }),
};
