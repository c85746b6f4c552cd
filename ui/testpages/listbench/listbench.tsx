// Timings of the mail list in a real browser, for bench/ui_list_bench: the page measures and puts
// its figures on window.__kwBench; the program reads and prints them.
//
// - first render: grouping 500 listed messages and rendering their rows with React, against
//   putting the same rows' finished markup into the page (the baseline);
// - one row changed: the mounted list rendered again after an invalidation that changed one row,
//   against the same baseline.
// - dark adapting: kwDarkAdapt over a 5,000-element newsletter in a frame of the page, against a
//   bare walk over the same elements reading the same computed styles.
// Each timing includes the layout the browser does before it can paint.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import "../../src/kit/theme.css";
import "../../src/kit/fonts.css";
import "../../src/mail/list/list.css";
import type { MessageSummary } from "../../src/engine/contract";
import { kwDarkAdapt } from "../../src/mail/frame/darkAdapt";
import { groupRows } from "../../src/mail/list/grouping";
import { RowList } from "../../src/mail/list/ListPane";
import { median, time } from "../benchTime";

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
  return (
    <RowList
      rows={groupRows(rows)}
      folder="inbox"
      compact={false}
      selectedId="m3"
      checked={[]}
      now={NOW}
      onPress={noop}
      onCheck={noop}
    />
  );
}

function host(): HTMLElement {
  const el = document.createElement("div");
  el.className = "kw-list-rows";
  el.style.cssText = "width: 372px; height: 800px; overflow-y: auto;";
  document.getElementById("root")!.append(el);
  return el;
}

/** A newsletter of 5,000 elements: light panels, coloured headings, grey and dark text, links. */
function newsletterHtml(): string {
  const block = (i: number) =>
    `<table width="600" style="background:${i % 3 ? "#ffffff" : "#f6efe4"}"><tr>` +
    `<td style="padding:12px;background:#fdfaf5"><h2 style="color:#b0703c">Heading ${i}</h2>` +
    `<p style="color:#333">Text of block ${i} with <span style="color:#777">a grey aside</span> and <a href="#" style="color:#1a5fb4">a link</a>.</p></td>` +
    `<td style="color:#222"><div style="background:#eeeeee"><span>${i}</span><b>bold</b><i>it</i></div></td></tr></table>`;
  // Each block is 14 elements.
  return Array.from({ length: Math.ceil(5000 / 14) }, (_, i) => block(i)).join("");
}

function newsletterDoc(html: string): { doc: Document; done: () => void } {
  const frame = document.createElement("iframe");
  frame.style.cssText = "width: 640px; height: 800px; border: 0;";
  document.body.append(frame);
  const doc = frame.contentDocument!;
  doc.open();
  doc.write(`<!doctype html><html><body>${html}</body></html>`);
  doc.close();
  return { doc, done: () => frame.remove() };
}

function timeInFrame(runs: number, html: string, work: (doc: Document) => void): number {
  const took: number[] = [];
  for (let i = 0; i < runs; i++) {
    const { doc, done } = newsletterDoc(html);
    const t0 = performance.now();
    work(doc);
    void doc.body.offsetHeight;
    took.push(performance.now() - t0);
    done();
  }
  return median(took);
}

function measureDark() {
  const html = newsletterHtml();
  const RUNS = 9;
  const walkMs = timeInFrame(RUNS, html, (doc) => {
    const view = doc.defaultView!;
    const all = doc.getElementsByTagName("*");
    let n = 0;
    for (let i = 0; i < all.length; i++) {
      const style = view.getComputedStyle(all[i]);
      n += style.backgroundColor.length + style.color.length;
    }
    if (n < 0) throw new Error("unreachable");
  });
  const adaptMs = timeInFrame(RUNS, html, (doc) => kwDarkAdapt(doc, "#15171b"));
  return { name: "dark_adapt_5000_elements", ms: adaptMs, baselineMs: walkMs, target: 3 };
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
  measureDark();
  return [...measure(), measureDark()];
};
