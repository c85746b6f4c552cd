// The agents tab in Chromium, the demo mailbox signed in on the real engine. The harness's
// stand-in for the shell (its user script, injected before the page's scripts) forwards `mail` and
// the engine's events to kw-devbridge and answers the other commands as the shell does; here it
// records the Pollenroom commands, and the test plays Pollenroom's part by sending "pollenroom"
// events. Screenshots in --out.
import { report } from "./browser.mjs";
import { checks, signedInDemo as signedIn, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
const { expectThat, step } = checks(failures);

const ERROR = {
  state: "error",
  title: "Pollenroom could not start",
  body: "Pollenroom needs Node.js 20 or later on this computer.",
  link: { label: "Get Node.js", url: `${app.fake.api}/about-node` },
  log: "node: not found\nexit status 127",
};

/** The Pollenroom commands the page sent, in order. */
const rooms = () => app.commands.filter((c) => c.cmd.startsWith("pollenroom_"));
const named = (cmd) => rooms().filter((c) => c.cmd === cmd);
const places = () => named("pollenroom_place").map((c) => c.args.rect);
const pane = (page) => page.locator(".kw-agents-pane");
const box = (page) =>
  pane(page).evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { x: b.left, y: b.top, width: b.width, height: b.height };
  });
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
/** Waits until the last rectangle sent is the pane's box, then for the slide and a poll to pass. */
async function placedOverPane(page, what) {
  await until(what, async () => same(places().at(-1), await box(page)));
  await page.waitForTimeout(1100);
  expectThat(same(places().at(-1), await box(page)), `${what}: the last rectangle is the pane's box`);
}

try {
  await app.engine();
  const page = await app.open();
  await signedIn(page);

  await step("Ctrl+6 asks the status, then starts Pollenroom", async () => {
    await page.keyboard.press("Control+6");
    await pane(page).getByText("Starting… the first start takes a while").waitFor();
    await until("the start is sent", async () => named("pollenroom_start").length === 1);
    const order = rooms()
      .map((c) => c.cmd)
      .filter((c) => c === "pollenroom_status" || c === "pollenroom_start");
    expectThat(same(order, ["pollenroom_status", "pollenroom_start"]), `the status question comes first: ${order}`);
    expectThat(
      same(
        named("pollenroom_theme").map((c) => c.args),
        [{ dark: false }],
      ),
      "the light look is sent once",
    );
    await placedOverPane(page, "the rectangle follows the pane");
    const rail = page.locator(".kw-agents-rail");
    expectThat(
      (await rail.getByRole("status").textContent()) === "Starting… the first start takes a while",
      "the rail says it is starting",
    );
    expectThat(await rail.getByRole("button", { name: "New agent" }).isDisabled(), "the pages wait for Pollenroom");
    shots.push(...(await app.shoot(page, "agents-starting")));
  });

  await step("leaving and returning while starting starts nothing", async () => {
    const before = places().length;
    await page.keyboard.press("Control+1");
    await until("leaving hides the window", async () => places().length > before && places().at(-1) === null);
    await page.keyboard.press("Control+6");
    await placedOverPane(page, "back on the tab");
    expectThat(named("pollenroom_start").length === 1, `one start only: ${named("pollenroom_start").length}`);
    expectThat(
      places()
        .slice(before)
        .filter((r) => r === null).length === 1,
      "leaving sent null once",
    );
  });

  await step("open: the pages go to Pollenroom's routes", async () => {
    await app.emit("pollenroom", { state: "open" });
    const rail = page.locator(".kw-agents-rail");
    await rail.getByRole("status").getByText("Running").waitFor();
    await rail.getByRole("button", { name: "New agent" }).click();
    await until("the route is sent", async () => named("pollenroom_go").length === 1);
    expectThat(
      same(named("pollenroom_go")[0].args, { page: "#/new" }),
      `the route: ${JSON.stringify(named("pollenroom_go"))}`,
    );
  });

  await step("Settings hides the window, closing it shows it again", async () => {
    await page.getByRole("button", { name: "Settings" }).first().click();
    await page.getByRole("dialog").first().waitFor();
    await until("a null rectangle", async () => places().at(-1) === null);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await placedOverPane(page, "Settings closed");
  });

  await step("one keyboard step of the rail's resize handle sends one new rectangle", async () => {
    const before = places().length;
    const was = await box(page);
    await page.getByRole("separator", { name: "Resize the sidebar" }).focus();
    await page.keyboard.press("ArrowRight");
    await until("the pane moves", async () => (await box(page)).x === was.x + 16);
    await page.waitForTimeout(1200);
    const now = await box(page);
    expectThat(
      same(places().slice(before), [now]),
      `one new rectangle, the pane's: ${JSON.stringify(places().slice(before))} vs ${JSON.stringify(now)}`,
    );
  });

  await step("the dark look is sent once", async () => {
    const before = named("pollenroom_theme").length;
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await page.waitForTimeout(600);
    const dark = named("pollenroom_theme").slice(before);
    expectThat(
      same(
        dark.map((c) => c.args),
        [{ dark: true }],
      ),
      `dark true once: ${JSON.stringify(dark)}`,
    );
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
  });

  await step("an error shows its block, its log and its link", async () => {
    await app.emit("pollenroom", ERROR);
    const block = pane(page).getByRole("alert");
    await block.getByRole("heading", { name: ERROR.title }).waitFor();
    await block.getByText(ERROR.body).waitFor();
    await block.getByText("Show log").click();
    const log = block.locator("pre");
    await log.waitFor();
    expectThat((await log.textContent()) === ERROR.log, "the log is shown as it came");
    expectThat(
      (await log.evaluate((el) => getComputedStyle(el).fontFamily)).includes("Mono"),
      "the log is in monospace",
    );
    expectThat(
      (await page.locator(".kw-agents-rail").getByRole("status").textContent()) === ERROR.title,
      "the rail names the error",
    );
    shots.push(...(await app.shoot(page, "agents-error")));
    const visit = page.context().waitForEvent("page");
    await block.getByRole("button", { name: "Get Node.js" }).click();
    await (await visit).waitForEvent("close");
    expectThat(same(app.opened, [ERROR.link.url]), `the link opened in the browser: ${app.opened}`);
    const starts = named("pollenroom_start").length;
    await block.getByRole("button", { name: "Try again" }).click();
    await pane(page).getByText("Starting… the first start takes a while").waitFor();
    await until("Try again starts once more", async () => named("pollenroom_start").length === starts + 1);
  });
  await page.context().close();
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `agents: all checks passed; ${shots.length} screenshots in ${app.out}`);
