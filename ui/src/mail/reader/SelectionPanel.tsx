// The reader pane while rows are checked: how many, how to pick more, and the changes that apply
// to all of them at once.
import { useQueryClient } from "@tanstack/react-query";
import { appStore, folderNameKey, useAppStore } from "../../app/store";
import { mailClient } from "../../engine/client";
import type { FlagChange } from "../../engine/contract";
import { errorText } from "../../engine/errors";
import { Button, EmptyState } from "../../kit";
import { invalidateMail, splitMembers, type GroupRow } from "../list/actions";
import { t } from "../texts";

/**
 * Sends a change for the checked rows: whole conversations with conversation true, day groups
 * without; every checked id without conversation when none of them is listed. Resolves to the
 * number of member ids changed.
 */
export async function changeChecked(
  rows: readonly GroupRow[],
  checked: readonly string[],
  change: FlagChange,
): Promise<number> {
  const found = rows.filter((r) => checked.includes(r.id));
  if (found.length === 0) {
    await mailClient.setFlags([...checked], change);
    return checked.length;
  }
  const { whole, day } = splitMembers(found);
  if (whole.length > 0) await mailClient.setFlags(whole, { ...change, conversation: true });
  if (day.length > 0) await mailClient.setFlags(day, change);
  return whole.length + day.length;
}

export function SelectionPanel({ rows }: { rows: readonly GroupRow[] }) {
  const checked = useAppStore((s) => s.checked);
  const folder = useAppStore((s) => s.folder);
  const queryClient = useQueryClient();
  const anyUnread = rows.some((r) => checked.includes(r.id) && r.unread);

  const apply = async (change: FlagChange) => {
    try {
      const count = await changeChecked(rows, checked, change);
      const flash = change.folder
        ? t("selection.moved", { count, folder: t(folderNameKey(change.folder)) })
        : t("selection.markedRead", { count });
      appStore.get().set({ checked: [], selectedId: null, flash });
    } catch (e) {
      appStore.get().setFlash(`!${errorText(e)}`);
    }
    invalidateMail(queryClient);
  };

  return (
    <EmptyState icon="check" title={t("selection.count", { count: checked.length })} text={t("selection.hint")}>
      <div className="kw-selection-tools">
        {folder !== "archive" && (
          <Button onClick={() => void apply({ folder: "archive" })}>{t("action.archive")}</Button>
        )}
        {folder !== "trash" && (
          <Button onClick={() => void apply({ folder: "trash" })}>{t("action.moveToTrash")}</Button>
        )}
        {anyUnread && <Button onClick={() => void apply({ unread: false })}>{t("action.markRead")}</Button>}
        <Button onClick={() => appStore.get().set({ checked: [] })}>{t("action.clear")}</Button>
      </div>
    </EmptyState>
  );
}
