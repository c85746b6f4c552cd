// The calendar tab's main pane: the header, the month or week grid, the day panel and the reader.
import { useQuery } from "@tanstack/react-query";
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { takesText } from "../app/keys";
import { appStore, FOLDERS } from "../app/store";
import { startReply } from "../compose/entry";
import type { AccountView } from "../engine/contract";
import type { Desk } from "../engine/desk";
import { errorText } from "../engine/errors";
import { engineQueries } from "../engine/queries";
import { Avatar, Button, Dialog, Icon, IconButton } from "../kit";
import { ThreadItem } from "../mail/reader/ThreadView";
import { dateFormat } from "../texts/intl";
import {
  cellChips,
  counterpart,
  countsOf,
  dayStart,
  gridDays,
  headerWeekdays,
  isWeekend,
  openInMailFields,
  period,
  periodFigures,
  shownDays,
  type CalendarItem,
  type DayLists,
} from "./days";
import { useCalendarItems } from "./sources";
import { useCalendar } from "./store";
import "./calendar.css";
import { t } from "./texts";

export type CalendarKey = "prev" | "next" | "today" | "month" | "week" | "closeDay" | null;

const KEYS: Record<string, CalendarKey> = {
  ArrowLeft: "prev",
  ArrowRight: "next",
  t: "today",
  m: "month",
  w: "week",
  Escape: "closeDay",
};

/** What a key does in the calendar: nothing in text fields, selects, editable content or with Cmd, Ctrl or Alt. */
export function calendarKey(
  e: { key: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean },
  target: Element | null,
): CalendarKey {
  if (e.metaKey || e.ctrlKey || e.altKey) return null;
  if (takesText(target) || target instanceof HTMLSelectElement) return null;
  return KEYS[e.key] ?? null;
}

const colour = (item: CalendarItem) => (item.kind === "sent" ? "var(--c-success)" : "var(--c-accent)");
const timeOf = (t: number) => dateFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(t);
const subjectOf = (item: CalendarItem) => item.row.subject || t("calendar.noSubject");
const nameOf = (item: CalendarItem) =>
  item.kind === "sent" ? t("calendar.to", { name: counterpart(item) }) : counterpart(item);

