// The harness page calls `settings` and `diagnostics` through DevBridge and hears core events, in
// Chromium, against a DevBridge server on 127.0.0.1:1430. A page of any other origin is refused.
import { join } from "node:path";
import { launchChromium, outDir, serveFolder, testPages, watchErrors } from "./browser.mjs";
import { startStubDevBridge } from "./stubDevBridge.mjs";

const out = outDir("harness");
const site = testPages(out);

const SETTINGS = { theme: "dark", undo_send: "on" };
const DIAGNOSTICS = { appVersion: "0.1.0", reportingAvailable: false };
const EVENT = { type: "syncStatus", accountId: "a1", ok: true, at: 1760000000000, offline: false };

const failures = [];
const page1 = await serveFolder(site);
const other = await serveFolder(site);
const bridge = await startStubDevBridge({ origin: page1.url, answers: { settings: SETTINGS, diagnostics: DIAGNOSTICS }, events: [EVENT] });
const browser = await launchChromium();
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
try {
  const page = await browser.newPage();
  const errors = watchErrors(page);
  await page.goto(`${page1.url}/harness/`);
  await page.waitForSelector('#settings[data-ready="true"]');
  await page.waitForSelector('#diagnostics[data-ready="true"]');
  await page.waitForFunction(() => document.getElementById("events").textContent !== "");
  const got = { settings: await text(page, "settings"), diagnostics: await text(page, "diagnostics"), events: await text(page, "events") };
  const want = { settings: JSON.stringify(SETTINGS), diagnostics: JSON.stringify(DIAGNOSTICS), events: JSON.stringify(EVENT) };
  if (JSON.stringify(got) !== JSON.stringify(want)) failures.push(`harness shows ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
  failures.push(...errors);
  await page.screenshot({ path: join(out, "harness.png") });
  const calls = bridge.log.filter((r) => r.url === "/call" && r.method === "POST").length;
  if (calls !== 2) failures.push(`expected 2 engine calls, saw ${calls}`);

  // The same page from another origin gets no answers.
  await page.goto(`${other.url}/harness/`);
  await page.waitForSelector('#settings[data-ready="true"]');
  const refused = await text(page, "settings");
  if (!refused.startsWith("error:")) failures.push(`a foreign origin got ${refused}`);
  if (!bridge.log.some((r) => r.origin === other.url)) failures.push("the foreign page never reached the bridge");
} finally {
  await browser.close();
  await bridge.close();
  await page1.close();
  await other.close();
}

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("harness: all checks passed");
