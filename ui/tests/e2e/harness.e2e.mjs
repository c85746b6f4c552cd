// The harness page calls `settings` and `diagnostics` through DevBridge and hears core events, in
// Chromium, against a DevBridge server on 127.0.0.1:1430. A page of any other origin is refused.
//
// With --devbridge PROGRAM the server is the real engine (kw-devbridge): the page must show what
// the engine answers, and a notice sent through the engine's event bus. Without it, the stand-in
// of stubDevBridge.mjs answers.
import { join } from "node:path";
import { launchChromium, outDir, report, serveFolder, testPages, watchErrors } from "./browser.mjs";
import { startEngineDevBridge } from "./engineDevBridge.mjs";
import { startStubDevBridge } from "./stubDevBridge.mjs";

const out = outDir("harness");
const site = testPages(out);
const flag = process.argv.indexOf("--devbridge");
const program = flag > 0 ? process.argv[flag + 1] : null;

const failures = [];
const page1 = await serveFolder(site);
const other = await serveFolder(site);

/** The server, what the page must show, and how the one event reaches it. */
async function startBridge() {
  if (!program) {
    const answers = {
      settings: { theme: "dark", undo_send: "on" },
      diagnostics: { appVersion: "0.1.0", reportingAvailable: false },
    };
    const event = { type: "syncStatus", accountId: "a1", ok: true, at: 1760000000000, offline: false };
    const bridge = await startStubDevBridge({ origin: page1.url, answers, events: [event] });
    return {
      bridge,
      want: {
        settings: JSON.stringify(answers.settings),
        diagnostics: JSON.stringify(answers.diagnostics),
        events: JSON.stringify(event),
      },
      sendEvent: async () => {},
      check: () => {
        const calls = bridge.log.filter((r) => r.url === "/call" && r.method === "POST").length;
        if (calls !== 2) failures.push(`expected 2 engine calls, saw ${calls}`);
        if (!bridge.log.some((r) => r.origin === other.url)) failures.push("the foreign page never reached the bridge");
      },
    };
  }
  const bridge = await startEngineDevBridge({ program, origin: page1.url });
  const want = {
    events: JSON.stringify({ type: "notice", code: "harness_check", message: "Heard through the engine." }),
  };
  // A stored setting, so the page shows the engine's data rather than an empty answer.
  await bridge.call("setSetting", { key: "theme", value: "dark" });
  for (const method of ["settings", "diagnostics"]) {
    const answer = await bridge.call(method);
    if (!("ok" in answer)) failures.push(`the engine refused ${method}: ${JSON.stringify(answer)}`);
    want[method] = JSON.stringify(answer.ok);
  }
  if (JSON.parse(want.settings ?? "{}").theme !== "dark")
    failures.push(`settings lost the stored theme: ${want.settings}`);
  return {
    bridge,
    want: { settings: want.settings, diagnostics: want.diagnostics, events: want.events },
    sendEvent: async () => {
      await bridge.streamOpened();
      bridge.notice("harness_check", "Heard through the engine.");
    },
    check: () => {},
  };
}

const { bridge, want, sendEvent, check } = await startBridge();
const browser = await launchChromium();
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
try {
  const page = await browser.newPage();
  const errors = watchErrors(page);
  await page.goto(`${page1.url}/harness/`);
  await page.waitForSelector('#settings[data-ready="true"]');
  await page.waitForSelector('#diagnostics[data-ready="true"]');
  await sendEvent();
  await page.waitForFunction(() => document.getElementById("events").textContent !== "");
  const got = {
    settings: await text(page, "settings"),
    diagnostics: await text(page, "diagnostics"),
    events: await text(page, "events"),
  };
  if (JSON.stringify(got) !== JSON.stringify(want))
    failures.push(`harness shows ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
  failures.push(...errors);
  await page.screenshot({ path: join(out, "harness.png") });

  // The same page from another origin gets no answers.
  await page.goto(`${other.url}/harness/`);
  await page.waitForSelector('#settings[data-ready="true"]');
  const refused = await text(page, "settings");
  if (!refused.startsWith("error:")) failures.push(`a foreign origin got ${refused}`);
  check();
} finally {
  await browser.close();
  await bridge.close();
  await page1.close();
  await other.close();
}

report(failures, `harness: all checks passed (${program ? "real engine" : "stand-in"})`);
