// The recurring tab in Chromium against the real engine and the fake service, the demo mailbox
// signed in: the two demo sends, a history with its failed recipient, pause and resume, skip next,
// send now until the run is sent, a new weekly send, an edit, and the first-run panel once every
// send is deleted.
import { report } from "./browser.mjs";
import { shotChecks, signedInDemo, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
/** A step; when it fails, the page as it stood is kept beside the screenshots. */
const { expectThat, step } = shotChecks(app, () => current);

const list = (page) => page.getByRole("region", { name: "Recurring" });
const row = (page, name) =>
  list(page)
    .getByRole("button")
    .filter({ has: page.locator("strong", { hasText: name }) });
const flash = (page) => page.locator(".kw-rec-main .kw-notice-text");
const ACCOUNT = "demo@kestrelwing.test";

async function sendNamed(name) {
  const sends = (await app.call("recurringList", { accountId: await accountId() })).ok ?? [];
  return sends.find((s) => s.name === name);
}
let account = null;
async function accountId() {
  account ??= (await app.call("accounts", {})).ok.find((a) => a.address === ACCOUNT).id;
  return account;
}

try {
  await app.engine();
  const page = await app.open();
  current = page;
  await signedInDemo(page);
  await page.getByRole("tab", { name: "Recurring" }).click();

  await step("the demo sends and a history", async () => {
    await row(page, "Monday welcome").waitFor();
    await row(page, "Monthly update to the choir").waitFor();
    expectThat((await list(page).getByText("2 schedules").count()) === 1, "the list counts two schedules");
    await row(page, "Monday welcome").click();
    const history = page.getByRole("button", { name: /1 of 2 sent/ });
    await history.click();
    await page.getByText("Mailbox full").waitFor();
    shots.push(...(await app.shoot(page, "recurring-detail")));
  });

  await step("pause and resume", async () => {
    await page.getByRole("button", { name: "Pause", exact: true }).click();
    await until(
      "the pause flash",
      async () => (await flash(page).textContent()) === "Paused. Nothing goes until you resume.",
    );
    await page.getByRole("button", { name: "Resume", exact: true }).click();
    await until("the resume flash", async () =>
      /^Resumed — next send \w{3}, /.test((await flash(page).textContent()) ?? ""),
    );
  });

  await step("skip next", async () => {
    const before = (await sendNamed("Monday welcome")).nextRunAt;
    await page.getByRole("button", { name: "Skip next" }).click();
    await until("the skip flash", async () =>
      /^Skipped\. Next send \w{3}, /.test((await flash(page).textContent()) ?? ""),
    );
    const after = (await sendNamed("Monday welcome")).nextRunAt;
    expectThat(
      Date.parse(after) - Date.parse(before) === 7 * 86400000,
      `skip moves the next send a week on (${before} → ${after})`,
    );
  });

  await step("send now until the run is sent", async () => {
    await page.getByRole("button", { name: "Send now" }).click();
    await until("the send-now flash", async () => (await flash(page).textContent()) === "Sending to everyone now.");
    await page.locator(".kw-rec-head").getByText("Sending now…").waitFor();
    await page.locator(".kw-rec-head").getByText("Last send reached everyone").waitFor({ timeout: 15000 });
    expectThat(
      await page.getByRole("button", { name: "Send now" }).isEnabled(),
      "Send now is back once the run is sent",
    );
  });

  await step("a new weekly send", async () => {
    await page.getByRole("button", { name: "New recurring email" }).click();
    await page.getByRole("combobox", { name: "Template" }).selectOption({ label: "Monthly update" });
    expectThat(
      (await page.getByRole("textbox", { name: "Name" }).inputValue()) === "Monthly update",
      "the template's name fills the name",
    );
    await page.getByRole("radio", { name: /Every week/ }).click();
    await page.getByRole("radio", { name: "Wednesday" }).click();
    const people = page.getByRole("combobox", { name: "To" });
    await people.click();
    await page.keyboard.type("maren.holt@papermill.test");
    await page.keyboard.press("Enter");
    await people.evaluate((input) => {
      const data = new DataTransfer();
      data.setData("text", '"Jonas Aalto" <jonas@papermill.test>\nnot-an-address');
      input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await page.getByText("“not-an-address” is not an email address.").waitFor();
    await people.fill("");
    await page.locator(".kw-rec-section", { hasText: "{{month}}" }).locator("input").fill("March");
    await page.locator(".kw-rec-tiles .kw-tile").first().scrollIntoViewIfNeeded();
    shots.push(...(await app.shoot(page, "recurring-editor")));
    await page.getByRole("button", { name: "Start sending" }).click();
    await until("the created flash", async () =>
      /^“Monthly update” is set — next send Wed, /.test((await flash(page).textContent()) ?? ""),
    );
    const made = await sendNamed("Monthly update");
    expectThat(
      made?.recipients.length === 2 && made.variables.month === "March" && made.rule.weekday === 3,
      `the send is saved as edited: ${JSON.stringify(made)}`,
    );
  });

  await step("an edit", async () => {
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    const name = page.getByRole("textbox", { name: "Name" });
    await until("the form is filled", async () => (await name.inputValue()) === "Monthly update");
    await name.fill("Weekly update");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await until("the saved flash", async () => (await flash(page).textContent()) === "Saved.");
    await row(page, "Weekly update").waitFor();
  });

  await step("deleting every send shows the first-run panel", async () => {
    app.dialogs.answer = true;
    for (const name of ["Weekly update", "Monday welcome", "Monthly update to the choir"]) {
      await row(page, name).click();
      await page.getByRole("button", { name: "Delete", exact: true }).click();
      await row(page, name).waitFor({ state: "detached" });
    }
    await page.getByText("Nothing repeats yet", { exact: true }).waitFor();
    shots.push(...(await app.shoot(page, "recurring-first-run")));
  });
  await page.context().close();
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `recurring: all checks passed; ${shots.length} screenshots in ${app.out}`);
