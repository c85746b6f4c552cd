// The calendar tab in Chromium against the real engine and the fake service, the demo mailbox
// signed in: once the mail tab has shown Sent and Archive (the calendar reads only the store), the
// demo mail in month and week, a chip opening the day panel and the reader with the body in its
// frame, Open in Mail, Fetch older mail filling a month that was empty, and preferences that
// survive a reload.
import { report } from "./browser.mjs";
import { shotChecks, signedInDemo, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
/** A step; when it fails, the page as it stood is kept beside the screenshots. */
const { expectThat, step } = shotChecks(app, () => current);

const folder = (page, name) =>
  page.getByRole("group", { name: "Folders" }).getByRole("button", { name: new RegExp(`^${name}\\b`) });
const rows = (page) => page.getByRole("region", { name: "Messages" }).locator(".kw-row");
const summary = (page) => page.locator(".kw-cal-head .kw-cal-muted");
const counts = async (page) =>
  /^(\d+) received · (\d+) sent$/
    .exec((await summary(page).textContent()) ?? "")
    ?.slice(1)
    .map(Number) ?? null;

try {
  await app.engine();
  const page = await app.open();
  current = page;
  await signedInDemo(page);

  await step("the mail tab passes Sent and Archive", async () => {
    // The first sync stores the inbox only; showing a folder has the sync pass it.
    for (const name of ["Sent", "Archive"]) {
      await folder(page, name).click();
      await until(
        `${name} is stored`,
        async () =>
          ((await app.call("list", { query: { folder: name.toLowerCase(), limit: 1 } })).ok?.rows?.length ?? 0) > 0,
        20000,
      );
    }
    await folder(page, "Inbox").click();
    await rows(page).first().waitFor({ timeout: 20000 });
  });

  await step("the demo mail in month and week", async () => {
    await page.getByRole("tab", { name: "Calendar" }).click();
    await until("the month's counts", async () => {
      const c = await counts(page);
      return c !== null && c[0] > 0 && c[1] > 0;
    });
    expectThat((await page.locator(".kw-cal-cells .kw-cal-chip").count()) > 0, "the month grid shows chips");
    shots.push(...(await app.shoot(page, "calendar-month")));
    await page.keyboard.press("w");
    await page.locator(".kw-cal-week").waitFor();
    await until("the week's chips", async () => (await page.locator(".kw-cal-week .kw-cal-wchip").count()) > 0);
    shots.push(...(await app.shoot(page, "calendar-week")));
    await page.keyboard.press("m");
    await page.locator(".kw-cal-month").waitFor();
  });

  let subject = "";
  await step("a chip opens the day panel and the reader", async () => {
    const chip = page.locator(".kw-cal-cells .kw-cal-chip").first();
    subject = (await chip.locator(".kw-cal-subject").textContent()) ?? "";
    await chip.click();
    const reader = page.getByRole("dialog", { name: subject });
    await reader.waitFor();
    await until(
      "the body in its frame or as text",
      async () => (await reader.locator("iframe, .kw-thread-paragraph").count()) > 0,
    );
    expectThat((await page.locator(".kw-cal-day").count()) === 1, "the day panel is open");
    shots.push(...(await app.shoot(page, "calendar-reader")));
    await page.getByRole("button", { name: "Close dialog" }).click();
    await reader.waitFor({ state: "detached" });
    shots.push(...(await app.shoot(page, "calendar-day")));
  });

  await step("Open in Mail shows it in the mail tab", async () => {
    await page.locator(".kw-cal-dayrow.kw-active").click();
    await page.getByRole("dialog", { name: subject }).waitFor();
    await page.getByRole("button", { name: "Open in Mail" }).click();
    await until(
      "the mail tab",
      async () => (await page.getByRole("tab", { name: "Mail" }).getAttribute("aria-selected")) === "true",
    );
    await page.locator(".kw-thread-subject", { hasText: subject }).waitFor();
  });

  await step("Fetch older mail fills a month that was empty", async () => {
    // The month of 170 days ago: only the demo's oldest inbox mail (100 to 200 days old) falls
    // there, and the first sync left it on the service.
    await page.getByRole("tab", { name: "Calendar" }).click();
    await page.locator(".kw-cal-month").waitFor();
    await page.locator(".kw-cal-head h2").click();
    await page.keyboard.press("t");
    const back = await page.evaluate(() => {
      const now = new Date();
      const then = new Date(now.getTime() - 170 * 86400000);
      return (now.getFullYear() - then.getFullYear()) * 12 + now.getMonth() - then.getMonth();
    });
    for (let i = 0; i < back; i++) await page.keyboard.press("ArrowLeft");
    await until("the empty month", async () => (await counts(page))?.join() === "0,0");
    expectThat(
      (await page.locator(".kw-cal-cells .kw-cal-chip").count()) === 0,
      "the month shows no chips before the fetch",
    );
    await page.locator(".kw-cal-rail").getByRole("button", { name: "Fetch older mail" }).click();
    await until("the month's older mail", async () => ((await counts(page))?.[0] ?? 0) > 0, 20000);
    expectThat((await page.locator(".kw-cal-cells .kw-cal-chip").count()) > 0, "the month shows chips after the fetch");
    await page.keyboard.press("t");
  });

  await step("preferences survive a reload", async () => {
    await page.getByRole("tab", { name: "Calendar" }).click();
    await page.getByRole("switch", { name: "Show times" }).check();
    await page.locator(".kw-cal-rail").getByRole("radio", { name: "Week" }).click();
    await page.reload();
    await page.getByRole("tab", { name: "Calendar" }).click();
    await page.locator(".kw-cal-week").waitFor();
    expectThat(await page.getByRole("switch", { name: "Show times" }).isChecked(), "Show times is kept");
  });
  await page.context().close();
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `calendar: all checks passed; ${shots.length} screenshots in ${app.out}`);
