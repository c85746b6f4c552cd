// The recurring tab: the list of the shown address's recurring sends beside the main pane (the
// flash, the editor, a send's detail or the first-run panel), and its rail.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { AccountSelect, shownAccount } from "../app/accountSelect";
import { useAppStore } from "../app/store";
import type { AccountView, RecurringSend } from "../engine/contract";
import { errorText, isEngineError } from "../engine/errors";
import { Badge, Button, EmptyState, Icon, Notice } from "../kit";
import { DateTile } from "./DateTile";
import { Detail, STATUS_CHIP, tone } from "./Detail";
import { Editor } from "./Editor";
import { PersonAvatar } from "./People";
import { recurringQueries } from "./queries";
import { FILTERS, filterCounts, rowsOf, rowWhen, statusKey, type Filter } from "./rules";
import { useRecurringScreen } from "./store";
import "./recurring.css";
import { t, type RecurringTextKey } from "./texts";

const FILTER_LABEL: Record<Filter, RecurringTextKey> = {
  all: "recurring.desktop.all",
  active: "recurring.status.active",
  paused: "recurring.status.paused",
  ended: "recurring.status.ended",
};

/** The shown account and its list, shared by the rail and the panes; a change of account clears the screen. */
function useShown(accounts: readonly AccountView[]) {
  const accountId = useAppStore((s) => s.accountId);
  const account = shownAccount(accounts, accountId);
  const active = account?.state === "active";
  const list = useQuery({ ...recurringQueries.list(account?.id ?? "", active), enabled: active && account !== null });
  return { account, active, list };
}

/** Clears selection, editor and flash when the shown account changes. */
function useAccountReset(id: string | null) {
  const last = useRef(id);
  const reset = useRecurringScreen((s) => s.reset);
  useEffect(() => {
    if (last.current !== id) {
      last.current = id;
      reset();
    }
  }, [id, reset]);
}

const signInNeeded = (error: unknown) => isEngineError(error) && error.kind === "Auth";

function SignInPanel() {
  return (
    <div className="kw-rec-panel">
      <Icon name="repeat" size={28} />
      <p>{t("recurring.signinRequired")}</p>
    </div>
  );
}

function Row({ send, now }: { send: RecurringSend; now: number }) {
  const screen = useRecurringScreen();
  const selected = screen.selectedId === send.id && screen.editor === null;
  const ended = send.status === "ended";
  return (
    <button
      type="button"
      className={`kw-rec-row${selected ? " kw-active" : ""}`}
      aria-current={selected ? "true" : undefined}
      onClick={() => screen.set({ selectedId: send.id, editor: null, flash: null })}
    >
      {!ended && (
        <DateTile
          at={send.nextRunAt ? Date.parse(send.nextRunAt) : null}
          zone={send.rule.timezone}
          size={48}
          tone={tone(send.status)}
        />
      )}
      <span className="kw-rec-row-text">
        <span className="kw-rec-row-top">
          <strong>{send.name}</strong>
          <Badge kind={STATUS_CHIP[send.status] ?? "gray"}>{t(statusKey(send.status))}</Badge>
          <span className="kw-rec-spacer" />
          <span className="kw-rec-muted kw-rec-when">{rowWhen(send, now)}</span>
        </span>
        {send.summary && <span className="kw-rec-muted">{send.summary}</span>}
        <span className="kw-rec-row-people">
          {send.recipients.slice(0, 3).map((r) => (
            <PersonAvatar key={r.email} name={r.name} email={r.email} size={20} />
          ))}
          {send.recipients.length > 3 && <span className="kw-rec-muted">+{send.recipients.length - 3}</span>}
          <span className={`kw-rec-muted${send.template.available ? "" : " kw-rec-struck"}`}>{send.template.name}</span>
        </span>
        {send.pausedReason && (
          <span className="kw-rec-why">{t("recurring.pausedBecause", { why: send.pausedReason })}</span>
        )}
      </span>
    </button>
  );
}

