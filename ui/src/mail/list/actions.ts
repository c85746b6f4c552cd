// What the mail list does to its rows: the list actions behind the desk's keys, menu commands and
// the reader's header (all acting on the selected row), presses on rows, and the shared pieces the
// reader uses (member ids, the whole/day split, the snooze choices and the time picker).
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { mailClient } from "../../engine/client";
import type { DraftMode, MessageSummary } from "../../engine/contract";
import { errorText } from "../../engine/errors";
import { QUERY } from "../../engine/names";
import { queryKeys } from "../../engine/query";
import { appStore, folderNameKey } from "../../app/store";
import { startFromMessage } from "../../compose/entry";
import { t } from "../texts";
import { longDate } from "./dates";
import { memberIds, selectedRow, type GroupRow } from "./grouping";
import { useListModel } from "./model";

export { longDate, nearDate, localDayKey, NEAR_WEEK_MS } from "./dates";
export {
  groupRows,
  memberIds,
  mergeHits,
  rowHas,
  selectedRow,
  splitMembers,
  type GroupRow,
  type MemberSplit,
} from "./grouping";
export { snoozeChoices, type LaterChoice } from "../later";
export { LaterPicker, type LaterPickerProps } from "../LaterPicker";
export { useListModel, type ListModel } from "./model";

/** The rows the actions act on: the list as shown, and every listed message by id (folded ones too). */
export interface ListRows {
  rows: readonly GroupRow[];
  /** Listed messages by id, before grouping; a member missing here counts as incoming. */
  listed?: ReadonlyMap<string, MessageSummary>;
}

export interface ListActions {
  step(d: 1 | -1): void;
  move(folder: string): Promise<void>;
  toggleStar(): Promise<void>;
  markUnread(): Promise<void>;
  spamToggle(): Promise<void>;
  reply(mode: "reply" | "replyAll" | "forward"): Promise<void>;
  snooze(until: number | null): Promise<void>;
  /** "x": checks or unchecks the selected row for bulk actions. */
  toggleChecked(): void;
}

/** The list and search results are stale after the page's own changes. */
export function invalidateMail(queryClient: QueryClient): void {
  void queryClient.invalidateQueries({ queryKey: [QUERY.list] });
  void queryClient.invalidateQueries({ queryKey: [QUERY.search] });
}

const folderName = (folder: string) => t(folderNameKey(folder));
export const movedFlash = (folder: string) => t("flash.moved", { folder: folderName(folder) });

/** A local row's draft id: the row id without "draft:". */
export const draftIdOf = (row: MessageSummary) => row.id.replace(/^draft:/, "");

/** Opens a local row's draft in compose. */
export function openLocalRow(row: MessageSummary): void {
  appStore.get().set({ mode: "compose", draftId: draftIdOf(row), selectedId: row.id, flash: null });
}

/** Selects a row the way stepping does: a local row opens its draft, anything else is selected. */
function show(row: MessageSummary | null): void {
  if (!row) appStore.get().select(null);
  else if (row.source === "local") openLocalRow(row);
  else appStore.get().select(row.id);
}

/** The row after the given one, else the one before, else none. */
function neighbour(rows: readonly GroupRow[], row: GroupRow): GroupRow | null {
  const i = rows.indexOf(row);
  return rows[i + 1] ?? rows[i - 1] ?? null;
}

/** A reply, reply-all or forward of a row: the composer's entry point for that mode. */
export async function startReply(row: MessageSummary, mode: DraftMode): Promise<void> {
  await startFromMessage(row.id, mode === "new" ? "reply" : mode);
}

/** How long a mark waits for an open of its message under way (one waiting out a back-off may take longer). */
export const OPEN_WAIT_MS = 5000;

/** Resolves once no open of the message is under way (however that open ends), or after OPEN_WAIT_MS. */
async function openEnded(queryClient: QueryClient, id: string): Promise<void> {
  const open = queryClient.getQueryCache().find({ queryKey: queryKeys.message(id), exact: true });
  if (open?.state.fetchStatus !== "fetching" || !open.promise) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([
    open.promise.catch(() => {}),
    new Promise<void>((resolve) => {
      timer = setTimeout(resolve, OPEN_WAIT_MS);
    }),
  ]);
  clearTimeout(timer);
}

