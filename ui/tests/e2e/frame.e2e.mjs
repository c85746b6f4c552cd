// The message body frame in Chromium, on a test page served under the webview's own policy and
// given raw HTML (not passed through the engine's sanitiser): what needs layout or a real policy.
// The frame's script is admitted by the page policy's hash, the body's own scripts are not, remote
// images load only when allowed, presses open the link bar or the viewer by the rules, forms do not
// submit, and dark mode recolours the body. Screenshots of the link bar and the viewer land in --out.
//
//   node tests/e2e/frame.e2e.mjs --page-policy PROG [--site DIR] [--out DIR]
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { join } from "node:path";
import { checks } from "./app.mjs";
import { launchChromium, outDir, report, serveFolder, testPages } from "./browser.mjs";

const out = outDir("frame");
const site = testPages(out);
const policyProgram = process.argv[process.argv.indexOf("--page-policy") + 1];
const policy = execFileSync(policyProgram, { encoding: "utf8" }).trim();

const failures = [];
const { expectThat, step } = checks(failures);

/** Another loopback origin, counting what the frame asks of it. */
const GIF = Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64");
const asked = [];
const other = createServer((req, res) => {
  asked.push(req.url);
  res.writeHead(200, { "content-type": "image/gif" }).end(GIF);
});
await new Promise((r) => other.listen(0, "127.0.0.1", r));
const otherUrl = `http://127.0.0.1:${other.address().port}`;

const server = await serveFolder(site, 0, {
  headers: (type) => (type === "text/html" ? { "content-security-policy": policy } : {}),
});
const browser = await launchChromium();
const shots = [];

// What the body provokes on purpose: its own scripts and handlers refused by the policy, its form by the sandbox.
const DECLARED = /Content Security Policy|Blocked script execution|Blocked form submission|Failed to load resource/;

