// Timings of the mail list in a real browser, for bench/ui_list_bench: the page measures and puts
// its figures on window.__kwBench; the program reads and prints them.
//
// - first render: grouping 500 listed messages and rendering their rows with React, against
//   putting the same rows' finished markup into the page (the baseline);
// - one row changed: the mounted list rendered again after an invalidation that changed one row,
//   against the same baseline.
// Each timing includes the layout the browser does before it can paint.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import "../../src/kit/theme.css";
import "../../src/kit/fonts.css";
import "../../src/mail/list/list.css";
import type { MessageSummary } from "../../src/engine/contract";
import { groupRows } from "../../src/mail/list/grouping";
import { RowList } from "../../src/mail/list/ListPane";

const NOW = Date.UTC(2026, 2, 18, 14, 30);
const HOUR = 3600000;

function listed(i: number): MessageSummary {
  const thread = i % 3 === 0 ? `t${Math.floor(i / 6)}` : null;
  return {
    id: `m${i}`,
    accountId: "acc-1",
    accountAddress: "demo@kestrelwing.test",
    folder: "inbox",
    threadId: thread,
    threadCount: thread ? 2 : 1,
    threadHasMe: i % 12 === 0,
    from: `sender${i % 37}@example.test`,
    fromName: `Sender ${i % 37}`,
    to: "demo@kestrelwing.test",
    toName: null,
    subject: `Subject line of message ${i}`,
    snippet: `The first words of message ${i}, as the list shows them under its subject line.`,
    label: i % 7 === 0 ? "Work" : null,
    labelColor: i % 7 === 0 ? "#2f7d5b" : null,
    avatarColor: null,
    unread: i % 4 === 0,
    starred: i % 9 === 0,
    hasAttachments: i % 5 === 0,
    receivedAt: NOW - i * 5 * HOUR,
    status: null,
    outgoing: false,
    authSummary: null,
    authFailChip: i % 50 === 0 ? "Sender not verified" : null,
    pending: false,
    source: "server",
    scheduledAt: null,
    scheduleError: null,
    snoozedUntil: null,
    resurfacedAt: null,
  };
}

const ROWS = Array.from({ length: 500 }, (_, i) => listed(i));
const noop = () => {};

function List({ rows }: { rows: MessageSummary[] }) {
  return <RowList rows={groupRows(rows)} folder="inbox" compact={false} selectedId="m3" checked={[]} now={NOW} onPress={noop} onCheck={noop} />;
}

function host(): HTMLElement {
  const el = document.createElement("div");
  el.className = "kw-list-rows";
  el.style.cssText = "width: 372px; height: 800px; overflow-y: auto;";
  document.getElementById("root")!.append(el);
  return el;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function time(runs: number, once: () => void): number {
  const took: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    once();
    took.push(performance.now() - t0);
  }
  return median(took);
}

function measure() {
  const markup = renderToStaticMarkup(<List rows={ROWS} />);
  const RUNS = 25;

  const staticMs = time(RUNS, () => {
    const el = host();
    el.innerHTML = markup;
    void el.offsetHeight;
    el.remove();
  });

  const firstMs = time(RUNS, () => {
    const el = host();
    const root = createRoot(el);
    flushSync(() => root.render(<List rows={ROWS} />));
    void el.offsetHeight;
    root.unmount();
    el.remove();
  });

  // One mounted list; each run an invalidation brings back the same rows with one changed.
  const el = host();
  const root = createRoot(el);
  flushSync(() => root.render(<List rows={ROWS} />));
  let n = 0;
  const changeMs = time(RUNS * 2, () => {
    n++;
    const next = ROWS.map((r) => ({ ...r }));
    next[100] = { ...next[100], unread: n % 2 === 1, subject: `Changed ${n}` };
    flushSync(() => root.render(<List rows={next} />));
    void el.offsetHeight;
  });
  root.unmount();
  el.remove();

  return [
    { name: "first_render_500_rows", ms: firstMs, baselineMs: staticMs, target: 4 },
    { name: "rerender_one_row_changed", ms: changeMs, baselineMs: staticMs, target: 1 },
  ];
}

/** Starts the measuring (the program calls it once the page has loaded). */
(window as unknown as { kwBench: () => Promise<unknown> }).kwBench = async () => {
  await document.fonts.ready;
  // A warm-up pass first, so the figures are of the code as it runs once the page is going.
  measure();
  return measure();
};