export function RecurringPane({ accounts, now = Date.now }: { accounts: readonly AccountView[]; now?: () => number }) {
  const { account, active, list } = useShown(accounts);
  const screen = useRecurringScreen();
  useAccountReset(account?.id ?? null);
  if (!account || !active || (list.isError && signInNeeded(list.error))) return <SignInPanel />;
  const sends = list.data ?? [];
  const none = list.isSuccess && sends.length === 0;
  const rows = rowsOf(sends, screen.filter);
  const heading = screen.filter === "all" ? t("recurring.title") : t(FILTER_LABEL[screen.filter]);

  let main;
  if (screen.editor)
    main = (
      <Editor
        key={screen.editor.mode === "edit" ? screen.editor.id : "new"}
        accountId={account.id}
        id={screen.editor.mode === "edit" ? screen.editor.id : null}
        now={now}
      />
    );
  else if (screen.selectedId) main = <Detail key={screen.selectedId} accountId={account.id} id={screen.selectedId} />;
  else if (none)
    main = (
      <EmptyState icon="repeat" title={t("recurring.empty.title")} text={t("recurring.empty.body")}>
        <Button variant="primary" onClick={() => screen.set({ editor: { mode: "new" }, flash: null })}>
          {t("recurring.empty.cta")}
        </Button>
      </EmptyState>
    );
  else if (list.isError) main = <Button onClick={() => void list.refetch()}>Retry</Button>;
  else
    main = (
      <EmptyState
        icon="repeat"
        title={t("recurring.desktop.pickTitle")}
        text="One template, sent again and again — to one person or many."
      />
    );

  return (
    <div className="kw-rec">
      {!none && (
        <section className="kw-rec-list" aria-label={heading}>
          {list.isPending ? null : (
            <>
              <header className="kw-rec-list-head">
                <h2>{heading}</h2>
                <span className="kw-rec-muted">
                  {rows.length === 1
                    ? t("recurring.desktop.count.one")
                    : t("recurring.desktop.count.other", { count: rows.length })}
                </span>
              </header>
              {list.isError ? (
                <div className="kw-rec-panel">
                  <p role="alert">{errorText(list.error)}</p>
                  <Button onClick={() => void list.refetch()}>Retry</Button>
                </div>
              ) : rows.length === 0 ? (
                <EmptyState
                  icon="repeat"
                  title={t("recurring.desktop.filteredTitle")}
                  text={t("recurring.desktop.filteredText")}
                />
              ) : (
                rows.map((s) => <Row key={s.id} send={s} now={now()} />)
              )}
            </>
          )}
        </section>
      )}
      <section className="kw-rec-main">
        {screen.flash && <Notice text={screen.flash} onDismiss={() => screen.set({ flash: null })} />}
        {main}
      </section>
    </div>
  );
}

export function RecurringRail({ accounts }: { accounts: readonly AccountView[] }) {
  const { account, active, list } = useShown(accounts);
  const screen = useRecurringScreen();
  const setAccount = useAppStore((s) => s.setAccount);
  const counts = list.isSuccess ? filterCounts(list.data) : null;
  return (
    <div className="kw-rec-rail">
      <Button
        variant="primary"
        icon="plus"
        disabled={!active}
        onClick={() => screen.set({ editor: { mode: "new" }, flash: null })}
      >
        {t("recurring.new")}
      </Button>
      <label className="kw-rec-rail-label">
        {t("recurring.desktop.address")}
        <AccountSelect
          accounts={accounts}
          value={account?.id ?? null}
          label={t("recurring.desktop.address")}
          onChange={(id) => {
            setAccount(id);
            screen.reset();
          }}
        />
      </label>
      <div className="kw-rec-rail-label">{t("recurring.desktop.show")}</div>
      {FILTERS.map((f) => (
        <button
          key={f}
          type="button"
          className={`kw-rail-item${screen.filter === f ? " kw-active" : ""}`}
          aria-current={screen.filter === f ? "true" : undefined}
          onClick={() => screen.set({ filter: f })}
        >
          {f === "all" && <Icon name="repeat" size={16} />}
          <span className="kw-rail-label">{t(FILTER_LABEL[f])}</span>
          {counts && <span className="kw-rail-count">{counts[f]}</span>}
        </button>
      ))}
      <p className="kw-rec-muted kw-rec-rail-foot">{t("recurring.goesFromServer")}</p>
    </div>
  );
}
