// The product page (ui/dist) in Chromium without the shell: it never reaches for the DevBridge
// test server on 127.0.0.1:1430, nor for any address but its own, and says once that its engine
// is out of reach. --dist DIR tests another build of the page.
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, report, serveFolder, watchErrors } from "./browser.mjs";

const i = process.argv.indexOf("--dist");
const dist = resolve(i > 0 ? process.argv[i + 1] : resolve(dirname(fileURLToPath(import.meta.url)), "../../dist"));

const failures = [];
const server = await serveFolder(dist);
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const errors = watchErrors(page);
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  await page.goto(`${server.url}/`, { waitUntil: "load" });
  await page.waitForSelector('[role="alert"]', { timeout: 10000 }).catch(() => {});
  // Subscriptions and their retries start at once; give any late request time to show.
  await page.waitForLoadState("networkidle");
  await page.waitForTimeout(500);
  const facts = await page.evaluate(() => ({
    bridge: "__KW__" in window,
    alerts: [...document.querySelectorAll('[role="alert"]')].map((a) => a.textContent),
  }));
  if (facts.bridge) failures.push("the page has a bridge it should not have");
  if (facts.alerts.length !== 1 || !/can't reach its engine/.test(facts.alerts[0])) {
    failures.push(`expected the one missing-bridge notice, saw ${JSON.stringify(facts.alerts)}`);
  }
  const outside = requests.filter((u) => !u.startsWith(`${server.url}/`) && !u.startsWith("data:"));
  if (outside.length) failures.push(`requests beyond the page's own origin: ${outside.join(", ")}`);
  failures.push(...errors);
} finally {
  await browser.close();
  await server.close();
}

report(failures, "dist page: no bridge, no request beyond its own origin, one notice");
