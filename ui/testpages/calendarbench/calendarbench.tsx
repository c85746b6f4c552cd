// Timings of the calendar's month view in a real browser, for bench/ui_calendar_bench: five list
// answers of 5,000 rows each (what the engine sends for inbox, archive, spam, trash and sent) taken
// from their text to the painted month view, and again after a messagesChanged brought the same
// answers back with one row changed; both against parsing the same answers (the baseline).
//
// The month view runs as in the app: the calendar pane over the page's own query client, its list
// reads going through the shell bridge, which here holds each call until the bench hands it its
// answer. A timing starts when the answers are handed over as text (parsed where the shell would
// parse them) and takes in the query cache, the items, every render React does as the answers come
// in, the layout and the frame that paints the result; the wait for that frame to begin is left out.
// The baseline is timed in turns with each case, one parse of the answers before each run.
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { t as calendarT } from "../../src/calendar/texts";
import "../../src/kit/theme.css";
import "../../src/kit/fonts.css";
import { CalendarPane } from "../../src/calendar/CalendarTab";
import { dayStart, RECEIVED_FOLDERS } from "../../src/calendar/days";
import { useCalendar } from "../../src/calendar/store";
import type { MessageListPage, MessageSummary } from "../../src/engine/contract";
import { handleCoreEvent } from "../../src/engine/events";
import { createQueryClient } from "../../src/engine/query";
import { median } from "../benchTime";

const NOW = new Date(2026, 2, 18, 14, 30).getTime();
const HOUR = 3600000;
const FOLDERS = [...RECEIVED_FOLDERS, "sent"];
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

const page = (rows: MessageSummary[]): MessageListPage => ({
  rows,
  total: rows.length,
  unread: 0,
  hasMore: true,
  counts: [],
  labels: [],
});
const ANSWERS = FOLDERS.map((f) => JSON.stringify(page(Array.from({ length: PER_SOURCE }, (_, i) => listed(f, i)))));
/**
 * The answers of a messagesChanged: the same, with one row changed, read or unread and with a new
 * subject. It is a received message whose chip the month shows (today's oldest but two), so the
 * change is drawn.
 */
const CHANGED_SOURCE = FOLDERS.indexOf("trash");
const CHANGED_ROW = 8;
const changedSubject = (n: number) => `Changed ${n}`;
function changedAnswers(n: number): string[] {
  const texts = [...ANSWERS];
  const changed = JSON.parse(texts[CHANGED_SOURCE]) as MessageListPage;
  changed.rows[CHANGED_ROW] = { ...changed.rows[CHANGED_ROW], unread: n % 2 === 1, subject: changedSubject(n) };
  texts[CHANGED_SOURCE] = JSON.stringify(changed);
  return texts;
}

// ---- the shell: list calls wait for the bench to answer them -----------------------------------

let waiting: { folder: string; answer: (page: unknown) => void }[] = [];
window.__KW__ = {
  platform: "linux",
  listen: () => () => {},
  invoke(cmd, args) {
    const call = args as { method?: string; args?: { query?: { folder?: string } } };
    if (cmd !== "mail" || call.method !== "list")
      return Promise.reject(new Error(`the bench answers only list, not ${cmd} ${call.method}`));
    return new Promise((answer) => waiting.push({ folder: String(call.args?.query?.folder), answer }));
  },
};

/** Hands each waiting list call its answer, parsed from the text as the shell does. */
function answer(texts: readonly string[]) {
  const calls = waiting;
  waiting = [];
  for (const c of calls) c.answer(JSON.parse(texts[FOLDERS.indexOf(c.folder)]));
}

// ---- the page ----------------------------------------------------------------------------------

// One React root for the whole page, as in the app, where the calendar is shown and left inside the
// one root. (A root made and dropped for each run leaves its detached tree for the garbage
// collector to find late, and the heap grows with every run, a cost the app never pays.)
const el = document.createElement("div");
el.style.cssText = "width: 1000px; height: 812px; display: flex; flex-direction: column;";
document.getElementById("root")!.append(el);
const root = createRoot(el);

/** The month view shown over a query client; it asks for its lists at once. */
function show(client: QueryClient) {
  flushSync(() =>
    root.render(
      <QueryClientProvider client={client}>
        <CalendarPane desk="linux" accounts={[]} now={() => NOW} />
      </QueryClientProvider>,
    ),
  );
}

/** The month view left, its query client emptied. */
function leave(client: QueryClient) {
  flushSync(() => root.render(null));
  client.clear();
}

// ---- waiting without timers (a chain of timers is slowed down by the browser) ---------------------

const channel = new MessageChannel();
const queued: (() => void)[] = [];
channel.port1.onmessage = () => queued.shift()?.();
const nextTask = () =>
  new Promise<void>((resolve) => {
    queued.push(resolve);
    channel.port2.postMessage(null);
  });

async function until(done: () => boolean) {
  for (let i = 0; !done(); i++) {
    if (i > 10000) throw new Error("the calendar never reached the awaited state");
    await nextTask();
  }
}

