// The calendar's month view timed in Debian's Chromium: serves the built test pages, opens the
// calendar bench page and prints its figures with their ratio to the baseline measured in the same
// run (see testpages/calendarbench/calendarbench.tsx). Command-line flags of the other benchmark
// programs are ignored.
//
//   node bench/ui_calendar_bench.mjs [--site DIR]     (without --site the test pages are built first)
import { runPageBench } from "./pageBench.mjs";

await runPageBench({ page: "calendarbench", out: "bench-calendar", nameWidth: 32 });
