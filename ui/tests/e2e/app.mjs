// The browser-test harness of the app's screens: the product page (ui/dist) in Debian's Chromium
// under the webview's own content security policy, reaching the real engine the way the shell's
// webview does. The shell's user script (src/engine/shellScript.js, as the shell embeds it) runs in
// each page; its messages go to this process, which answers `mail` through kw-devbridge and the
// other commands itself, and pushes the engine's events into the page with the shell's emit call.
// With --site (the built test pages) a test can also open the same app outside the webview, as in
// an ordinary browser: the page then talks to the engine through DevBridge, which answers the other
// commands itself.
//
//   node tests/e2e/<test>.e2e.mjs --fake-service PROG --devbridge PROG --page-policy PROG [--dist DIR] [--site DIR] [--out DIR]
//
// A page error, or a console error the test did not declare, fails the run.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { CANCELLED, launchChromium, outDir, serveFolder, watchLeaving } from "./browser.mjs";
import { startEngineDevBridge } from "./engineDevBridge.mjs";
import { DEV_BRIDGE_PORT } from "./stubDevBridge.mjs";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i > 0) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing ${name}`);
}

/** The page's event stream from DevBridge ends whenever an outside page goes away or reloads. */
const STREAM_ENDED = /127\.0\.0\.1:1430\/events net::ERR_ABORTED/;
// A message frame rebuilt (Load images, a change of look) drops its old document, and with it the
// picture loads still under way there: those cancels are no failures.
const PICTURE_DROPPED = /\/v1\/assets\/[^ ]+ net::ERR_ABORTED$/;
// The shell serves a message's own pictures through its "kw-part" scheme, which Chromium does not
// know; those pictures are checked outside the webview, on DevBridge's /part/. Such a load never
// succeeds here: one still under way when the reader moves on is cancelled before it is refused.
const PART_SCHEME = /^kw-part:\/\/\S+ net::ERR_(UNKNOWN_URL_SCHEME|ABORTED)$/;
const partSchemeMessage = (m) =>
  m.text().includes("net::ERR_UNKNOWN_URL_SCHEME") && (m.location()?.url ?? "").startsWith("kw-part://");

// ---- the shell's side of the bridge -------------------------------------------------------------

const SHELL_SCRIPT = readFileSync(resolve(ui, "src/engine/shellScript.js"), "utf8");

/** The shell's page script with the page load's nonce filled in, as the shell injects it. */
function userScript(nonce) {
  return SHELL_SCRIPT.replace("@KW_NONCE@", nonce);
}

/** WebKit's message handler as the user script finds it, posting to this process. */
const HANDLER = `window.webkit = { messageHandlers: { kw: { postMessage: (text) => window.__kwShellPost(text) } } };`;

const UPDATE_STATUS = { support: { mode: "off", install: "deb" }, currentVersion: "0.1.30", state: { state: "idle" } };

// ---- servers --------------------------------------------------------------------------------------

function childLine(child, prefix, what) {
  return new Promise((resolveLine, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), 30000);
    child.on("exit", (code) => reject(new Error(`${what} ended early (${code})`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.startsWith(prefix)) {
        clearTimeout(timer);
        resolveLine(line.slice(prefix.length).trim());
      }
    });
  });
}

/**
 * The loopback fake of the mailbox service with its demo mailbox; resolves to {api, command, close}.
 * `command(line)` hands it one test command ("revoke <address>", "deliver") on its standard input.
 */
export async function startFakeService(program, extra = []) {
  const child = spawn(program, ["--port", "0", "--seed", "demo", "--deliver-every", "0", ...extra], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  // With "--ai-bridge-port" the fake's local AI bridge prints its address first.
  const aiBridge = extra.includes("--ai-bridge-port")
    ? childLine(child, "ai-bridge ", "the fake AI bridge")
    : Promise.resolve(null);
  const api = await childLine(child, "listening ", "kw-fake-service");
  const exited = new Promise((r) => child.on("exit", r));
  const command = (line) => new Promise((done) => child.stdin.write(`${line}\n`, () => done()));
  return { api, aiBridge: await aiBridge, command, close: () => (child.stdin.end(), child.kill("SIGTERM"), exited) };
}

/** Serves the built page on 127.0.0.1; every HTML answer carries the webview's policy. */
export function serveDist(root, policy) {
  return serveFolder(root, 0, {
    headers: (type) => (type === "text/html" ? { "content-security-policy": policy } : {}),
  });
}

/** Reads the engine's event stream from kw-devbridge and hands each event to `onEvent`. */
function followEvents(base, origin, onEvent) {
  const stop = new AbortController();
  const done = (async () => {
    const res = await fetch(`${base}/events`, { headers: { origin }, signal: stop.signal });
    const decoder = new TextDecoder();
    let buffer = "";
    for await (const chunk of res.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const message = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        for (const line of message.split("\n")) if (line.startsWith("data: ")) onEvent(JSON.parse(line.slice(6)));
      }
    }
  })().catch((e) => {
    if (e.name !== "AbortError") throw e;
  });
  return () => (stop.abort(), done);
}

// ---- the harness ----------------------------------------------------------------------------------

/**
 * Starts everything a screen test needs: the fake service, the page server and Chromium. `engine()`
 * starts a fresh engine (ending the one before), `open()` a page on it.
 */
export async function startApp() {
  const programs = { fake: arg("--fake-service"), devbridge: arg("--devbridge"), policy: arg("--page-policy") };
  const out = outDir(arg("--name", "app"));
  const policy = execFileSync(programs.policy, { encoding: "utf8" }).trim();
  const fake = await startFakeService(programs.fake, arg("--ai-bridge", "") === "on" ? ["--ai-bridge-port", "0"] : []);
  const site = await serveDist(resolve(arg("--dist", join(ui, "dist"))), policy);
  const pagesDir = arg("--site", "");
  const outside = pagesDir ? await serveFolder(resolve(pagesDir)) : null;
  const browser = await launchChromium();
  const failures = [];
  let bridge = null;
  let stopEvents = null;
  const pages = new Set();
  /** Set once the harness closes the browser, which cancels what its pages still load. */
  let ending = false;
  /** Commands the pages sent besides `mail`, in order: {cmd, args}. */
  const commands = [];
  const opened = [];
  /** What outside pages asked in DevBridge's confirm box, in order. */
  const asked = [];
  /**
   * What the product page's Yes/No questions answer (null, read as No, unless a test sets it),
   * the path its save dialog picks (`savePath`; null, cancelled, unless a test sets it), and what
   * the shell's save_file answers (`save`).
   */
  const dialogs = { answer: null, savePath: null, save: true };
  /** Raw-byte answers waiting for the page's one fetch, by token (as the shell's /__bytes/). */
  const byteAnswers = new Map();

  /** A file's bytes from DevBridge's /file/, held under a fresh token for the page. */
  async function fileBytesToken(args, origin) {
    const part = (v) => encodeURIComponent(String(v));
    const res = await fetch(
      `${bridge.base}/file/${part(args.accountId)}/${part(args.partId)}?filename=${part(args.filename)}`,
      { headers: { origin } },
    );
    if (!res.ok)
      return JSON.stringify({
        err: await res.json().catch(() => ({ code: "network", message: `status ${res.status}` })),
      });
    const token = randomBytes(16).toString("hex");
    byteAnswers.set(token, Buffer.from(await res.arrayBuffer()));
    return JSON.stringify({ ok: { bytesToken: token } });
  }

  const emit = async (name, payload) => {
    for (const page of pages) {
      await page.evaluate(([n, p]) => window.__KW__.emit(n, p), [name, payload]).catch(() => {});
    }
  };

  /**
   * A fresh engine for the product page, or (`outside`) for the app's test page on DevBridge. The
   * page outside calls DevBridge at its fixed address; for the product page this harness makes
   * the calls, so its DevBridge takes a free port and tests of it run side by side.
   */
  async function engine({ outside: forOutside = false } = {}) {
    if (forOutside && !outside) throw new Error("outside pages need --site");
    await stopEngine();
    const origin = forOutside ? outside.url : site.url;
    bridge = await startEngineDevBridge({
      program: programs.devbridge,
      origin,
      background: true,
      apiBase: fake.api,
      port: forOutside ? DEV_BRIDGE_PORT : 0,
    });
    stopEvents = followEvents(bridge.base, origin, (event) => void emit("core-event", event));
    await bridge.streamOpened();
    return bridge;
  }

  async function stopEngine() {
    if (stopEvents) await stopEvents();
    if (bridge) await bridge.close();
    stopEvents = bridge = null;
  }

  /** What the shell answers for one message of a page: the reply text, or nothing (no nonce). */
  async function answer(text, nonce, page) {
    if (!text.startsWith(nonce)) return new Promise(() => {});
    const { cmd, args } = JSON.parse(text.slice(nonce.length));
    if (cmd === "mail") return JSON.stringify(await bridge.call(args.method, args.args ?? {}));
    commands.push({ cmd, args });
    if (cmd === "api_origin") return JSON.stringify({ ok: fake.api });
    if (cmd === "update_status" || cmd === "update_check") return JSON.stringify({ ok: UPDATE_STATUS });
    if (cmd === "plugin:dialog|open") return JSON.stringify({ ok: [] });
    if (cmd === "plugin:dialog|message") return JSON.stringify({ ok: dialogs.answer });
    if (cmd === "file_bytes") return fileBytesToken(args, site.url);
    if (cmd === "save_file") return JSON.stringify({ ok: dialogs.save });
    if (cmd === "plugin:dialog|save") return JSON.stringify({ ok: dialogs.savePath });
    if (cmd === "plugin:opener|open_url") {
      // The system browser: the address opens in a page of its own, then goes away.
      opened.push(args.url);
      const visit = await page.context().newPage();
      await visit.goto(args.url).catch((e) => failures.push(`the browser page ${args.url} failed: ${e.message}`));
      await visit.close();
    }
    return JSON.stringify({ ok: null });
  }

  /**
   * A page of the app in a context of its own. `desk` sets "kw-platform" (linux unless asked);
   * `storage` sets further local-storage keys as the page starts; `declared` lists console errors
   * the test provokes on purpose (regular expressions). An `outside` page is the app's test page on
   * DevBridge (start its engine with `engine({ outside: true })`); `confirm` answers its confirm box.
   */
  async function open({
    desk = "linux",
    declared = [],
    colorScheme = "light",
    storage = {},
    outside: isOutside = false,
    confirm = true,
    deviceScaleFactor = 1,
  } = {}) {
    const context = await browser.newContext({
      viewport: { width: 1280, height: 800 },
      colorScheme,
      deviceScaleFactor,
    });
    const keys = { ...(desk === null ? {} : { "kw-platform": desk }), ...storage };
    const setup = `try { ${Object.entries(keys)
      .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`)
      .join(" ")} } catch {}`;
    if (isOutside) {
      await context.addInitScript({ content: setup });
    } else {
      const nonce = randomBytes(32).toString("hex");
      await context.exposeBinding("__kwShellPost", ({ page }, text) => answer(String(text), nonce, page));
      await context.addInitScript({ content: `${setup}\n${HANDLER}\n${userScript(nonce)}` });
      // The shell's raw-byte answers: each token once.
      await context.route(`${site.url}/__bytes/*`, (route) => {
        const token = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop());
        const bytes = byteAnswers.get(token);
        byteAnswers.delete(token);
        return bytes
          ? route.fulfill({ status: 200, body: bytes, contentType: "application/octet-stream" })
          : route.fulfill({ status: 404, body: "" });
      });
    }
    const page = await context.newPage();
    // A wait for the page gives up after 30 s: on two cores busy with CI's other work (a build
    // beside the tests) a step the page answers in a second here has taken over ten.
    page.setDefaultTimeout(30000);
    const leaving = watchLeaving(page);
    pages.add(page);
    page.on("close", () => pages.delete(page));
    page.on("pageerror", (e) => failures.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error" && !declared.some((d) => d.test(m.text())) && !partSchemeMessage(m))
        failures.push(`console error: ${m.text()}`);
    });
    page.on("requestfailed", (r) => {
      const what = `${r.url()} ${r.failure()?.errorText ?? ""}`;
      // Loads the test cancelled by leaving the page or closing the browser are no failures.
      if ((ending || leaving(r)) && CANCELLED.test(what)) return;
      if (!(isOutside && STREAM_ENDED.test(what)) && !PICTURE_DROPPED.test(what) && !PART_SCHEME.test(what))
        failures.push(`request failed: ${what}`);
    });
    if (isOutside) {
      page.on("dialog", (d) => {
        asked.push(d.message());
        void (confirm ? d.accept() : d.dismiss());
      });
    }
    await page.goto(isOutside ? `${outside.url}/app/` : `${site.url}/`);
    return page;
  }

  /**
   * Waits until each message frame on the page shows the document it was rebuilt with for the look
   * (`dark`), has run its script and painted. Until then a press or a key may be routed into the
   * document being replaced, and Chromium then never answers it: the action hangs, times out or
   * is lost.
   */
  async function framesIn(page, dark) {
    const frames = page.locator('iframe[title="Message body"]');
    for (let i = 0, n = await frames.count(); i < n; i++) {
      const root = frames
        .nth(i)
        .contentFrame()
        .locator(dark ? "html.kw-dark" : "html:not(.kw-dark)");
      await root.waitFor({ state: "attached" });
      // The sandboxed frame runs in a process of its own, and the browser routes a press to it by
      // what it last painted: a press before the new document has run its script (which takes the
      // presses on links) and painted goes to the document that is gone, and is lost without a
      // word. So: parsed, then two frames painted (a frame out of sight paints nothing: it gives
      // up after two seconds).
      await root.evaluate(
        (html) =>
          new Promise((painted) => {
            setTimeout(painted, 2000);
            const doc = html.ownerDocument;
            const paint = () => requestAnimationFrame(() => requestAnimationFrame(() => painted()));
            if (doc.readyState === "loading") doc.addEventListener("DOMContentLoaded", paint, { once: true });
            else paint();
          }),
      );
    }
  }

  /** Screenshots in the light and the dark look (the page follows the desktop under "system"). */
  async function shoot(page, name) {
    const files = [];
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction(
        (dark) => document.documentElement.classList.contains("dark") === dark,
        scheme === "dark",
      );
      await framesIn(page, scheme === "dark");
      // Transitions of the theme and of opening panes end first.
      await page.waitForTimeout(400);
      const file = join(out, `${name}-${scheme}.png`);
      await page.screenshot({ path: file });
      files.push(file);
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    await framesIn(page, false);
    return files;
  }

  async function close() {
    ending = true;
    await browser.close();
    await stopEngine();
    await site.close();
    await outside?.close();
    await fake.close();
  }

  return {
    site,
    fake,
    out,
    failures,
    commands,
    opened,
    asked,
    dialogs,
    engine,
    open,
    emit,
    shoot,
    close,
    call: (m, a) => bridge.call(m, a),
  };
}

