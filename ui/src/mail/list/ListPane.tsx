// The list pane of the mail tab: title and count by desktop look, the search field, the filter
// chips, locked-mailbox lines, the bulk bar, the rows with older mail at their end, or the empty
// state; the resize handle on its right edge. It carries out the desk's row actions.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type UIEvent } from "react";
import { useDeskActions, runDeskAction } from "../../app/deskActions";
import { FILTERED_EMPTY, folderNameKey, FOLDERS, useAppStore } from "../../app/store";
import { FIRST_ROWS_MARK, usePaintedMark } from "../../app/paintMarks";
import { usePaneWidths } from "../../app/stored";
import { mailClient } from "../../engine/client";
import type { AccountView } from "../../engine/contract";
import type { Desk } from "../../engine/desk";
import type { SyncIndicator } from "../../engine/events";
import { engineQueries } from "../../engine/queries";
import { Button, EmptyState, FilterChip, Icon, SearchInput } from "../../kit";
import { UnlockPanel } from "../../signin/UnlockPanel";
import { t as signinT } from "../../signin/texts";
import { syncLine } from "../../texts/format.mail";
import { t } from "../texts";
import { createListActions, pressRow, toggleRowCheck, type PressKeys } from "./actions";
import { BulkBar } from "./BulkBar";
import { rowHas, type GroupRow } from "./grouping";
import { useListModel, type ListModel } from "./model";
import { PaneResizeHandle } from "./ResizeHandle";
import { Row } from "./Row";
import "./list.css";

/** The list's own search field: the target of "/" on mac and linux. */
export const LIST_SEARCH_ID = "kw-list-search";

/** Older mail loads when the list is scrolled to within this of its end. */
export const OLDER_MARGIN_PX = 200;

export type OlderState = "more" | "end" | "offline";

/** The count beside the title: search results, the inbox's unread, else the messages. */
export function countText(
  model: Pick<ListModel, "searching" | "remoteSearching" | "total" | "unread">,
  folder: string,
): string {
  if (model.searching) {
    if (model.remoteSearching) return t("search.searchingServer");
    return model.total === 1 ? t("list.result") : t("list.results", { count: model.total });
  }
  if (folder === "inbox") return t("list.unread", { count: model.unread });
  return model.total === 1 ? t("list.message") : t("list.messages", { count: model.total });
}

/** The footer under the rows; null when there is nothing to say. */
export function olderFooter(loading: boolean, state: OlderState, hasMore: boolean, folder: string): string | null {
  if (loading) return t("list.olderLoading");
  if (state === "offline") return t("list.olderOffline");
  if (!hasMore || state === "end") return t("list.olderEnd", { folder: t(folderNameKey(folder)) });
  return null;
}

/** Older mail: its state returns to "more" whenever the folder or the account changes. */
function useOlderMail(folder: string, accountId: string | null, model: ListModel) {
  const view = `${folder}\u0000${accountId ?? ""}`;
  const [kept, setKept] = useState<{ view: string; state: OlderState }>({ view, state: "more" });
  const [loading, setLoading] = useState(false);
  const state = kept.view === view ? kept.state : "more";
  const onScroll = (e: UIEvent<HTMLElement>) => {
    const el = e.currentTarget;
    if (el.scrollTop + el.clientHeight < el.scrollHeight - OLDER_MARGIN_PX) return;
    if (loading || model.loading || !model.hasMore || model.searching || state !== "more") return;
    setLoading(true);
    mailClient
      .loadOlder(accountId, folder)
      .then(
        (more) => setKept({ view, state: more ? "more" : "end" }),
        () => setKept({ view, state: "offline" }),
      )
      .finally(() => setLoading(false));
  };
  return { state, loading, onScroll };
}

const minuteOf = (t: number) => Math.floor(t / 60000) * 60000;

