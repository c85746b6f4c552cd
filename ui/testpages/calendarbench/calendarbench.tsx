// Timings of the calendar's month view in a real browser, for bench/ui_calendar_bench: five list
// answers of 5,000 rows each (what the engine sends for inbox, archive, spam, trash and sent) taken
// from their text to the painted month grid, and again after a messagesChanged brought the same
// answers back with one row changed; both against parsing the same answers (the baseline). Each
// timing includes the layout the browser does before it can paint.
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import "../../src/kit/theme.css";
import "../../src/kit/fonts.css";
import { buildItems, dayStart } from "../../src/calendar/days";
import { MonthGrid } from "../../src/calendar/CalendarTab";
import { useCalendar } from "../../src/calendar/store";
import type { MessageListPage, MessageSummary } from "../../src/engine/contract";
import { time } from "../benchTime";

const NOW = new Date(2026, 2, 18, 14, 30).getTime();
const HOUR = 3600000;
const FOLDERS = ["inbox", "archive", "spam", "trash", "sent"];
const PER_SOURCE = 5000;

function listed(folder: string, i: number): MessageSummary {
  return {
    id: `${folder}-${i}`,
    accountId: "acc-1",
    accountAddress: "demo@kestrelwing.test",
    folder,
    threadId: null,
    threadCount: 1,
    threadHasMe: false,
    from: `sender${i % 37}@example.test`,
    fromName: `Sender ${i % 37}`,
    to: "demo@kestrelwing.test",
    toName: folder === "sent" ? `Person ${i % 23}` : null,
    subject: `Subject line of message ${i}`,
    snippet: `The first words of message ${i}, as the list shows them under its subject line.`,
    label: null,
    labelColor: null,
    avatarColor: null,
    unread: i % 4 === 0,
    starred: i % 9 === 0,
    hasAttachments: i % 5 === 0,
    // Five thousand rows over about a year: a month holds some four hundred of each source.
    receivedAt: NOW - i * 1.75 * HOUR - FOLDERS.indexOf(folder) * 1000,
    status: null,
    outgoing: folder === "sent",
    authSummary: null,
    authFailChip: null,
    pending: false,
    source: "server",
    scheduledAt: null,
    scheduleError: null,
    snoozedUntil: null,
    resurfacedAt: null,
  };
}

const page = (rows: MessageSummary[]): MessageListPage => ({ rows, total: rows.length, unread: 0, hasMore: true, counts: [], labels: [] });
const ANSWERS = FOLDERS.map((f) => JSON.stringify(page(Array.from({ length: PER_SOURCE }, (_, i) => listed(f, i)))));
/** The answers of a messagesChanged: the same, with one row of the inbox changed. */
function changedAnswers(n: number): string[] {
  const inbox = JSON.parse(ANSWERS[0]) as MessageListPage;
  inbox.rows[20] = { ...inbox.rows[20], unread: n % 2 === 1, subject: `Changed ${n}` };
  return [JSON.stringify(inbox), ...ANSWERS.slice(1)];
}

const parse = (texts: string[]) => texts.map((t) => (JSON.parse(t) as MessageListPage).rows);
const items = (texts: string[]) => buildItems(parse(texts), { received: true, sent: true }).byDay;

function host(): HTMLElement {
  const el = document.createElement("div");
  el.style.cssText = "width: 1000px; height: 760px; display: flex; flex-direction: column;";
  document.getElementById("root")!.append(el);
  return el;
}

function measure() {
  const RUNS = 15;
  useCalendar.setState({ anchor: dayStart(NOW), view: "month", weekStart: 1, showWeekends: true, showTimes: false, openDay: null });
  const today = dayStart(NOW);

  const parseMs = time(RUNS, () => void parse(ANSWERS));

  let el: HTMLElement | null = null;
  let first: Root | null = null;
  const clear = () => {
    first?.unmount();
    el?.remove();
  };
  const firstMs = time(
    RUNS,
    () => {
      el = host();
      first = createRoot(el);
      flushSync(() => first!.render(<MonthGrid byDay={items(ANSWERS)} today={today} />));
      void el.offsetHeight;
    },
    clear,
  );
  clear();

  // One mounted grid; each run a messagesChanged brings the answers back with one row changed.
  const mounted = host();
  const root = createRoot(mounted);
  flushSync(() => root.render(<MonthGrid byDay={items(ANSWERS)} today={today} />));
  let n = 0;
  let texts: string[] = [];
  const changedMs = time(
    RUNS,
    () => {
      flushSync(() => root.render(<MonthGrid byDay={items(texts)} today={today} />));
      void mounted.offsetHeight;
    },
    () => (texts = changedAnswers(++n)),
  );
  root.unmount();
  mounted.remove();
  return [
    { name: "month_5x5000_first_paint", ms: firstMs, baselineMs: parseMs, target: 2 },
    { name: "month_after_messages_changed", ms: changedMs, baselineMs: parseMs, target: 2 },
  ];
}

/** Starts the measuring (the program calls it once the page has loaded). */
(window as unknown as { kwBench: () => Promise<unknown> }).kwBench = async () => {
  await document.fonts.ready;
  measure(); // warm-up: the figures are of the code as it runs once the page is going
  return measure();
};