/** The calendar's list queries have all been asked for again, or have all been answered. */
const calendarQueries = (client: QueryClient) => client.getQueryCache().findAll({ queryKey: ["list", "calendar"] });
const allAsked = () => waiting.length === FOLDERS.length;
const allAnswered = (client: QueryClient) => () => {
  const qs = calendarQueries(client);
  return (
    qs.length === FOLDERS.length && qs.every((q) => q.state.status === "success" && q.state.fetchStatus === "idle")
  );
};

/** Resolves once React has drawn what the query cache told it: its notices go out on a timer. */
const noticesDrawn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The frame that paints the page as it is: from its start to the task after it (its own work only). */
async function paintFrame(): Promise<number> {
  const start = await new Promise<number>((resolve) => requestAnimationFrame(() => resolve(performance.now())));
  await nextTask();
  return performance.now() - start;
}

/**
 * The answers handed over, drawn and painted: the time of the work, without waiting for the frame.
 * `shows` checks afterwards that the view drawn is the one the answers make.
 */
async function answeredAndPainted(
  client: QueryClient,
  texts: readonly string[],
  shows: (text: string) => boolean,
): Promise<number> {
  const t0 = performance.now();
  answer(texts);
  await until(allAnswered(client));
  await noticesDrawn();
  void el.offsetHeight;
  const drawn = performance.now() - t0;
  const ms = drawn + (await paintFrame());
  if (!shows(el.textContent ?? "")) throw new Error("the month view does not show the answers it was given");
  return ms;
}

/** The whole month drawn from the answers: its figures in the header. */
const MONTH = { start: new Date(2026, 2, 1).getTime(), end: new Date(2026, 3, 1).getTime() };
const inMonth = (folder: string) =>
  Array.from({ length: PER_SOURCE }, (_, i) => listed(folder, i)).filter(
    (r) => r.receivedAt >= MONTH.start && r.receivedAt < MONTH.end,
  ).length;
const MONTH_FIGURES = calendarT("calendar.summary", {
  received: RECEIVED_FOLDERS.reduce((n, f) => n + inMonth(f), 0),
  sent: inMonth("sent"),
});
const monthShown = (text: string) => text.includes(MONTH_FIGURES);

/** A young-generation collection where the browser offers one (the bench program starts it so), else nothing. */
const gc = (window as unknown as { gc?: (options: { type: "minor" }) => void }).gc;
const collect = () => gc?.({ type: "minor" });

/**
 * The median of `runs` timed runs of `once`, each following a timed run of the baseline: measured
 * in turns, and each part starting after a full collection, so both meet the garbage collector in
 * the same state. (Parsing measured in one stretch before the cases met it either with or without
 * collections, which swung the ratios by half; in turns alone, the one young-generation
 * collection each turn's twenty megabytes bring landed at the end of either part, and moved the
 * first paint's ratio between 1.6 and 2.9.)
 */
async function inTurns(runs: number, once: () => Promise<number>): Promise<{ ms: number; baselineMs: number }> {
  const took: number[] = [];
  const parsed: number[] = [];
  for (let i = 0; i < runs; i++) {
    collect();
    await paintFrame();
    const t0 = performance.now();
    void ANSWERS.map((t) => (JSON.parse(t) as MessageListPage).rows);
    parsed.push(performance.now() - t0);
    collect();
    took.push(await once());
  }
  return { ms: median(took), baselineMs: median(parsed) };
}

async function measure() {
  const RUNS = 15;
  useCalendar.setState({
    anchor: dayStart(NOW),
    view: "month",
    showReceived: true,
    showSent: true,
    folders: [...RECEIVED_FOLDERS],
    only: "all",
    weekStart: 1,
    showWeekends: true,
    showTimes: false,
    openDay: null,
    focusId: null,
    readId: null,
  });

  // Each run the month view shown again over an empty cache, loading, and its list calls answered.
  const first = await inTurns(RUNS, async () => {
    const client = createQueryClient();
    show(client);
    await until(allAsked);
    await paintFrame(); // the "Loading mail…" view is on screen
    const ms = await answeredAndPainted(client, ANSWERS, monthShown);
    leave(client);
    return ms;
  });

  // The month view shown once; each run a messagesChanged, whose list calls are answered with one row changed.
  const client = createQueryClient();
  show(client);
  await until(allAsked);
  await answeredAndPainted(client, ANSWERS, monthShown);
  let n = 0;
  const changed = await inTurns(RUNS, async () => {
    const texts = changedAnswers(++n);
    handleCoreEvent(client, { type: "messagesChanged", accountId: null });
    await until(allAsked);
    await paintFrame();
    return answeredAndPainted(client, texts, (text) => text.includes(changedSubject(n)));
  });
  leave(client);
  return [
    { name: "month_5x5000_first_paint", ...first, target: 2 },
    { name: "month_after_messages_changed", ...changed, target: 2 },
  ];
}

/** Starts the measuring (the program calls it once the page has loaded). */
(window as unknown as { kwBench: () => Promise<unknown> }).kwBench = async () => {
  await document.fonts.ready;
  await measure(); // warm-up: the figures are of the code as it runs once the page is going
  return measure();
};
