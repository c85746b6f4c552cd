// The bulk bar's tools over the checked rows: which tools a folder offers, and running one. A
// tool's change goes out in two calls, whole conversations and day groups; each call is judged on
// its own, so the rows of a call that went through count as done even when the other failed.
import type { QueryClient } from "@tanstack/react-query";
import { askDialog, mailClient } from "../../engine/client";
import type { FlagChange } from "../../engine/contract";
import { errorText } from "../../engine/errors";
import { appStore, folderNameKey } from "../../app/store";
import { t } from "../texts";
import { invalidateMail } from "./actions";
import { memberIds, rowHas, type GroupRow } from "./grouping";

export type BulkTool = "trash" | "deleteForever" | "archive" | "inbox" | "read" | "unread";

/** The tools the bar offers in a folder, in their order. */
export function bulkTools(folder: string): BulkTool[] {
  const tools: BulkTool[] = [];
  if (folder !== "trash") tools.push("trash");
  if (folder === "trash" || folder === "drafts") tools.push("deleteForever");
  if (!["archive", "drafts", "trash"].includes(folder)) tools.push("archive");
  if (["archive", "trash", "spam"].includes(folder)) tools.push("inbox");
  tools.push("read", "unread");
  return tools;
}

const CHANGES: Record<Exclude<BulkTool, "deleteForever">, FlagChange> = {
  trash: { folder: "trash" },
  archive: { folder: "archive" },
  inbox: { folder: "inbox" },
  read: { unread: false },
  unread: { unread: true },
};

export interface BulkOutcome {
  flash: string;
  /** The ids left checked: those that failed. */
  failed: string[];
}

/** The flash after a tool: what was done, and when some failed, how many and why (the first reason). */
export function bulkFlash(tool: BulkTool, done: number, failed: number, reason: string): string {
  const change = CHANGES[tool as Exclude<BulkTool, "deleteForever">];
  const text =
    tool === "deleteForever"
      ? t("selection.deleted", { count: done })
      : change.folder
        ? t("selection.moved", { count: done, folder: t(folderNameKey(change.folder)) })
        : t(change.unread ? "selection.markedUnread" : "selection.markedRead", { count: done });
  if (failed === 0) return text;
  return `!${done > 0 ? `${text} ` : ""}${t("selection.partial", { count: failed, reason })}`;
}

/** Runs a tool over the checked rows (server rows only); resolves to what it leaves behind. */
export async function runBulkTool(tool: BulkTool, checkedRows: readonly GroupRow[]): Promise<BulkOutcome | null> {
  if (checkedRows.length === 0) return null;
  const failed: string[] = [];
  let reason = "";
  const fail = (rows: readonly GroupRow[], e: unknown) => {
    if (failed.length === 0) reason = errorText(e);
    for (const r of rows) if (!failed.includes(r.id)) failed.push(r.id);
  };

  if (tool === "deleteForever") {
    const question =
      checkedRows.length === 1
        ? t("confirm.deleteForever")
        : t("confirm.deleteSelected", { count: checkedRows.length });
    if (!(await askDialog(question, t("action.deleteForever")))) return null;
    for (const row of checkedRows) {
      try {
        if (row.groupByDay) for (const id of memberIds(row)) await mailClient.deleteForever(id, false);
        else await mailClient.deleteForever(row.id, true);
      } catch (e) {
        fail([row], e);
      }
    }
  } else {
    const change = CHANGES[tool];
    const whole = checkedRows.filter((r) => !r.groupByDay);
    const day = checkedRows.filter((r) => r.groupByDay);
    const calls: [readonly GroupRow[], FlagChange][] = [
      [whole, { ...change, conversation: true }],
      [day, change],
    ];
    for (const [rows, c] of calls) {
      if (rows.length === 0) continue;
      try {
        await mailClient.setFlags(rows.flatMap(memberIds), c);
      } catch (e) {
        fail(rows, e);
      }
    }
  }
  return { flash: bulkFlash(tool, checkedRows.length - failed.length, failed.length, reason), failed };
}

/** A tool from the bar: runs it, then leaves the failed rows checked and the flash shown. */
export async function applyBulkTool(
  tool: BulkTool,
  checkedRows: readonly GroupRow[],
  queryClient: QueryClient,
): Promise<void> {
  const outcome = await runBulkTool(tool, checkedRows);
  if (!outcome) return;
  const { selectedId, set } = appStore.get();
  const removes = tool !== "read" && tool !== "unread";
  const done = checkedRows.filter((r) => !outcome.failed.includes(r.id));
  const clearSelection = removes && selectedId !== null && done.some((r) => rowHas(r, selectedId));
  set({ checked: outcome.failed, flash: outcome.flash, ...(clearSelection ? { selectedId: null } : {}) });
  invalidateMail(queryClient);
}