/** The time to the minute, moving on by itself: the list's dates are to the minute, so rows need not render again within one. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => minuteOf(Date.now()));
  useEffect(() => {
    const t = setInterval(() => setNow(minuteOf(Date.now())), 15000);
    return () => clearInterval(t);
  }, []);
  return now;
}

/** One line per mailbox in scope that is not active: the sign-in for the scoped one, a link for others. */
function LockedLines({ accounts, accountId }: { accounts: readonly AccountView[]; accountId: string | null }) {
  const setAccount = useAppStore((s) => s.setAccount);
  const inScope = accounts.filter((a) => (accountId === null || a.id === accountId) && a.state !== "active");
  if (inScope.length === 0) return null;
  return (
    <div className="kw-list-locked">
      {inScope.map((a) =>
        a.id === accountId ? (
          <div key={a.id} className="kw-list-unlock">
            <UnlockPanel account={a} />
          </div>
        ) : (
          <button key={a.id} type="button" className="kw-list-locked-line" onClick={() => setAccount(a.id)}>
            <Icon name="shield" size={14} />
            {signinT("locked.listRow", { address: a.address })}
          </button>
        ),
      )}
    </div>
  );
}

export interface RowListProps {
  rows: readonly GroupRow[];
  folder: string;
  compact: boolean;
  /** The selected id; null while composing (no row looks selected then). */
  selectedId: string | null;
  checked: readonly string[];
  now: number;
  onPress: (row: GroupRow, keys: PressKeys) => void;
  onCheck: (id: string) => void;
}

/** No row is shorter than this (a compact one is about 52 px). */
const MIN_ROW_PX = 40;

/**
 * The rows the pane draws: at first only those a window of this height can show, and all of them
 * from the task after the frame that painted those (so the first frame lays out a screenful, not
 * a whole page of rows). Later answers draw all their rows at once.
 */
