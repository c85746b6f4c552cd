// The calendar's month view timed in Debian's Chromium: serves the built test pages, opens the
// calendar bench page and prints its figures with their ratio to the baseline measured in the same
// run (see testpages/calendarbench/calendarbench.tsx). Command-line flags of the other benchmark
// programs are ignored.
//
//   node bench/ui_calendar_bench.mjs [--site DIR]     (without --site the test pages are built first)
import { join } from "node:path";
import { launchChromium, outDir, serveFolder, testPages } from "../tests/e2e/browser.mjs";

const site = testPages(join(outDir("bench-calendar"), ""));
const server = await serveFolder(site);
const browser = await launchChromium();
let failed = false;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (e) => {
    console.error(`page error: ${e.message}`);
    failed = true;
  });
  await page.goto(`${server.url}/calendarbench/`, { waitUntil: "load" });
  const cases = await page.evaluate(() => window.kwBench());
  const pad = (s, n) => String(s).padEnd(n);
  console.log(`${pad("case", 32)}${pad("time_ms", 12)}${pad("baseline_ms", 14)}${pad("x_baseline", 12)}target`);
  for (const c of cases) {
    const ratio = c.ms / c.baselineMs;
    console.log(`${pad(c.name, 32)}${pad(c.ms.toFixed(2), 12)}${pad(c.baselineMs.toFixed(2), 14)}${pad(ratio.toFixed(2), 12)}<= ${c.target}x`);
  }
} finally {
  await browser.close();
  await server.close();
}
if (failed) process.exit(1);
