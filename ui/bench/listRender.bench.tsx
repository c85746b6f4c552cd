// @vitest-environment node
// The 500-row mail list: rendering its rows with their dates, with the date formatters cached
// (as the page does) against the same render building a formatter for every date (as the page
// did; the baseline, measured in the same run). Run: npm run bench. Read the "faster than" line.
import { renderToStaticMarkup } from "react-dom/server";
import { bench, describe } from "vitest";
import { DataTable } from "../src/kit/components";
import { formatSize, relativeTime } from "../src/texts/format";
import { clearFormatters } from "../src/texts/intl";

const NOW = Date.UTC(2026, 2, 18, 14, 30);
const DAY = 86_400_000;
// Newest first, spread from today back over more than a year, as a busy inbox is.
const ROWS = Array.from({ length: 500 }, (_, i) => ({
  id: `m${i}`,
  fromName: `Sender ${i % 37}`,
  subject: `Subject line of message ${i}`,
  receivedAt: NOW - Math.floor(i * i * 0.0018 * DAY) - i * 60_000,
  sizeBytes: 1000 + i * 7919,
}));
type Row = (typeof ROWS)[number];

function render(dateOf: (t: number) => string): string {
  return renderToStaticMarkup(
    <DataTable
      columns={[
        { key: "from", header: "From", cell: (r: Row) => r.fromName },
        { key: "subject", header: "Subject", cell: (r: Row) => r.subject },
        { key: "size", header: "Size", cell: (r: Row) => formatSize(r.sizeBytes) },
        { key: "date", header: "Date", cell: (r: Row) => dateOf(r.receivedAt) },
      ]}
      rows={ROWS}
      rowKey={(r) => r.id}
    />,
  );
}

const OPTIONS = { time: 2000, warmupIterations: 5 };

describe("500-row list render", () => {
  bench(
    "a formatter built for every date (before)",
    () => {
      render((t) => {
        clearFormatters();
        return relativeTime(t, NOW, "en-US");
      });
    },
    OPTIONS,
  );

  bench(
    "formatters cached per locale and options (now)",
    () => {
      render((t) => relativeTime(t, NOW, "en-US"));
    },
    OPTIONS,
  );
});
