// Runs one bench page of the built test pages in Debian's Chromium and prints its figures with
// their ratio to the baseline the page measured in the same run. The page answers
// `window.kwBench()` with [{name, ms, baselineMs, target}].
import { join } from "node:path";
import { launchChromium, outDir, serveFolder, testPages } from "../tests/e2e/browser.mjs";

export async function runPageBench({ page: pagePath, out, nameWidth }) {
  const site = testPages(join(outDir(out), ""));
  const server = await serveFolder(site);
  // A page may start its timed parts from the same collector state (window.gc).
  const browser = await launchChromium(["--js-flags=--expose-gc"]);
  let failed = false;
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.on("pageerror", (e) => {
      console.error(`page error: ${e.message}`);
      failed = true;
    });
    await page.goto(`${server.url}/${pagePath}/`, { waitUntil: "load" });
    const cases = await page.evaluate(() => window.kwBench());
    const pad = (s, n) => String(s).padEnd(n);
    console.log(`${pad("case", nameWidth)}${pad("time_ms", 12)}${pad("baseline_ms", 14)}${pad("x_baseline", 12)}target`);
    for (const c of cases) {
      const ratio = c.ms / c.baselineMs;
      console.log(`${pad(c.name, nameWidth)}${pad(c.ms.toFixed(2), 12)}${pad(c.baselineMs.toFixed(2), 14)}${pad(ratio.toFixed(2), 12)}<= ${c.target}x`);
    }
  } finally {
    await browser.close();
    await server.close();
  }
  if (failed) process.exit(1);
}
