// The mail list's timings in Debian's Chromium: serves the built test pages, opens the list bench
// page and prints its figures with their ratio to the baseline measured in the same run (see
// testpages/listbench/listbench.tsx for what each case does). Command-line flags of the other
// benchmark programs are ignored.
//
//   node bench/ui_list_bench.mjs [--site DIR]     (without --site the test pages are built first)
import { runPageBench } from "./pageBench.mjs";

await runPageBench({ page: "listbench", out: "bench", nameWidth: 30 });
