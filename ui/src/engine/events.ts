// What the page does with the shell's events. The query invalidations are wired here; actions that
// belong to the app state or to screens are hooks their owners pass in.
import type { QueryClient } from "@tanstack/react-query";
import { listenEvent } from "./client";
import type { EngineEvent, EngineEventOf, EngineEventType, UpdateStatus } from "./contract";
import { EVENT, QUERY, type QueryPrefix } from "./names";
import { queryKeys } from "./query";

/** Query prefixes each engine event type makes stale. */
export const CORE_EVENT_INVALIDATIONS: Readonly<Partial<Record<EngineEventType, readonly QueryPrefix[]>>> = {
  messagesChanged: [QUERY.list, QUERY.search, QUERY.accounts, QUERY.message],
  accountsChanged: [QUERY.accounts, QUERY.contactsAccount, QUERY.fromOptions],
  outboxChanged: [QUERY.outbox, QUERY.list],
};

/** Events arrive as JSON from outside the page: only an object with a text type is one. */
export function isEngineEvent(value: unknown): value is EngineEvent {
  return typeof value === "object" && value !== null && typeof (value as { type?: unknown }).type === "string";
}

export interface SyncIndicator {
  at: number | null;
  offline: boolean;
}

export const INITIAL_SYNC_INDICATOR: SyncIndicator = { at: null, offline: false };

/** A failed sync keeps the last good time and only changes the offline flag. */
export function nextSyncIndicator(prev: SyncIndicator, event: EngineEventOf<"syncStatus">): SyncIndicator {
  const at = event.ok === true && typeof event.at === "number" ? event.at : prev.at;
  return { at, offline: event.offline === true };
}

/** The flash a "notice" event sets: draft notices are plain, every other code is an error. */
export function noticeFlash(event: EngineEventOf<"notice">): string {
  const message = String(event.message ?? "");
  return String(event.code ?? "").startsWith("draft_") ? message : `!${message}`;
}

export interface CoreEventHooks {
  onSyncStatus?: (update: (prev: SyncIndicator) => SyncIndicator) => void;
  onFlash?: (flash: string) => void;
}

export function handleCoreEvent(queryClient: QueryClient, event: EngineEvent, hooks: CoreEventHooks = {}): void {
  for (const prefix of CORE_EVENT_INVALIDATIONS[event.type] ?? []) {
    // An answer on its way may have been made before the change. The query cache drops such an
    // answer only for a query that has data; a first fetch would be reused and its answer kept,
    // invalidation and all. Every fetch under way is dropped here, so the change is asked about.
    void queryClient.cancelQueries({ queryKey: [prefix], fetchStatus: "fetching" });
    void queryClient.invalidateQueries({ queryKey: [prefix] });
  }
  if (event.type === "syncStatus") hooks.onSyncStatus?.((prev) => nextSyncIndicator(prev, event));
  else if (event.type === "notice") hooks.onFlash?.(noticeFlash(event));
  // draftReplaced is heard by an open compose; newMail and sent need nothing here.
}

/** A pushed update state wins over an `update_status` answer still on its way. */
export async function applyUpdateState(queryClient: QueryClient, status: UpdateStatus): Promise<void> {
  await queryClient.cancelQueries({ queryKey: queryKeys.update() });
  queryClient.setQueryData(queryKeys.update(), status);
}

/** Only mailto: links opened from outside start a draft; the app's own scheme is the shell's. */
export function mailtoFromOpenUrl(url: unknown): string | null {
  return typeof url === "string" && url.toLowerCase().startsWith("mailto:") ? url : null;
}

/** The app state a "notification-open" sets, in one step: the message in the unified inbox. */
export function notificationOpenState(payload: unknown) {
  const id = (payload as { messageId?: unknown } | null)?.messageId;
  return {
    tab: "mail",
    folder: "inbox",
    accountId: null,
    filter: "all",
    label: null,
    sandboxId: null,
    query: "",
    selectedId: typeof id === "string" ? id : null,
    mode: "read",
    draftId: null,
    flash: null,
    checked: [] as string[],
    settingsOpen: false,
    addAccountOpen: false,
    shortcutsOpen: false,
  } as const;
}

/** Menu payloads → the desk action they trigger; anything else is ignored. */
export const MENU_ACTIONS = {
  new_message: "newMessage",
  refresh: "refresh",
  settings: "openSettings",
  reply: "reply",
  reply_all: "replyAll",
  forward: "forward",
  archive: "archive",
  trash: "trash",
  unread: "markUnread",
  star: "toggleStar",
  search: "focusSearch",
  shortcuts: "openShortcuts",
  tab_mail: "tabMail",
  tab_contacts: "tabContacts",
  tab_calendar: "tabCalendar",
  tab_recurring: "tabRecurring",
  tab_files: "tabFiles",
  pollenroom: "tabAgents",
} as const;

export type MenuAction = (typeof MENU_ACTIONS)[keyof typeof MENU_ACTIONS];

export function handleMenu(payload: unknown, actions: Partial<Record<MenuAction, () => void>>): void {
  if (typeof payload !== "string" || !Object.hasOwn(MENU_ACTIONS, payload)) return;
  actions[MENU_ACTIONS[payload as keyof typeof MENU_ACTIONS]]?.();
}

export interface AppEventHooks extends CoreEventHooks {
  onMailto?: (url: string) => void;
  onNotificationOpen?: (state: ReturnType<typeof notificationOpenState>) => void;
}

/**
 * Makes every subscription or none: when one fails, those already made are ended and the first
 * failure rejects. Resolves to one function that ends them all.
 */
export async function subscribeAll(subscriptions: Promise<() => void>[]): Promise<() => void> {
  const settled = await Promise.allSettled(subscriptions);
  const offs = settled.flatMap((s) => (s.status === "fulfilled" ? [s.value] : []));
  const failed = settled.find((s): s is PromiseRejectedResult => s.status === "rejected");
  const end = () => offs.forEach((off) => off());
  if (failed) {
    end();
    throw failed.reason;
  }
  return end;
}

/**
 * The subscriptions the root screen keeps for the page's life; resolves to one function that ends
 * them all.
 */
export function subscribeAppEvents(queryClient: QueryClient, hooks: AppEventHooks = {}): Promise<() => void> {
  return subscribeAll([
    listenEvent(EVENT.coreEvent, (e) => {
      if (isEngineEvent(e)) handleCoreEvent(queryClient, e, hooks);
    }),
    listenEvent(EVENT.openUrl, (url) => {
      const mailto = mailtoFromOpenUrl(url);
      if (mailto) hooks.onMailto?.(mailto);
    }),
    listenEvent(EVENT.notificationOpen, (p) => hooks.onNotificationOpen?.(notificationOpenState(p))),
  ]);
}

/** Screens that show update state keep the ["update"] data in step with pushed states. */
export function subscribeUpdateState(queryClient: QueryClient): Promise<() => void> {
  return listenEvent(EVENT.updateState, (status) => void applyUpdateState(queryClient, status));
}
