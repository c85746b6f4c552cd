// Shared pieces of the browser tests: Debian's Chromium through playwright-core (never a
// downloaded browser) and a static server on 127.0.0.1 for a built folder.
import { execFileSync } from "node:child_process";
import { createReadStream, existsSync, mkdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** The output folder from --out (default under the build tree), created. */
export function outDir(name) {
  const i = process.argv.indexOf("--out");
  const out = resolve(i > 0 ? process.argv[i + 1] : join(ui, "../build/ui", name));
  mkdirSync(out, { recursive: true });
  return out;
}

/**
 * The built test-only pages: the folder given with --site, else built now into <out>/site (never
 * into dist/).
 */
export function testPages(out) {
  const i = process.argv.indexOf("--site");
  if (i > 0) return resolve(process.argv[i + 1]);
  const site = join(out, "site");
  execFileSync("npx", ["vite", "build", "--config", "vite.testpages.config.ts", "--logLevel", "error"], {
    cwd: ui,
    env: { ...process.env, KW_TESTPAGES_OUT: site },
    stdio: "inherit",
  });
  return site;
}

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launchChromium(extraFlags = []) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [...CHROMIUM_FLAGS, ...extraFlags],
    headless: true,
  });
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".webp": "image/webp",
  ".svg": "image/svg+xml",
};

/**
 * Serves `root` on 127.0.0.1 (a free port unless one is given); resolves to {url, close}.
 * `headers(type)` adds headers to each answer of that content type.
 */
export function serveFolder(root, port = 0, { headers = () => ({}) } = {}) {
  const base = normalize(root + sep);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    // The browser asks for an icon the pages do not declare (the shell has its own).
    if (path === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    let file = normalize(join(base, path));
    if (!file.startsWith(base)) {
      res.writeHead(403).end();
      return;
    }
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, "index.html");
    if (!existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    res.writeHead(200, { "content-type": type, ...headers(type) });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) =>
    server.listen(port, "127.0.0.1", () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }),
    ),
  );
}

/** How Chromium reports a load that was cancelled rather than refused or unanswered. */
export const CANCELLED = / net::ERR_ABORTED$/;

/**
 * Whether a failed request of `page` is a load the test cancelled by leaving the page: one that a
 * document the test went away from (with the page's goto or reload) had started, or any once the
 * page or its context is being closed. Chromium cancels what such a page still loads (a font its
 * last layout asked for, say) and reports each as failed, before the next document is in or the
 * page is gone, which is why the calls themselves are watched. A load the page cancels itself, or
 * one of the document it goes on showing, still counts.
 */
export function watchLeaving(page) {
  // Each document of the main frame has the next number; a request carries the one it started in.
  let shown = 0;
  let left = -1;
  let closing = false;
  const startedIn = new WeakMap();
  page.on("request", (r) => startedIn.set(r, shown));
  page.on("framenavigated", (f) => f === page.mainFrame() && (shown += 1));
  for (const name of ["goto", "reload"]) {
    const run = page[name].bind(page);
    page[name] = (...args) => ((left = shown), run(...args));
  }
  for (const target of [page, page.context()]) {
    const close = target.close.bind(target);
    target.close = (...args) => ((closing = true), close(...args));
  }
  return (request) => closing || (startedIn.get(request) ?? shown) <= left;
}

/** Collects page errors and console errors; a browser test fails when any arrive. */
export function watchErrors(page) {
  const errors = [];
  const leaving = watchLeaving(page);
  page.on("pageerror", (e) => errors.push(`page error: ${e.message}`));
  page.on("console", (m) => m.type() === "error" && errors.push(`console error: ${m.text()}`));
  page.on("requestfailed", (r) => {
    const what = `${r.url()} ${r.failure()?.errorText ?? ""}`;
    if (!(leaving(r) && CANCELLED.test(what))) errors.push(`request failed: ${what}`);
  });
  return errors;
}

/** Ends a browser test: the failures on standard error and exit 1, or the passing line. */
export function report(failures, passed) {
  if (failures.length) {
    console.error(failures.join("\n"));
    process.exit(1);
  }
  console.log(passed);
}