// Playwright colours its call log.
const ANSI_STYLE = new RegExp(`${String.fromCharCode(27)}\\[[0-9;]*m`, "g");

/** A test's checks: `expectThat` records an expectation that failed, `step` one part that threw. */
export function checks(failures) {
  return {
    expectThat: (ok, what) => ok || failures.push(what),
    async step(name, run) {
      try {
        await run();
      } catch (e) {
        // The first line says what timed out; the call log's first wait says on what.
        const lines = String(e.message).replace(ANSI_STYLE, "").split("\n");
        const waiting = lines.find((l) => l.trim().startsWith("- waiting for"));
        failures.push(`${name}: ${lines[0]}${waiting ? ` (${waiting.trim().slice(2)})` : ""}`);
      }
    },
  };
}

/**
 * `checks` whose failed step keeps the page it names (`current()`) as it stood, beside the
 * screenshots; then `tidy` (when given) leaves what the step left open, so that the steps after it
 * start where they expect to and a failure reads as one.
 */
export function shotChecks(app, current, tidy) {
  const { expectThat, step } = checks(app.failures);
  return {
    expectThat,
    step: (name, run) =>
      step(name, async () => {
        try {
          await run();
        } catch (e) {
          await current()
            ?.screenshot({ path: `${app.out}/failed-${name.replace(/\W+/g, "-")}.png` })
            .catch(() => {});
          await tidy?.().catch(() => {});
          throw e;
        }
      }),
  };
}