function useFirstScreenful(ready: boolean): number {
  const [all, setAll] = useState(false);
  useEffect(() => {
    if (all || !ready) return;
    let timer = 0;
    const frame = requestAnimationFrame(() => (timer = window.setTimeout(() => setAll(true), 0)));
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [all, ready]);
  return all ? Infinity : Math.ceil(window.innerHeight / MIN_ROW_PX) + 1;
}

/** The rows themselves. */
export function RowList({ rows, folder, compact, selectedId, checked, now, onPress, onCheck }: RowListProps) {
  return (
    <div role="list" aria-label={t("list.label")}>
      {rows.map((row) => {
        const isChecked = checked.includes(row.id);
        return (
          <div role="listitem" key={row.id}>
            <Row
              row={row}
              folder={folder}
              compact={compact}
              selected={(selectedId !== null && rowHas(row, selectedId)) || isChecked}
              checked={isChecked}
              now={now}
              onPress={onPress}
              onCheck={onCheck}
            />
          </div>
        );
      })}
    </div>
  );
}

export interface MailListPaneProps {
  desk: Desk;
  /** The last sync and the offline flag: the win look shows them beside the filters. */
  sync: SyncIndicator;
}

export function MailListPane({ desk, sync }: MailListPaneProps) {
  const queryClient = useQueryClient();
  const model = useListModel();
  const width = usePaneWidths((s) => s.list);
  const folder = useAppStore((s) => s.folder);
  const accountId = useAppStore((s) => s.accountId);
  const filter = useAppStore((s) => s.filter);
  const label = useAppStore((s) => s.label);
  const query = useAppStore((s) => s.query);
  const selectedId = useAppStore((s) => s.selectedId);
  const mode = useAppStore((s) => s.mode);
  const checked = useAppStore((s) => s.checked);
  const { setQuery, setFilter } = useAppStore.getState();
  const accounts = useQuery(engineQueries.accounts()).data ?? [];
  const compact = useQuery(engineQueries.settings()).data?.density === "compact";
  const older = useOlderMail(folder, accountId, model);
  const actions = useMemo(() => createListActions(model, queryClient), [model, queryClient]);
  const { rows } = model;
  usePaintedMark(FIRST_ROWS_MARK, !model.loading);
  const drawn = useFirstScreenful(!model.loading && rows.length > 0);
  const drawnRows = useMemo(() => (rows.length > drawn ? rows.slice(0, drawn) : rows), [rows, drawn]);

  useDeskActions({
    nextRow: () => actions.step(1),
    prevRow: () => actions.step(-1),
    toggleChecked: () => actions.toggleChecked(),
    archive: () => void actions.move("archive"),
    trash: () => void actions.move("trash"),
    toggleStar: () => void actions.toggleStar(),
    markUnread: () => void actions.markUnread(),
    toggleSpam: () => void actions.spamToggle(),
    reply: () => void actions.reply("reply"),
    replyAll: () => void actions.reply("replyAll"),
    forward: () => void actions.reply("forward"),
    focusSearch: () => document.getElementById(LIST_SEARCH_ID)?.focus(),
  });

  // Presses read the newest rows without handing every row a new handler when the list changes.
  const latestRows = useRef(rows);
  useLayoutEffect(() => {
    latestRows.current = rows;
  });
  const onPress = useCallback((row: GroupRow, keys: PressKeys) => void pressRow(latestRows.current, row, keys), []);
  const now = useMinuteClock();
  const title = model.searching ? t("action.search") : t(folderNameKey(folder));
  const count = countText(model, folder);
  const filtered = filter !== "all" || model.searching || label !== null;
  const empty = filtered ? FILTERED_EMPTY : (FOLDERS.find((f) => f.id === folder) ?? FOLDERS[0]).empty;
  const footer =
    rows.length > 0 && !model.searching ? olderFooter(older.loading, older.state, model.hasMore, folder) : null;
  const filterEnd =
    desk === "linux" ? count : desk === "win" && !model.searching ? syncLine(sync.at, sync.offline, now) : null;

  return (
    <section className={`kw-list-pane kw-list-${desk}`} style={{ width }} aria-label={t("list.label")}>
      {desk !== "linux" && (
        <div className="kw-list-head">
          <div className="kw-list-head-text">
            <h1 className="kw-list-title">{title}</h1>
            <div className="kw-list-count">{count}</div>
          </div>
          {desk === "mac" && (
            <Button variant="primary" icon="pencil" onClick={() => runDeskAction("newMessage")}>
              {t("action.newMessage")}
            </Button>
          )}
        </div>
      )}
      {desk !== "win" && (
        <div className="kw-list-search">
          <SearchInput id={LIST_SEARCH_ID} value={query} onChange={setQuery} placeholder={t("list.searchMail")} />
        </div>
      )}
      <div className="kw-list-filters">
        <FilterChip pressed={filter === "all"} onClick={() => setFilter("all")}>
          {t("filter.all")}
        </FilterChip>
        <FilterChip pressed={filter === "unread"} count={model.unread} onClick={() => setFilter("unread")}>
          {t("filter.unread")}
        </FilterChip>
        {filterEnd !== null && <span className="kw-list-filter-end">{filterEnd}</span>}
      </div>
      <LockedLines accounts={accounts} accountId={accountId} />
      <BulkBar rows={rows} folder={folder} />
      <div className="kw-list-rows" onScroll={older.onScroll}>
        {rows.length === 0 && !model.loading ? (
          <EmptyState icon={empty.icon} title={t(empty.title)} text={t(empty.text)} />
        ) : (
          <RowList
            rows={drawnRows}
            folder={folder}
            compact={compact}
            selectedId={mode === "compose" ? null : selectedId}
            checked={checked}
            now={now}
            onPress={onPress}
            onCheck={toggleRowCheck}
          />
        )}
        {footer !== null && <div className="kw-list-footer">{footer}</div>}
      </div>
      <PaneResizeHandle pane="list" />
    </section>
  );
}
