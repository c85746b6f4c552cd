// Renders the UI kit gallery in Chromium in both themes and saves the screenshots under --out.
// Fails when the page throws or logs an error, or when the theme or fonts did not take effect.
import { join } from "node:path";
import { launchChromium, outDir, report, serveFolder, testPages, watchErrors } from "./browser.mjs";

const out = outDir("gallery");
const site = testPages(out);

const failures = [];
const server = await serveFolder(site);
const browser = await launchChromium();
try {
  // One page for every shot: opening a page costs seconds on a busy machine, a navigation does not.
  const page = await browser.newPage({ viewport: { width: 1200, height: 1500 } });
  const errors = watchErrors(page);
  // Overlays at their asked-for widths: a dialog asked for 440 and a drawer asked for the default.
  const OVERLAYS = { "": null, dialog: 572, drawer: 644 };
  for (const theme of ["light", "dark"]) {
    for (const [overlay, width] of Object.entries(OVERLAYS)) {
      errors.length = 0;
      await page.goto(`${server.url}/gallery/?theme=${theme}&overlay=${overlay}`, { waitUntil: "load" });
      await page.waitForSelector(".kw-page-title"); // rendered
      await page.evaluate(() => document.fonts.ready);
      if (!overlay) await page.focus("#reason"); // keyboard focus opens its tooltip at once
      if (overlay) await page.waitForTimeout(300); // the 260 ms slide-in
      const facts = await page.evaluate(() => ({
        bg: getComputedStyle(document.body).backgroundColor,
        dark: document.documentElement.classList.contains("dark"),
        inter: document.fonts.check('14px "Inter"'),
        overlayWidth: document.querySelector('[role="dialog"]')?.getBoundingClientRect().width ?? null,
        tooltip: document.querySelector('[role="tooltip"]')?.textContent ?? null,
      }));
      const name = `gallery-${theme}${overlay ? `-${overlay}` : ""}.png`;
      await page.screenshot({ path: join(out, name), fullPage: true });
      const expectBg = theme === "dark" ? "rgb(13, 15, 18)" : "rgb(245, 246, 249)";
      if (facts.bg !== expectBg) failures.push(`${name}: body background ${facts.bg}, expected ${expectBg}`);
      if (facts.dark !== (theme === "dark")) failures.push(`${name}: dark class ${facts.dark}`);
      if (!facts.inter) failures.push(`${name}: the Inter font did not load`);
      if (facts.overlayWidth !== width)
        failures.push(`${name}: ${overlay || "no overlay"} is ${facts.overlayWidth} px wide, expected ${width}`);
      if (!overlay && facts.tooltip !== "Add a recipient first") failures.push(`${name}: tooltip ${facts.tooltip}`);
      failures.push(...errors.map((e) => `${name}: ${e}`));
      console.log(`saved ${join(out, name)}`);
    }
  }

  // The select menu in a real layout: a 150 px select near the bottom opens upwards, 200 px wide.
  errors.length = 0;
  await page.setViewportSize({ width: 800, height: 600 });
  await page.goto(`${server.url}/gallery/`, { waitUntil: "networkidle" });
  await page.evaluate(() => {
    const s = document.createElement("select");
    s.id = "probe";
    s.innerHTML =
      "<option>One</option><option selected>Two</option><option disabled>Three</option><option>Four</option>";
    Object.assign(s.style, { position: "fixed", left: "20px", bottom: "20px", width: "150px" });
    document.body.appendChild(s);
  });
  await page.click("#probe");
  const menu = await page.evaluate(() => {
    const m = document.querySelector(".kw-select-menu");
    return (
      m && {
        placement: m.dataset.placement,
        width: m.getBoundingClientRect().width,
        highlighted: m.querySelector('[aria-selected="true"]')?.textContent,
      }
    );
  });
  if (!menu || menu.placement !== "above" || menu.width !== 200 || menu.highlighted !== "Two")
    failures.push(`select menu: ${JSON.stringify(menu)}`);
  await page.keyboard.press("ArrowDown"); // skips the disabled option
  await page.keyboard.press("Enter");
  const chosen = await page.evaluate(() => document.getElementById("probe").value);
  if (chosen !== "Four") failures.push(`select menu chose ${chosen}, expected Four`);
  failures.push(...errors.map((e) => `select menu: ${e}`));

  // What assistive technology gets: Chromium's own accessibility tree of the gallery.
  errors.length = 0;
  await page.goto(`${server.url}/gallery/?overlay=dialog`, { waitUntil: "load" });
  await page.waitForSelector('[role="dialog"]');
  const cdp = await page.context().newCDPSession(page);
  const tree = async () => (await cdp.send("Accessibility.getFullAXTree")).nodes.filter((n) => !n.ignored);
  const prop = (n, name) => n.properties?.find((p) => p.name === name)?.value;
  const find = (nodes, role, name) => nodes.find((n) => n.role?.value === role && n.name?.value === name);
  const expectNode = (nodes, role, name, want = {}) => {
    const n = find(nodes, role, name);
    if (!n) return failures.push(`accessibility tree: no ${role} named ${JSON.stringify(name)}`);
    const description = n.description?.value ?? "";
    if ("description" in want && description !== want.description)
      failures.push(
        `accessibility tree: ${role} ${JSON.stringify(name)} is described as ${JSON.stringify(description)}`,
      );
    if ("invalid" in want && String(prop(n, "invalid")?.value) !== want.invalid)
      failures.push(
        `accessibility tree: ${role} ${JSON.stringify(name)} invalid ${JSON.stringify(prop(n, "invalid"))}`,
      );
    return n;
  };
  let nodes = await tree();
  expectNode(nodes, "dialog", "Settings");
  expectNode(nodes, "button", "Disabled with a reason", { description: "Add a recipient first" });
  expectNode(nodes, "button", "Search", { description: "" });
  expectNode(nodes, "textbox", "E-mail", {
    description: "For shared devices: the password is not kept on this device.",
    invalid: "false",
  });
  expectNode(nodes, "textbox", "Password", { description: "That password is not right.", invalid: "true" });
  for (const row of ["Quarterly report.pdf", "Team photo.jpg", "notes.txt"]) expectNode(nodes, "row", row);
  // The select menu: the select stays the combo box, pointing at the highlighted option of the
  // list box it opened. (Chromium reports a select's expanded state from its own popup, so the
  // aria-expanded the menu sets is checked in the unit tests.)
  await page.keyboard.press("Escape");
  await page.waitForSelector('[role="dialog"]', { state: "detached" });
  // Scrolled into view first, and the scroll's events let through, since a scroll closes the menu.
  await page.locator("select").first().scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.click("select");
  await page
    .waitForSelector('[role="listbox"]', { timeout: 5000 })
    .catch(() => failures.push("select menu: no list box opened"));
  nodes = await tree();
  const combo = expectNode(nodes, "combobox", "Theme");
  const listbox = expectNode(nodes, "listbox", "Theme");
  const active = combo && prop(combo, "activedescendant")?.relatedNodes?.[0]?.backendDOMNodeId;
  const option = nodes.find((n) => n.backendDOMNodeId === active);
  if (option?.role?.value !== "option" || option?.name?.value !== "System")
    failures.push(`accessibility tree: active option ${JSON.stringify(option?.name?.value)}`);
  if (
    listbox &&
    !nodes.some((n) => n.role?.value === "option" && n.name?.value === "Dark" && n.parentId === listbox.nodeId)
  )
    failures.push("accessibility tree: the list box lacks its options");
  failures.push(...errors.map((e) => `accessibility tree: ${e}`));
} finally {
  await browser.close();
  await server.close();
}

report(failures, "gallery: all checks passed");
