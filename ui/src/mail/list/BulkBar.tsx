// The bar above the rows: a select-all box, and while rows are checked, the tools for the folder.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useAppStore } from "../../app/store";
import { IconButton, type IconName } from "../../kit";
import { t, type MailTextKey } from "../texts";
import { applyBulkTool, bulkTools, type BulkTool } from "./bulk";
import type { GroupRow } from "./grouping";

const TOOL_LOOK: Record<BulkTool, { label: MailTextKey; icon: IconName }> = {
  trash: { label: "action.moveToTrash", icon: "trash2" },
  deleteForever: { label: "action.deleteForever", icon: "trash" },
  archive: { label: "action.archive", icon: "archive" },
  inbox: { label: "selection.moveToInbox", icon: "inbox" },
  read: { label: "action.markRead", icon: "mailopen" },
  unread: { label: "action.markUnread", icon: "mail" },
};

export function BulkBar({ rows, folder }: { rows: readonly GroupRow[]; folder: string }) {
  const queryClient = useQueryClient();
  const checked = useAppStore((s) => s.checked);
  const set = useAppStore((s) => s.set);
  const [running, setRunning] = useState(false);
  const box = useRef<HTMLInputElement>(null);
  const serverRows = rows.filter((r) => r.source === "server");
  const checkedRows = serverRows.filter((r) => checked.includes(r.id));
  const all = serverRows.length > 0 && checkedRows.length === serverRows.length;
  const some = checkedRows.length > 0 && !all;

  useEffect(() => {
    if (box.current) box.current.indeterminate = some;
  }, [some]);

  const run = async (tool: BulkTool) => {
    if (running || checkedRows.length === 0) return;
    setRunning(true);
    try {
      await applyBulkTool(tool, checkedRows, queryClient);
    } finally {
      setRunning(false);
    }
  };

  return (
    <div
      className={`kw-bulk${checkedRows.length > 0 ? " kw-bulk-active" : ""}`}
      role="toolbar"
      aria-label={t("selection.toolbar")}
    >
      <input
        ref={box}
        type="checkbox"
        className="kw-bulk-all"
        aria-label={t(all ? "selection.unselectAll" : "selection.selectAll")}
        checked={all}
        disabled={serverRows.length === 0}
        onChange={() => set({ checked: all ? [] : serverRows.map((r) => r.id), mode: "read" })}
      />
      {checkedRows.length === 0 ? (
        <span className="kw-bulk-prompt">{t("selection.prompt")}</span>
      ) : (
        <>
          <span className="kw-bulk-count">{t("selection.count", { count: checkedRows.length })}</span>
          <div className="kw-bulk-tools">
            {bulkTools(folder).map((tool) => (
              <IconButton
                key={tool}
                icon={TOOL_LOOK[tool].icon}
                title={t(TOOL_LOOK[tool].label)}
                className={`kw-bulk-tool${tool === "deleteForever" ? " kw-bulk-danger" : ""}`}
                aria-disabled={running || undefined}
                onClick={() => void run(tool)}
              />
            ))}
          </div>
          <IconButton icon="close" title={t("selection.clear")} onClick={() => set({ checked: [] })} />
        </>
      )}
    </div>
  );
}
