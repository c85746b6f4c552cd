// The files tab: its rail (the address and the kinds) and its pane (the status panels, the list of
// the address's files and the picked file's detail). Loaded as a chunk of its own with its texts.
import { useEffect, useRef } from "react";
import { AccountSelect, shownAccount } from "../app/accountSelect";
import { useAppStore } from "../app/store";
import type { AccountView, FileRow } from "../engine/contract";
import type { Desk } from "../engine/desk";
import { EmptyState, Icon, Notice, SearchInput } from "../kit";
import { FileDetail } from "./Detail";
import { FileRowText } from "./FileRowView";
import { countText, FILE_KINDS, kindLabel } from "./kinds";
import { FileListBody, useFileList, useSearchText } from "./list";
import { useFilesView } from "./store";
import "./files.css";
import { t } from "./texts";

/** The shown account; a change of it clears the selection and the flash. */
function useShown(accounts: readonly AccountView[]) {
  const accountId = useAppStore((s) => s.accountId);
  const account = shownAccount(accounts, accountId);
  const id = account?.id ?? null;
  const last = useRef(id);
  useEffect(() => {
    if (last.current === id) return;
    last.current = id;
    useFilesView.getState().set({ selectedId: null, flash: null });
  }, [id]);
  return account;
}

export function FilesRail({ accounts }: { accounts: readonly AccountView[] }) {
  const account = useShown(accounts);
  const kind = useFilesView((s) => s.kind);
  const set = useFilesView((s) => s.set);
  const setAccount = useAppStore((s) => s.setAccount);
  return (
    <div className="kw-files-rail">
      <label className="kw-files-rail-label">
        {t("files.address")}
        <AccountSelect
          accounts={accounts}
          value={account?.id ?? null}
          withNone
          label={t("files.address")}
          onChange={(id) => {
            setAccount(id);
            set({ selectedId: null, flash: null });
          }}
        />
      </label>
      <div className="kw-files-rail-label">{t("files.show")}</div>
      {FILE_KINDS.map((k) => (
        <button
          key={k.id}
          type="button"
          className={`kw-rail-item${kind === k.id ? " kw-active" : ""}`}
          aria-current={kind === k.id ? "true" : undefined}
          onClick={() => set({ kind: k.id, selectedId: null, flash: null })}
        >
          <Icon name={k.icon} size={16} />
          <span className="kw-rail-label">{t(k.label)}</span>
        </button>
      ))}
    </div>
  );
}

function StatusPanel({ text }: { text: string }) {
  return (
    <div className="kw-files-panel" role="status">
      <Icon name="key" size={28} />
      <p>{text}</p>
    </div>
  );
}

export interface FilesPaneProps {
  accounts: readonly AccountView[];
  desk: Desk;
  now?: () => number;
}

export function FilesPane({ accounts, desk, now = Date.now }: FilesPaneProps) {
  const account = useShown(accounts);
  const view = useFilesView();
  const active = account?.state === "active";
  const search = useSearchText(view.query);
  const list = useFileList(account?.id ?? null, active, view.kind, search);
  if (!account || !active || list.blocking === "signin") return <StatusPanel text={t("files.signinRequired")} />;
  if (list.blocking === "unavailable") return <StatusPanel text={t("files.unavailable")} />;
  const title = view.kind === "all" ? t("files.title") : kindLabel(view.kind);
  const selected: FileRow | undefined = list.rows.find((r) => r.id === view.selectedId);
  const at = now();
  return (
    <div className="kw-files">
      <section className="kw-files-list-pane" aria-label={title}>
        <header className="kw-files-head" style={{ height: desk === "linux" ? 48 : 52 }}>
          <h2>{title}</h2>
          {list.loaded && <span className="kw-files-count">{countText(list.rows.length, list.hasMore)}</span>}
        </header>
        <div className="kw-files-search">
          <SearchInput
            value={view.query}
            placeholder={t("files.search")}
            aria-label={t("files.search")}
            onChange={(query) => view.set({ query, selectedId: null })}
          />
        </div>
        <FileListBody list={list} filtered={view.kind !== "all" || search !== ""} label={title}>
          {list.rows.map((row) => (
            <button
              key={row.id}
              type="button"
              role="listitem"
              className={`kw-files-row${row.id === view.selectedId ? " kw-active" : ""}`}
              aria-current={row.id === view.selectedId ? "true" : undefined}
              onClick={() => view.set({ selectedId: row.id, flash: null })}
            >
              <FileRowText row={row} now={at} />
            </button>
          ))}
        </FileListBody>
      </section>
      <section className="kw-files-detail-pane">
        {selected ? (
          <FileDetail key={selected.id} accountId={account.id} file={selected} now={at} />
        ) : (
          list.rows.length > 0 && (
            <EmptyState icon="paperclip" title={t("files.pick.title")} text={t("files.pick.body")} />
          )
        )}
        {view.flash && (
          <div className="kw-files-flash">
            <Notice text={view.flash} onDismiss={() => view.set({ flash: null })} />
          </div>
        )}
      </section>
    </div>
  );
}
