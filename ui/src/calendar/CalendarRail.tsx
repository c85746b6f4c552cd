// The calendar tab's rail: the mini month, the period's figures, the filters, the display options
// and Fetch older mail.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { AccountSelect } from "../app/accountSelect";
import { useAppStore } from "../app/store";
import { mailClient } from "../engine/client";
import type { AccountView } from "../engine/contract";
import { IconButton } from "../kit";
import { Switch } from "../kit/controls";
import { dateFormat } from "../texts/intl";
import {
  addDays,
  barHeight,
  countsOf,
  dayStart,
  gridDays,
  miniShade,
  monthStart,
  period,
  periodFigures,
  RECEIVED_FOLDERS,
  weekStartOf,
  type Only,
} from "./days";
import { useCalendarItems } from "./sources";
import { useCalendar, type OlderState } from "./store";
import { t, type CalendarTextKey } from "./texts";

const OLDER_LABEL: Record<OlderState, CalendarTextKey> = {
  idle: "calendar.older",
  busy: "calendar.olderBusy",
  done: "calendar.olderDone",
  offline: "calendar.olderOffline",
};
const ONLY_LABEL: Record<Only, CalendarTextKey> = {
  all: "calendar.only.all",
  unread: "calendar.only.unread",
  starred: "calendar.only.starred",
  attachments: "calendar.only.attachments",
};

/** Fetch older mail: loadOlder for each source folder in turn; idle again when any may have more. */
export async function fetchOlder(
  accountId: string | null,
  folders: readonly string[],
  invalidate: () => Promise<unknown>,
): Promise<OlderState> {
  let more = false;
  try {
    for (const folder of folders) if (await mailClient.loadOlder(accountId, folder)) more = true;
  } catch {
    return "offline";
  }
  await invalidate();
  return more ? "idle" : "done";
}

