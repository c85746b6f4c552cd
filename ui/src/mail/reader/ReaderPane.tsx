// The reader pane beside the mail list: the open conversation under its header of actions, the
// multi-selection panel while rows are checked, the composer in compose mode, and the flash with
// its undo offer after a send.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef } from "react";
import { appStore, useAppStore } from "../../app/store";
import { startDrag } from "../../app/TitleBars";
import { Composer, newMessage } from "../../compose/entry";
import { askDialog, mailClient } from "../../engine/client";
import { detectDesk } from "../../engine/desk";
import { errorText } from "../../engine/errors";
import { QUERY } from "../../engine/names";
import { engineQueries } from "../../engine/queries";
import { Button, EmptyState, IconButton, Notice } from "../../kit";
import {
  LaterPicker,
  createListActions,
  selectedRow,
  snoozeChoices,
  useListModel,
  type GroupRow,
  type ListActions,
} from "../list/actions";
import { t } from "../texts";
import { SelectionPanel } from "./SelectionPanel";
import { ThreadView } from "./ThreadView";
import "./reader.css";

/** Whether a selected id is a message of the service (drafts and outbox entries are not opened here). */
const isServerId = (id: string) => !id.startsWith("draft:") && !id.startsWith("outbox:");

export function ReaderPane({ now = Date.now }: { now?: () => number } = {}) {
  const desk = useMemo(() => detectDesk(), []);
  const { checked, mode, draftId, selectedId, folder, flash, undo, accountId } = useAppStore();
  const model = useListModel();
  const queryClient = useQueryClient();
  const actions = useMemo(() => createListActions(model, queryClient), [model, queryClient]);
  const row = selectedRow(model.rows, selectedId);
  const openId =
    selectedId !== null && mode !== "compose" && (row ? row.source === "server" : isServerId(selectedId))
      ? selectedId
      : null;
  const message = useQuery({ ...engineQueries.message(openId ?? ""), enabled: openId !== null });
  const view = openId !== null && message.data && message.data.row && message.isSuccess ? message.data : null;

  // The row's other unread members are marked read once its message has arrived (the engine marks the opened one).
  const marked = useRef<string | null>(null);
  useEffect(() => {
    if (!view || openId === null || marked.current === openId) return;
    marked.current = openId;
    const others = (row?.groupUnreadIds ?? []).filter((id) => id !== openId);
    if (others.length > 0) mailClient.setFlags(others, { unread: false }).catch(() => {});
  }, [view, openId, row]);

  const composing = mode === "compose";
  let body;
  if (checked.length > 0 && !composing) body = <SelectionPanel rows={model.rows} />;
  else if (composing) body = <Composer key={draftId ?? ""} draftId={draftId} now={now} />;
  else if (view) body = <ThreadView view={view} desk={desk} actions={actions} now={now} />;
  else if (openId !== null && message.isError) body = <EmptyState icon="mailopen" title={errorText(message.error)} />;
  else if (selectedId === null)
    body = (
      <EmptyState icon="mailopen" title={t("empty.noSelection")}>
        {model.rows.length === 0 && !model.loading && (
          <Button onClick={() => void newMessage(accountId)}>{t("action.newMessage")}</Button>
        )}
      </EmptyState>
    );

  return (
    <section className="kw-reader-pane" aria-label={t("pane.label")}>
      <ReaderHeader
        actions={actions}
        row={view ? (row ?? view.row) : null}
        rows={model.rows}
        folder={folder}
        accountId={accountId}
        composing={composing}
        draftId={draftId}
        selectedId={selectedId}
        now={now}
      />
      {flash !== null && <Flash flash={flash} undo={undo} />}
      <div className="kw-reader-body">{body}</div>
    </section>
  );
}

function Flash({ flash, undo }: { flash: string; undo: string | null }) {
  const clear = () => appStore.get().set({ flash: null, undo: null });
  const undoSend = async () => {
    const id = appStore.get().undo;
    if (id === null) return;
    let entry = null;
    try {
      entry = (await mailClient.outbox()).find((e) => e.id === id) ?? null;
    } catch {
      // the cancel decides
    }
    try {
      if (await mailClient.cancelSend(id)) {
        appStore.get().set({ undo: null, flash: null, mode: "compose", draftId: entry?.draftId ?? null });
        return;
      }
    } catch {
      // answered below as gone out
    }
    appStore.get().set({ undo: null, flash: `!${t("flash.alreadySent")}` });
  };
  return (
    <div className="kw-reader-flash">
      <Notice
        text={flash}
        onDismiss={clear}
        action={undo !== null ? { label: t("action.undo"), onClick: () => void undoSend() } : undefined}
      />
    </div>
  );
}