/** The demo mailbox's sign-in, typed and submitted with the keyboard alone. */
export async function signInDemo(page, password = "demo-password") {
  await page.keyboard.type("demo@kestrelwing.test");
  await page.keyboard.press("Tab");
  await page.keyboard.type(password);
  await page.keyboard.press("Enter");
}

/** Past the slides and signed in to the demo mailbox, on the desk with its inbox listed. */
export async function signedInDemo(page) {
  await page.getByRole("heading", { name: "Every address, one inbox", level: 1 }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "Sign in to Kestrelwing", level: 1 }).waitFor();
  await signInDemo(page);
  await page.getByRole("tablist", { name: "Tabs" }).waitFor();
  await page.getByRole("region", { name: "Messages" }).locator(".kw-row").first().waitFor({ timeout: 20000 });
}

/** Waits until `check` resolves to true, asking again every 100 ms; fails after `timeout` ms. */
export async function until(what, check, timeout = 10000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what}`);
}

/** Past the slides and signed in with the password form, on the desk. */
export async function signedInAs(page, email, password) {
  await page.getByRole("heading", { name: "Every address, one inbox", level: 1 }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "Sign in to Kestrelwing", level: 1 }).waitFor();
  await page.keyboard.type(email);
  await page.keyboard.press("Tab");
  await page.keyboard.type(password);
  await page.keyboard.press("Enter");
  await page.getByRole("tablist", { name: "Tabs" }).waitFor({ timeout: 20000 });
}

/** Past the slides and signed in as the demo workspace (team@kestrelwing.test), on the desk. */
export const signedInTeam = (page) => signedInAs(page, "team@kestrelwing.test", "team-password");