try {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  page.setDefaultTimeout(10000);
  page.on("pageerror", (e) => failures.push(`page error: ${e.message}`));
  page.on(
    "console",
    (m) => m.type() === "error" && !DECLARED.test(m.text()) && failures.push(`console error: ${m.text()}`),
  );
  await page.goto(`${server.url}/frame/`);
  await page.locator("#ready").waitFor();

  const frameEl = page.locator('iframe[title="Message body"]');
  const body = page.frameLocator('iframe[title="Message body"]');
  const bar = page.getByRole("region", { name: "Open link" });
  const viewer = page.getByRole("dialog", { name: "Image from this message" });
  const frameHeight = () => frameEl.evaluate((f) => f.getBoundingClientRect().height);
  /** The body frame's height is no longer the start height: the script of its document has run. */
  const reported = (within = "") =>
    page.waitForFunction((box) => {
      const f = document.querySelector(`${box} iframe[title="Message body"]`);
      return f !== null && f.style.height !== "120px";
    }, within);
  /** Shows a fixture and waits until its own frame (not the one before it) has run its script. */
  async function show(fixture) {
    const n = await page.evaluate((f) => window.__kwShowFrame(f), fixture);
    await reported(`[data-fixture="${n}"]`);
  }
  /**
   * Puts the page in the light or the dark look and waits until the body frame, rebuilt in that
   * look, has run its script. An input event routed into the frame while it swaps its document goes
   * down with the old document, and Chromium never answers it (the Escape that closes the viewer
   * hands the focus back to the frame, so its key-up lands there): nothing is pressed before this.
   */
  async function look(dark) {
    await page.evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);
    await body.locator(dark ? "html.kw-dark" : "html:not(.kw-dark)").waitFor({ state: "attached" });
    await reported();
  }
  const png = (size) =>
    page.evaluate((n) => {
      const c = document.createElement("canvas");
      c.width = c.height = n;
      const g = c.getContext("2d");
      g.fillStyle = "#3a7ca5";
      g.fillRect(0, 0, n, n);
      return c.toDataURL("image/png");
    }, size);

  await step("the frame script's hash", async () => {
    await show({ html: '<div style="height:900px">Tall</div>' });
    const srcdoc = await frameEl.evaluate((f) => f.srcdoc);
    const script = /<script>([\s\S]*)<\/script><\/body>/.exec(srcdoc)?.[1] ?? "";
    const hash = `'sha256-${createHash("sha256").update(script, "utf8").digest("base64")}'`;
    const scriptSrc = /script-src ([^;]*)/.exec(policy)?.[1].split(" ") ?? [];
    expectThat(
      scriptSrc[0] === "'self'" && scriptSrc[1] === hash,
      `the page policy's script-src starts with 'self' and the frame script's hash ${hash}: ${scriptSrc.slice(0, 2)}`,
    );
    expectThat(srcdoc.includes(`script-src ${hash};`), "the frame's own policy admits the same hash");
    // The script ran under both policies: it reported the body's height.
    expectThat((await frameHeight()) >= 900, `the frame grew to its body (${await frameHeight()} px)`);
  });

  await step("a body wider than the frame widens the frame, which the page scrolls sideways", async () => {
    await show({ html: '<div id="wide" style="width:1200px;height:40px;background:#3a7ca5"></div><p>Below</p>' });
    await page.waitForFunction(
      () => document.querySelector('iframe[title="Message body"]').getBoundingClientRect().width >= 1200,
    );
    const inner = await body
      .locator("html")
      .evaluate((h) => ({ w: h.scrollWidth, cw: h.clientWidth, h: h.scrollHeight, ch: h.clientHeight }));
    expectThat(
      inner.w <= inner.cw && inner.h <= inner.ch,
      `the frame's document does not scroll inside the frame: ${JSON.stringify(inner)}`,
    );
    const box = await page
      .locator(".kw-frame-scroll")
      .evaluate((b) => ({ scrolls: b.scrollWidth > b.clientWidth, width: b.clientWidth }));
    expectThat(box.scrolls && box.width < 900, `the page's box scrolls the wide frame: ${JSON.stringify(box)}`);
  });

  await step("a body whose width follows the frame's widens it a few times, then no more", async () => {
    await show({ html: '<div style="width:100%;padding:0 40px">As wide as the frame, and 80 px more</div>' });
    const width = () => frameEl.evaluate((f) => Math.round(f.getBoundingClientRect().width));
    const box = await page.locator(".kw-frame-scroll").evaluate((b) => b.clientWidth);
    await page.waitForTimeout(800);
    const settled = await width();
    await page.waitForTimeout(600);
    expectThat((await width()) === settled, `the frame stopped growing at ${settled} px`);
    expectThat(
      settled > box && settled <= box + 4 * 80 + 4,
      `the frame grew by at most four steps: ${settled} px in a ${box} px box`,
    );
  });

  await step("the body's own scripts and handlers post nothing", async () => {
    const fake = `parent.postMessage({kw:'kw-mail-body',kind:'link',href:'https://evil.example/'},'*')`;
    await show({
      html: `<p>Hi</p><script>${fake}</script><img src="data:image/png;base64,AAAA" onerror="${fake}"><a href="#" onclick="${fake}">x</a>`,
    });
    await page.waitForTimeout(600);
    expectThat((await bar.count()) === 0, "no link bar from a body script or an onerror handler");
  });

  await step("remote images load only when allowed", async () => {
    asked.length = 0;
    await show({ html: `<img id="r" src="${otherUrl}/blocked.gif">`, allowRemote: false });
    await page.waitForTimeout(600);
    expectThat(
      !asked.includes("/blocked.gif"),
      `an http image on another loopback port was requested without allowRemote: ${asked}`,
    );
    await show({ html: `<img id="r" src="${otherUrl}/allowed.gif">`, allowRemote: true });
    // Loaded, refused or given up on: the request log below says which.
    await body.locator("#r").evaluate((img) =>
      img.complete
        ? null
        : new Promise((r) => {
            img.addEventListener("load", r, { once: true });
            img.addEventListener("error", r, { once: true });
            setTimeout(r, 5000);
          }),
    );
    expectThat(asked.includes("/allowed.gif"), `the image was requested with allowRemote: ${asked}`);
  });

  await step("a blocked image is a grey box", async () => {
    await show({ html: '<p>Before <img alt="Banner"> after</p>' });
    const box = await body.locator("img").evaluate((img) => {
      const r = img.getBoundingClientRect();
      return { w: r.width, h: r.height, bg: getComputedStyle(img).backgroundColor };
    });
    expectThat(
      box.w >= 16 && box.h >= 16 && box.bg === "rgb(238, 240, 244)",
      `the blocked image's box: ${JSON.stringify(box)}`,
    );
  });

  await step("presses on images and links", async () => {
    const [small, big] = [await png(20), await png(32)];
    await show({
      html: `<p><img id="small" src="${small}"> <img id="big" src="${big}"> <a href="https://example.com/in-link"><img id="linked" src="${big}"></a></p>
             <p><a id="js" href="javascript:alert(1)">js</a> <a id="rel" href="/here">relative</a> <a id="tel" href="tel:+4930123">call</a></p>`,
    });
    await body.locator("#small").click();
    await page.waitForTimeout(300);
    expectThat((await viewer.count()) === 0, "a 20 × 20 image opens no viewer");
    for (const id of ["#js", "#rel"]) {
      await body.locator(id).click();
      await page.waitForTimeout(300);
      expectThat((await bar.count()) === 0, `${id} opens no bar`);
    }
    await body.locator("#tel").click();
    await bar.waitFor();
    expectThat((await bar.textContent()).includes("tel:+4930123"), "a tel: link opens the bar");
    await page.getByRole("button", { name: "Cancel" }).click();
    await body.locator("#linked").click();
    await bar.waitFor();
    expectThat(
      (await bar.textContent()).includes("https://example.com/in-link"),
      "an image inside a link opens the link bar",
    );
    expectThat((await viewer.count()) === 0, "…and not the viewer");
    for (const scheme of ["light", "dark"]) {
      await look(scheme === "dark");
      await page.waitForTimeout(300);
      const file = join(out, `link-bar-${scheme}.png`);
      await page.screenshot({ path: file });
      shots.push(file);
    }
    await look(false);
    await page.getByRole("button", { name: "Cancel" }).click();
    await body.locator("#big").click();
    await viewer.waitFor();
    expectThat(
      await page.evaluate(() => document.activeElement?.textContent === "Close"),
      "the viewer's Close has the focus",
    );
    expectThat(
      (await page.locator('iframe[title="Image from this message"]').getAttribute("sandbox")) === "",
      "the viewer's frame allows nothing",
    );
    for (const scheme of ["light", "dark"]) {
      await look(scheme === "dark");
      await page.waitForTimeout(300);
      const file = join(out, `image-viewer-${scheme}.png`);
      await page.screenshot({ path: file });
      shots.push(file);
    }
    await look(false);
    // On the Close button, which has the focus: a locator's press is bounded by the time-out.
    await viewer.getByRole("button", { name: "Close" }).press("Escape");
    await viewer.waitFor({ state: "detached" });
  });

  await step("a form in the body does not submit", async () => {
    asked.length = 0;
    await show({
      html: `<form id="f" action="${otherUrl}/submit" method="get"><input name="q" value="x"><button id="go">Go</button></form>`,
    });
    await body.locator("#go").click();
    await page.waitForTimeout(600);
    expectThat(!asked.some((u) => u.startsWith("/submit")), `the form was submitted: ${asked}`);
    expectThat((await body.locator("#go").count()) === 1, "the frame still shows the message");
  });

  await step("dark mode recolours the body", async () => {
    await show({
      html: '<table><tr><td id="cell" style="background:#ffffff;color:#333333">Dark grey on white</td></tr></table>',
      dark: true,
    });
    expectThat(
      (await frameEl.evaluate((f) => f.srcdoc)).startsWith('<!doctype html><html class="kw-dark">'),
      "the frame is built with kw-dark",
    );
    const look = await body
      .locator("#cell")
      .evaluate((td) => ({ bg: getComputedStyle(td).backgroundColor, fg: getComputedStyle(td).color }));
    const [r, g, b] = look.fg.match(/\d+/g).map(Number);
    expectThat(look.bg === "rgba(0, 0, 0, 0)", `the white cell turned transparent: ${look.bg}`);
    expectThat(r > 150 && g > 150 && b > 150, `the dark grey text turned light: ${look.fg}`);
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await browser.close();
  await server.close();
  await new Promise((r) => other.close(r));
}

report(failures, `frame: all checks passed; ${shots.length} screenshots in ${out}`);