export function createListActions(list: ListRows, queryClient: QueryClient): ListActions {
  const { rows } = list;
  const current = () => selectedRow(rows, appStore.get().selectedId);
  const server = () => {
    const row = current();
    return row && row.source === "server" ? row : null;
  };
  const changed = () => invalidateMail(queryClient);
  const quietly = async (run: () => Promise<unknown>) => {
    try {
      await run();
    } catch {
      // this action ignores failures: the next sync shows the truth
    }
    changed();
  };

  return {
    step(d) {
      if (rows.length === 0) return;
      const row = current();
      const i = row ? Math.min(rows.length - 1, Math.max(0, rows.indexOf(row) + d)) : 0;
      show(rows[i]);
    },

    async move(folder) {
      const row = server();
      if (!row) return;
      const next = neighbour(rows, row);
      try {
        await mailClient.setFlags(memberIds(row), { folder, conversation: !row.groupByDay });
      } catch (e) {
        appStore.get().setFlash(`!${errorText(e)}`);
        return;
      } finally {
        changed();
      }
      show(next);
      appStore.get().setFlash(movedFlash(folder));
    },

    async toggleStar() {
      const row = server();
      if (!row) return;
      // Unstarring clears every member's star; starring marks the newest message alone.
      await quietly(() =>
        row.starred
          ? mailClient.setFlags(memberIds(row), { starred: false })
          : mailClient.setFlags([row.id], { starred: true }),
      );
    },

    async markUnread() {
      const row = server();
      if (!row || row.outgoing) return;
      // The reader lets go of the message first: opening it again (as the change's refresh would)
      // marks it read. An open already under way (the refresh after an earlier change, on a busy
      // engine) marks it read when it ends, so the unread mark goes after it.
      appStore.get().set({ selectedId: null });
      await openEnded(queryClient, row.id);
      await quietly(() => mailClient.setFlags([row.id], { unread: true }));
      appStore.get().set({ flash: t("flash.markedUnread") });
    },

    async spamToggle() {
      const row = server();
      if (!row) return;
      const target = row.folder === "spam" ? "inbox" : "spam";
      const next = neighbour(rows, row);
      await quietly(() => mailClient.setFlags(memberIds(row), { folder: target }));
      show(next);
      appStore.get().setFlash(movedFlash(target));
    },

    async reply(mode) {
      const row = server();
      if (row) await startReply(row, mode);
    },

    async snooze(until) {
      const row = server();
      if (!row || row.outgoing) return;
      const ids = memberIds(row).filter((id) => !(list.listed?.get(id)?.outgoing ?? false));
      const next = neighbour(rows, row);
      try {
        await mailClient.snooze(ids, until);
      } catch (e) {
        appStore.get().setFlash(`!${errorText(e)}`);
        return;
      } finally {
        changed();
      }
      if (until === null || row.folder === "inbox" || row.folder === "archive") show(next);
      appStore.get().setFlash(until === null ? t("snooze.backFlash") : t("snooze.flash", { when: longDate(until) }));
    },

    toggleChecked() {
      const row = server();
      if (!row) return;
      const { checked, set } = appStore.get();
      set({
        checked: checked.includes(row.id) ? checked.filter((id) => id !== row.id) : [...checked, row.id],
        mode: "read",
      });
    },
  };
}

/** The list actions over the current list, for the desk and the reader. */
export function useListActions(): ListActions {
  const model = useListModel();
  const queryClient = useQueryClient();
  return useMemo(() => createListActions(model, queryClient), [model, queryClient]);
}

// ---- presses on rows -------------------------------------------------------------------------------

export interface PressKeys {
  shiftKey: boolean;
  metaKey: boolean;
  ctrlKey: boolean;
}

/** The checked list after a Shift press: the server rows from the anchor to the pressed row added. */
export function shiftChecked(
  rows: readonly GroupRow[],
  checked: readonly string[],
  selectedId: string | null,
  pressed: GroupRow,
): string[] {
  const anchor = checked.length > 0 ? checked[checked.length - 1] : selectedId;
  const from = anchor === null ? -1 : rows.findIndex((r) => r.id === anchor || (r.groupIds?.includes(anchor) ?? false));
  const to = rows.indexOf(pressed);
  const range = from < 0 ? [pressed] : rows.slice(Math.min(from, to), Math.max(from, to) + 1);
  const out = [...checked];
  for (const r of range) if (r.source === "server" && !out.includes(r.id)) out.push(r.id);
  return out;
}

/** The checked list after a Cmd or Ctrl press: the pressed id toggled in the start set. */
export function toggleChecked(
  rows: readonly GroupRow[],
  checked: readonly string[],
  selectedId: string | null,
  pressed: GroupRow,
): string[] {
  let start: string[] = [...checked];
  if (start.length === 0 && selectedId !== null) {
    const selected = selectedRow(rows, selectedId);
    if (selected !== pressed) start = [selectedId];
  }
  return start.includes(pressed.id) ? start.filter((id) => id !== pressed.id) : [...start, pressed.id];
}

/** A press on a row, with the keys held. */
export async function pressRow(rows: readonly GroupRow[], row: GroupRow, keys: PressKeys): Promise<void> {
  const store = appStore.get();
  if ((keys.shiftKey || keys.metaKey || keys.ctrlKey) && row.source === "server") {
    const picked = keys.shiftKey
      ? shiftChecked(rows, store.checked, store.selectedId, row)
      : toggleChecked(rows, store.checked, store.selectedId, row);
    store.set({ checked: picked, mode: "read" });
    return;
  }
  store.set({ checked: [] });
  if (row.source === "outbox") {
    let entry;
    try {
      entry = (await mailClient.outbox()).find((e) => `outbox:${e.id}` === row.id);
    } catch {
      return;
    }
    if (!entry || entry.state !== "refused") return;
    try {
      await mailClient.cancelSend(entry.id);
    } catch {
      // the draft opens either way
    }
    appStore.get().set({ mode: "compose", draftId: entry.draftId, selectedId: null, composeError: entry.errorMessage });
  } else if (row.source === "local") {
    openLocalRow(row);
  } else {
    store.select(row.id);
  }
}

/** The avatar's check: the row id toggled in checked, mode "read". */
export function toggleRowCheck(id: string): void {
  const { checked, set } = appStore.get();
  set({ checked: checked.includes(id) ? checked.filter((c) => c !== id) : [...checked, id], mode: "read" });
}