function useKeys() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = useCalendar.getState();
      if (s.readId !== null || appStore.get().tab !== "calendar") return;
      const action = calendarKey(e, document.activeElement);
      if (action === null) return;
      if (action === "prev") s.go(-1);
      else if (action === "next") s.go(1);
      else if (action === "today") s.today();
      else if (action === "month" || action === "week") s.setPrefs({ view: action });
      else s.openDayPanel(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

function openItem(item: CalendarItem) {
  const s = useCalendar.getState();
  s.openDayPanel(item.day, item.row.id);
  s.read(item.row.id);
}

function Header({ received, sent, loading }: { received: number; sent: number; loading: boolean }) {
  const cal = useCalendar();
  const { start, end } = period(cal.anchor, cal.view, cal.weekStart);
  const title =
    cal.view === "month"
      ? dateFormat(undefined, { month: "long", year: "numeric" }).format(start)
      : dateFormat(undefined, { month: "short", day: "numeric", year: "numeric" }).formatRange(start, end - 1);
  return (
    <header className="kw-cal-head">
      <h2>{title}</h2>
      <span className="kw-cal-muted">
        {loading ? t("calendar.loading") : t("calendar.summary", { received, sent })}
      </span>
      <span className="kw-cal-legend">
        <span className="kw-cal-swatch" style={{ background: "var(--c-accent)" }} /> {t("calendar.received")}
        <span className="kw-cal-swatch" style={{ background: "var(--c-success)" }} /> {t("calendar.sent")}
      </span>
      <span className="kw-cal-spacer" />
      <IconButton icon="arrow" className="kw-cal-prev" title={t("calendar.prev")} onClick={() => cal.go(-1)} />
      <Button onClick={() => cal.today()}>{t("calendar.today")}</Button>
      <IconButton icon="arrow" title={t("calendar.next")} onClick={() => cal.go(1)} />
      <div role="radiogroup" className="kw-cal-switch" aria-label={t("calendar.settings")}>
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
    </header>
  );
}

// Colours from the stylesheet; a day without mail has no counts at all. The parts of a cell are
// plain functions, not components of their own: a month draws some two hundred of them at once.
function counts(items: CalendarItem[] | undefined) {
  const c = countsOf(items);
  if (c.received === 0 && c.sent === 0) return null;
  return (
    <span className="kw-cal-counts">
      {c.received > 0 && <span className="kw-cal-count-received">↓{c.received}</span>}
      {c.sent > 0 && <span className="kw-cal-count-sent">↑{c.sent}</span>}
    </span>
  );
}

// Its colours come from the stylesheet (received or sent), not from a style of its own.
function monthChip(item: CalendarItem, showTimes: boolean) {
  const time = timeOf(item.at);
  const name = nameOf(item);
  const subject = subjectOf(item);
  return (
    <button
      key={item.row.id}
      type="button"
      className={item.kind === "sent" ? "kw-cal-chip kw-cal-chip-sent" : "kw-cal-chip"}
      title={`${time} · ${name} — ${subject}`}
      onClick={(e) => {
        e.stopPropagation();
        openItem(item);
      }}
    >
      {showTimes && <span className="kw-cal-time">{time}</span>}
      <span className={item.kind === "received" && item.row.unread ? "kw-cal-name kw-bold" : "kw-cal-name"}>
        {name}
      </span>
      <span className="kw-cal-subject">{subject}</span>
    </button>
  );
}

function dayNumber(day: number, today: boolean) {
  const date = new Date(day).getDate();
  const text = date === 1 ? dateFormat(undefined, { month: "short", day: "numeric" }).format(day) : String(date);
  return <span className={`kw-cal-daynum${today ? " kw-cal-today" : ""}`}>{text}</span>;
}

/** Two lists of a day show the same when they hold the same rows (a refetch keeps unchanged rows as they were). */
const sameItems = (a: readonly CalendarItem[] | undefined, b: readonly CalendarItem[] | undefined) =>
  a === b ||
  (a !== undefined &&
    b !== undefined &&
    a.length === b.length &&
    a.every((x, i) => x.row === b[i].row && x.kind === b[i].kind));

interface CellProps {
  day: number;
  items: CalendarItem[] | undefined;
  cellHeight: number | null;
  outside: boolean;
  open: boolean;
  today: boolean;
  showTimes: boolean;
}

function toggleDay(day: number) {
  const cal = useCalendar.getState();
  cal.openDayPanel(cal.openDay === day ? null : day);
}

/** One day of the month grid; drawn again only when what it shows changed. */
const MonthCell = memo(
  function MonthCell({ day, items = [], cellHeight, outside, open, today, showTimes }: CellProps) {
    const { chips, more } = cellChips(cellHeight, items.length);
    return (
      <div
        role="gridcell"
        data-day={new Date(day).getDate()}
        className={`kw-cal-cell${isWeekend(day) ? " kw-cal-weekend" : ""}${outside ? " kw-cal-outside" : ""}${open ? " kw-cal-open" : ""}`}
        onClick={() => toggleDay(day)}
      >
        <div className="kw-cal-cell-head">
          {dayNumber(day, today)}
          {counts(items)}
        </div>
        <div>
          {items.slice(0, chips).map((i) => monthChip(i, showTimes))}
          {more > 0 && (
            <button
              type="button"
              className="kw-cal-more"
              onClick={(e) => {
                e.stopPropagation();
                useCalendar.getState().openDayPanel(day);
              }}
            >
              {t("calendar.more", { count: more })}
            </button>
          )}
        </div>
      </div>
    );
  },
  (a, b) =>
    a.day === b.day &&
    a.cellHeight === b.cellHeight &&
    a.outside === b.outside &&
    a.open === b.open &&
    a.today === b.today &&
    a.showTimes === b.showTimes &&
    sameItems(a.items, b.items),
);

// The cells' height as last measured: a grid drawn again (another month, the tab shown again)
// starts with the chips that fit instead of drawing a first guess and then the measured count.
let lastCellHeight: number | null = null;

export function MonthGrid({ byDay, today }: { byDay: DayLists; today: number }) {
  const anchor = useCalendar((s) => s.anchor);
  const weekStart = useCalendar((s) => s.weekStart);
  const showWeekends = useCalendar((s) => s.showWeekends);
  const showTimes = useCalendar((s) => s.showTimes);
  const openDay = useCalendar((s) => s.openDay);
  const days = shownDays(gridDays(anchor, "month", weekStart), showWeekends);
  const columns = showWeekends ? 7 : 5;
  const month = new Date(anchor).getMonth();
  const body = useRef<HTMLDivElement>(null);
  const [cellHeight, setCellHeight] = useState<number | null>(lastCellHeight);
  useLayoutEffect(() => {
    const el = body.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      lastCellHeight = el.clientHeight / Math.max(1, Math.ceil(days.length / columns));
      setCellHeight(lastCellHeight);
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    measure();
    return () => observer.disconnect();
  }, [days.length, columns]);
  return (
    <div className="kw-cal-month">
      <div className="kw-cal-weekdays" style={{ gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
        {headerWeekdays(weekStart, showWeekends).map((w) => (
          <span key={w}>{dateFormat(undefined, { weekday: "short" }).format(new Date(2023, 0, 1 + w))}</span>
        ))}
      </div>
      <div
        ref={body}
        className={showTimes ? "kw-cal-cells kw-cal-times" : "kw-cal-cells"}
        style={{ gridTemplateColumns: `repeat(${columns}, 1fr)` }}
        role="grid"
      >
        {days.map((d) => (
          <MonthCell
            key={d}
            day={d}
            items={byDay.get(d)}
            cellHeight={cellHeight}
            outside={new Date(d).getMonth() !== month}
            open={openDay === d}
            today={d === today}
            showTimes={showTimes}
          />
        ))}
      </div>
    </div>
  );
}

function WeekGrid({ byDay, today }: { byDay: DayLists; today: number }) {
  const cal = useCalendar();
  const days = shownDays(gridDays(cal.anchor, "week", cal.weekStart), cal.showWeekends);
  return (
    <div className="kw-cal-week" style={{ gridTemplateColumns: `repeat(${days.length}, 1fr)` }}>
      {days.map((d) => {
        const items = byDay.get(d) ?? [];
        return (
          <div key={d} className={`kw-cal-column${isWeekend(d) ? " kw-cal-weekend" : ""}`}>
            <button
              type="button"
              className="kw-cal-column-head"
              onClick={() => cal.openDayPanel(cal.openDay === d ? null : d)}
            >
              <span>{dateFormat(undefined, { weekday: "short" }).format(d)}</span>
              <span className={d === today ? "kw-cal-today" : undefined}>{new Date(d).getDate()}</span>
              {counts(items)}
            </button>
            {items.map((i) => {
              const c = colour(i);
              return (
                <button
                  key={i.row.id}
                  type="button"
                  className="kw-cal-wchip"
                  style={{ background: `color-mix(in srgb, ${c} 10%, transparent)`, borderLeft: `3px solid ${c}` }}
                  onClick={() => openItem(i)}
                >
                  <span className="kw-cal-time">
                    {timeOf(i.at)} {i.row.hasAttachments && <Icon name="paperclip" size={11} />}
                  </span>
                  <span className="kw-cal-name">{nameOf(i)}</span>
                  <span className="kw-cal-subject2">{subjectOf(i)}</span>
                </button>
              );
            })}
          </div>
        );
      })}
    </div>
  );
}

function DayPanel({ day, items }: { day: number; items: CalendarItem[] }) {
  const cal = useCalendar();
  const c = countsOf(items);
  const focused = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    focused.current?.scrollIntoView?.({ block: "nearest" });
  }, [cal.focusId]);
  const section = (kind: "received" | "sent") => {
    const list = items.filter((i) => i.kind === kind).reverse();
    if (list.length === 0) return null;
    return (
      <section>
        <h4 style={{ color: kind === "sent" ? "var(--c-success)" : "var(--c-accent)" }}>
          {t(kind === "sent" ? "calendar.sent" : "calendar.received")} · {list.length}
        </h4>
        {list.map((i) => (
          <button
            key={i.row.id}
            ref={cal.focusId === i.row.id ? focused : undefined}
            type="button"
            className={`kw-cal-dayrow${cal.focusId === i.row.id ? " kw-active" : ""}`}
            onClick={() => cal.read(i.row.id)}
          >
            <Avatar name={counterpart(i)} color={i.row.avatarColor} size={30} />
            <span className="kw-cal-dayrow-text">
              <span className="kw-cal-dayrow-top">
                {i.kind === "received" && i.row.unread && <span className="kw-cal-unread" aria-hidden="true" />}
                <strong>{nameOf(i)}</strong>
                {i.row.hasAttachments && <Icon name="paperclip" size={12} />}
                {i.row.starred && <Icon name="star" size={12} />}
                <span className="kw-cal-spacer" />
                <span className="kw-cal-muted">{timeOf(i.at)}</span>
              </span>
              <span>{subjectOf(i)}</span>
              <span className="kw-cal-snippet kw-cal-muted">{i.row.snippet}</span>
              <span className="kw-cal-muted">
                {t(`folder.${i.row.folder}` as never)} · {i.row.accountAddress}
              </span>
            </span>
          </button>
        ))}
      </section>
    );
  };
  return (
    <aside className="kw-cal-day" aria-label={dateFormat(undefined, { dateStyle: "full" }).format(day)}>
      <header className="kw-cal-day-head">
        <div>
          <h3>
            {dateFormat(undefined, { weekday: "long", month: "long", day: "numeric", year: "numeric" }).format(day)}
          </h3>
          <span className="kw-cal-muted">{t("calendar.summary", { received: c.received, sent: c.sent })}</span>
        </div>
        <IconButton icon="close" title={t("calendar.day.close")} onClick={() => cal.openDayPanel(null)} />
      </header>
      {items.length === 0 ? (
        <p className="kw-cal-muted">{t("calendar.day.empty")}</p>
      ) : (
        <>
          {section("received")}
          {section("sent")}
        </>
      )}
    </aside>
  );
}

const KNOWN_FOLDERS = FOLDERS.map((f) => f.id as string);

function Reader({ id, desk, item }: { id: string; desk: Desk; item: CalendarItem | undefined }) {
  const cal = useCalendar();
  const message = useQuery(engineQueries.message(id));
  const row = message.data?.row ?? item?.row;
  const title = message.isPending
    ? t("calendar.mail.opening")
    : message.data?.subject || item?.row.subject || t("calendar.noSubject");
  const showInMail = () => {
    if (!row) return null;
    cal.read(null);
    appStore.get().set(openInMailFields(row, KNOWN_FOLDERS));
    return row;
  };
  const folder = row?.folder ?? "";
  return (
    <Dialog open title={title} width={720} onClose={() => cal.read(null)}>
      <div className="kw-cal-reader">
        {message.isError ? (
          <p role="alert">{errorText(message.error)}</p>
        ) : (
          message.data?.items.map((i) => <ThreadItem key={i.id} item={i} desk={desk} now={Date.now} messageId={id} />)
        )}
        <div className="kw-cal-reader-actions">
          {row && !row.outgoing && !["spam", "trash", "drafts"].includes(folder) && (
            <Button icon="reply" onClick={() => void (showInMail() && startReply(row, "reply"))}>
              {t("action.reply")}
            </Button>
          )}
          {row && folder !== "drafts" && (
            <Button onClick={() => void (showInMail() && startReply(row, "forward"))}>{t("action.forward")}</Button>
          )}
          <Button variant="primary" onClick={() => void showInMail()}>
            {t("calendar.openInMail")}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

export function CalendarPane({
  desk,
  now = Date.now,
}: {
  desk: Desk;
  accounts: readonly AccountView[];
  now?: () => number;
}) {
  const cal = useCalendar();
  const { index, loading } = useCalendarItems();
  useKeys();
  const today = dayStart(now());
  const { start, end } = period(cal.anchor, cal.view, cal.weekStart);
  const { received, sent } = periodFigures(index, start, end, now());
  const readItem = cal.readId ? index.find(cal.readId) : undefined;
  return (
    <div className="kw-cal">
      <div className="kw-cal-main">
        <Header received={received} sent={sent} loading={loading} />
        {cal.view === "month" ? (
          <MonthGrid byDay={index.byDay} today={today} />
        ) : (
          <WeekGrid byDay={index.byDay} today={today} />
        )}
      </div>
      {cal.openDay !== null && <DayPanel day={cal.openDay} items={index.byDay.get(cal.openDay) ?? []} />}
      {cal.readId !== null && <Reader id={cal.readId} desk={desk} item={readItem} />}
    </div>
  );
}