function Figure({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="kw-cal-figure">
      <span>{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

function MiniMonth({ byDay, now }: { byDay: ReturnType<typeof useCalendarItems>["index"]["byDay"]; now: number }) {
  const cal = useCalendar();
  const days = gridDays(cal.anchor, "month", cal.weekStart);
  const month = new Date(cal.anchor).getMonth();
  const inMonth = days.filter((d) => new Date(d).getMonth() === month);
  const largest = Math.max(0, ...inMonth.map((d) => byDay.get(d)?.length ?? 0));
  const week = cal.view === "week" ? weekStartOf(cal.anchor, cal.weekStart) : null;
  const today = dayStart(now);
  return (
    <div className="kw-cal-mini">
      <div className="kw-cal-mini-head">
        <IconButton
          icon="arrow"
          className="kw-cal-prev"
          title={t("calendar.prev")}
          onClick={() => cal.jump(monthStart(cal.anchor, -1))}
        />
        <span>{dateFormat(undefined, { month: "long", year: "numeric" }).format(cal.anchor)}</span>
        <IconButton icon="arrow" title={t("calendar.next")} onClick={() => cal.jump(monthStart(cal.anchor, 1))} />
      </div>
      <div className="kw-cal-mini-grid">
        {Array.from({ length: 7 }, (_, i) => (
          <span key={`h${i}`} className="kw-cal-muted">
            {dateFormat(undefined, { weekday: "short" })
              .format(new Date(2023, 0, 1 + ((cal.weekStart + i) % 7)))
              .slice(0, 2)}
          </span>
        ))}
        {days.map((d) => {
          const items = byDay.get(d);
          const c = countsOf(items);
          const shade = miniShade(items?.length ?? 0, largest);
          const inWeek = week !== null && d >= week && d < addDays(week, 7);
          return (
            <button
              key={d}
              type="button"
              title={t("calendar.summary", { received: c.received, sent: c.sent })}
              className={`kw-cal-mini-day${d === today ? " kw-cal-today" : ""}${cal.openDay === d ? " kw-cal-ring" : ""}${inWeek ? " kw-cal-inweek" : ""}`}
              style={{
                opacity: new Date(d).getMonth() === month ? 1 : 0.55,
                background: shade === null ? undefined : `color-mix(in srgb, var(--c-accent) ${shade}%, transparent)`,
              }}
              onClick={() => {
                cal.jump(d);
                cal.openDayPanel(d);
              }}
            >
              {new Date(d).getDate()}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export function CalendarRail({ accounts, now = Date.now }: { accounts: readonly AccountView[]; now?: () => number }) {
  const cal = useCalendar();
  const queryClient = useQueryClient();
  const accountId = useAppStore((s) => s.accountId);
  const setAccount = useAppStore((s) => s.setAccount);
  const { index, folders } = useCalendarItems();
  const last = useRef(accountId);
  useEffect(() => {
    if (last.current !== accountId) {
      last.current = accountId;
      useCalendar.getState().setOlder("idle");
    }
  }, [accountId]);
  const { start, end } = period(cal.anchor, cal.view, cal.weekStart);
  const fig = periodFigures(index, start, end, now());
  const largest = Math.max(0, ...fig.days.map((d) => d.received + d.sent));
  const fetch = async () => {
    if (cal.older === "busy" || cal.older === "done") return;
    cal.setOlder("busy");
    cal.setOlder(
      await fetchOlder(accountId, folders, () => queryClient.invalidateQueries({ queryKey: ["list", "calendar"] })),
    );
  };
  return (
    <div className="kw-cal-rail">
      <MiniMonth byDay={index.byDay} now={now()} />
      <section aria-label={t("calendar.data")}>
        <h4>{t("calendar.data")}</h4>
        <Figure label={t("calendar.data.received")} value={fig.received} />
        <Figure label={t("calendar.data.sent")} value={fig.sent} />
        <Figure label={t("calendar.data.unread")} value={fig.unread} />
        <div className="kw-cal-bars" style={{ height: 46 }}>
          {fig.days.map((d) => {
            const r = barHeight(d.received, largest);
            const s = barHeight(d.sent, largest);
            return (
              <button
                key={d.day}
                type="button"
                className={`kw-cal-bar${cal.openDay === d.day ? " kw-active" : ""}`}
                aria-label={dateFormat(undefined, { month: "short", day: "numeric" }).format(d.day)}
                onClick={() => cal.openDayPanel(d.day)}
              >
                {r + s === 0 ? (
                  <span style={{ height: 2, background: "var(--c-border)" }} />
                ) : (
                  <>
                    <span style={{ height: s, background: "var(--c-success)" }} />
                    <span style={{ height: r, background: "var(--c-accent)" }} />
                  </>
                )}
              </button>
            );
          })}
        </div>
        <Figure
          label={t("calendar.data.busiest")}
          value={
            fig.busiest
              ? `${dateFormat(undefined, { month: "short", day: "numeric" }).format(fig.busiest.day)} · ${fig.busiest.total}`
              : t("calendar.data.none")
          }
        />
        <Figure label={t("calendar.data.average")} value={fig.perDay} />
      </section>
      <section>
        <h4>{t("calendar.filters")}</h4>
        <label className="kw-cal-check">
          <input
            type="checkbox"
            checked={cal.showReceived}
            onChange={(e) => cal.setPrefs({ showReceived: e.target.checked })}
          />
          <span className="kw-cal-swatch" style={{ background: "var(--c-accent)" }} /> {t("calendar.received")}
        </label>
        <label className="kw-cal-check">
          <input
            type="checkbox"
            checked={cal.showSent}
            onChange={(e) => cal.setPrefs({ showSent: e.target.checked })}
          />
          <span className="kw-cal-swatch" style={{ background: "var(--c-success)" }} /> {t("calendar.sent")}
        </label>
        <div className="kw-cal-label">{t("calendar.receivedIn")}</div>
        {RECEIVED_FOLDERS.map((f) => (
          <label key={f} className="kw-cal-check">
            <input
              type="checkbox"
              disabled={!cal.showReceived}
              checked={cal.folders.includes(f)}
              onChange={(e) =>
                cal.setPrefs({
                  folders: RECEIVED_FOLDERS.filter((x) => (x === f ? e.target.checked : cal.folders.includes(x))),
                })
              }
            />
            {t(`folder.${f}` as CalendarTextKey)}
          </label>
        ))}
        <label className="kw-cal-label">
          {t("calendar.only")}
          <select
            className="kw-input"
            value={cal.only}
            onChange={(e) => cal.setPrefs({ only: e.target.value as Only })}
          >
            {(Object.keys(ONLY_LABEL) as Only[]).map((o) => (
              <option key={o} value={o}>
                {t(ONLY_LABEL[o])}
              </option>
            ))}
          </select>
        </label>
        <label className="kw-cal-label">
          {t("calendar.mailbox")}
          <AccountSelect
            accounts={accounts}
            value={accountId}
            withAll
            label={t("calendar.mailbox")}
            onChange={setAccount}
          />
        </label>
      </section>
      <section>
        <h4>Display</h4>
        <div role="radiogroup" className="kw-cal-switch" aria-label="Display">
          {(["month", "week"] as const).map((v) => (
            <button
              key={v}
              type="button"
              role="radio"
              aria-checked={cal.view === v}
              className={cal.view === v ? "kw-active" : undefined}
              onClick={() => cal.setPrefs({ view: v })}
            >
              {t(v === "month" ? "calendar.view.month" : "calendar.view.week")}
            </button>
          ))}
        </div>
        <label className="kw-cal-label">
          {t("calendar.weekStart")}
          <select
            className="kw-input"
            value={cal.weekStart}
            onChange={(e) => cal.setPrefs({ weekStart: e.target.value === "0" ? 0 : 1 })}
          >
            <option value="1">{t("calendar.weekStart.monday")}</option>
            <option value="0">{t("calendar.weekStart.sunday")}</option>
          </select>
        </label>
        <Switch
          label={t("calendar.showTimes")}
          checked={cal.showTimes}
          onChange={(showTimes) => cal.setPrefs({ showTimes })}
        />
        <Switch
          label={t("calendar.showWeekends")}
          checked={cal.showWeekends}
          onChange={(showWeekends) => cal.setPrefs({ showWeekends })}
        />
      </section>
      <section>
        <button
          type="button"
          className="kw-btn kw-btn-secondary kw-cal-older"
          disabled={cal.older === "busy" || cal.older === "done"}
          onClick={() => void fetch()}
        >
          {t(OLDER_LABEL[cal.older])}
        </button>
        <p className="kw-cal-muted kw-cal-note">{t("calendar.note")}</p>
      </section>
    </div>
  );
}