interface HeaderProps {
  actions: ListActions;
  row: GroupRow | null;
  rows: readonly GroupRow[];
  folder: string;
  accountId: string | null;
  composing: boolean;
  draftId: string | null;
  selectedId: string | null;
  now: () => number;
}

function ReaderHeader({ actions, row, rows, folder, accountId, composing, selectedId, now }: HeaderProps) {
  const queryClient = useQueryClient();
  const changed = () => {
    void queryClient.invalidateQueries({ queryKey: [QUERY.list] });
    void queryClient.invalidateQueries({ queryKey: [QUERY.search] });
  };

  const deleteForever = async () => {
    if (!row) return;
    if (!(await askDialog(t("confirm.deleteForever"), t("action.deleteForever")))) return;
    const i = rows.indexOf(row);
    const next = rows[i + 1] ?? rows[i - 1] ?? null;
    try {
      await mailClient.deleteForever(row.id, false);
    } catch (e) {
      appStore.get().setFlash(`!${errorText(e)}`);
      return;
    }
    changed();
    appStore.get().select(next?.id ?? null);
  };

  const emptyTrash = async () => {
    const accounts = accountId !== null ? [accountId] : [...new Set(rows.map((r) => r.accountId))];
    const question = rows.length === 1 ? t("confirm.emptyTrashOne") : t("confirm.emptyTrash", { count: rows.length });
    if (!(await askDialog(question, t("action.emptyTrash")))) return;
    for (const id of accounts) {
      try {
        await mailClient.emptyTrash(id);
      } catch {
        // emptying ignores failures: the next sync shows what is left
      }
    }
    changed();
    appStore.get().select(null);
  };

  const index = row ? rows.indexOf(row) : -1;
  const incoming = row !== null && !row.outgoing;
  return (
    <header className="kw-reader-head" onMouseDown={startDrag}>
      {composing ? (
        <h2 className="kw-reader-head-title">
          {selectedId?.startsWith("draft:") ? t("status.draft") : t("action.newMessage")}
        </h2>
      ) : (
        row && (
          <div className="kw-reader-tools" role="toolbar" aria-label={t("pane.label")}>
            {folder !== "archive" && (
              <IconButton icon="archive" title={t("action.archive")} onClick={() => void actions.move("archive")} />
            )}
            {folder !== "trash" && (
              <IconButton icon="trash" title={t("action.moveToTrash")} onClick={() => void actions.move("trash")} />
            )}
            {incoming && (
              <IconButton icon="mail" title={t("action.markUnread")} onClick={() => void actions.markUnread()} />
            )}
            <IconButton
              icon="star"
              title={t(row.starred ? "action.unstar" : "action.star")}
              onClick={() => void actions.toggleStar()}
            />
            {incoming && row.snoozedUntil !== null && (
              <IconButton icon="clock" title={t("snooze.unsnooze")} onClick={() => void actions.snooze(null)} />
            )}
            {incoming && row.snoozedUntil === null && (folder === "inbox" || folder === "archive") && (
              <LaterPicker
                label={t("snooze.action")}
                menuLabel={t("snooze.menu")}
                choices={snoozeChoices(now())}
                now={now}
                confirmLabel={t("snooze.action")}
                onPick={(at) => void actions.snooze(at)}
              />
            )}
          </div>
        )
      )}
      <div className="kw-reader-head-right">
        {!composing && row && index >= 0 && (
          <span className="kw-reader-position">{`${index + 1} of ${rows.length}`}</span>
        )}
        {!composing && row && folder === "trash" && (
          <Button danger onClick={() => void deleteForever()}>
            {t("action.deleteForever")}
          </Button>
        )}
        {folder === "trash" && !composing && (
          <Button onClick={() => void emptyTrash()} disabled={rows.length === 0}>
            {t("action.emptyTrash")}
          </Button>
        )}
      </div>
    </header>
  );
}
