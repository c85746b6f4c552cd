// Writing mail in Chromium against the real engine and the fake service, the demo mailbox signed
// in: an inline reply sent with undo, undone and reopened, then sent with undo off into Sent; a new
// message sent later into Scheduled; a kw-mailto event's pre-filled message; Discard; a draft left
// with text found in Drafts and continued; a template chosen, its variables filled and previewed.
// Screenshots in --out.
import { report } from "./browser.mjs";
import { checks, signedInDemo as signedIn, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
const { expectThat, step } = checks(failures);

const THREAD = "Photos from the lake weekend";
const REPLY_TEXT = "The canoe one is my favourite too.";

const rows = (page) => page.getByRole("region", { name: "Messages" }).locator(".kw-row");
const reader = (page) => page.getByRole("region", { name: "Reading pane" });
const folder = (page, name) =>
  page.getByRole("group", { name: "Folders" }).getByRole("button", { name: new RegExp(`^${name}\\b`) });
const full = (page) => page.getByRole("region", { name: "New message" });
const flash = (page) => reader(page).locator(".kw-reader-flash");

/** Rows of a folder as the engine lists them. */
async function listed(folderId) {
  const answer = await app.call("list", {
    query: { folder: folderId, accountId: null, filter: "all", label: null, limit: 500 },
  });
  return answer.ok?.rows ?? [];
}

async function newMessage(page) {
  await page.getByRole("button", { name: "New message" }).first().click();
  await full(page).waitFor();
  await full(page).getByLabel("To").waitFor();
}

try {
  await app.engine();
  const page = await app.open();
  await signedIn(page);
  await app.call("setSetting", { key: "undo_send", value: "on" });

  await step("Reply opens the inline composer with the greeting and the caret at its end", async () => {
    await rows(page).filter({ hasText: THREAD }).first().click();
    await reader(page).getByRole("heading", { name: THREAD }).waitFor({ timeout: 15000 });
    await reader(page).getByRole("button", { name: "Reply", exact: true }).click();
    const box = reader(page).getByRole("textbox", { name: "Write your reply" });
    await box.waitFor();
    await until("the body has the focus", () => box.evaluate((el) => document.activeElement === el));
    const { value, caret } = await box.evaluate((el) => ({ value: el.value, caret: el.selectionStart }));
    expectThat(
      /^Hi .+ — $/.test(value) && caret === value.length,
      `the greeting with the caret at its end: ${JSON.stringify({ value, caret })}`,
    );
    await page.keyboard.type(REPLY_TEXT);
    shots.push(...(await app.shoot(page, "compose-inline-reply")));
  });

  await step("Send gives the reply flash with Undo; Undo reopens the draft in the full composer", async () => {
    await reader(page).getByRole("button", { name: "Send", exact: true }).click();
    await flash(page).getByText("Reply sent from demo@kestrelwing.test. Delivery status shows in Sent.").waitFor();
    const undo = flash(page).getByRole("button", { name: "Undo" });
    await undo.waitFor();
    shots.push(...(await app.shoot(page, "compose-undo-flash")));
    await undo.click();
    const body = full(page).getByRole("textbox", { name: "Write your message" });
    await body.waitFor();
    expectThat((await body.inputValue()).includes(REPLY_TEXT), "the reopened draft holds the reply's text");
  });

  await step("with undo off, Send puts the reply in Sent", async () => {
    await app.call("setSetting", { key: "undo_send", value: "off" });
    await full(page).getByRole("button", { name: "Send", exact: true }).click();
    await flash(page)
      .getByText(/^Sent to .+ from demo@kestrelwing\.test\.$/)
      .waitFor();
    expectThat((await flash(page).getByRole("button", { name: "Undo" }).count()) === 0, "no Undo without the window");
    await until(
      "the reply is in Sent",
      async () => {
        await app.call("refresh", { accountId: null, folder: "sent" }).catch(() => {});
        return (await listed("sent")).some((r) => (r.snippet ?? "").includes("canoe one is my favourite too"));
      },
      20000,
    );
  });

  await step("a new message sent later is scheduled and listed in Scheduled", async () => {
    await newMessage(page);
    await full(page).getByLabel("To").fill("tess@example.org");
    await full(page).getByLabel("Subject").fill("Plans for Saturday");
    await full(page).getByRole("textbox", { name: "Write your message" }).fill("Shall we meet at ten?");
    shots.push(...(await app.shoot(page, "compose-full")));
    await full(page).getByRole("button", { name: "Insert a link" }).click();
    await page.getByRole("dialog", { name: "Insert a link" }).getByLabel("Web address").fill("example.org/map");
    shots.push(...(await app.shoot(page, "compose-link-popover")));
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Insert a link" }).waitFor({ state: "detached" });
    await full(page).getByRole("button", { name: "Send later" }).click();
    const menu = page.getByRole("menu", { name: "Send later options" });
    await menu.waitFor();
    shots.push(...(await app.shoot(page, "compose-send-later")));
    await menu.getByRole("menuitem", { name: /^Tomorrow morning/ }).click();
    await flash(page)
      .getByText(/^Scheduled to tess@example\.org for .+\.$/)
      .waitFor({ timeout: 15000 });
    await until(
      "the message is in Scheduled",
      async () => (await listed("scheduled")).some((r) => r.subject === "Plans for Saturday"),
      20000,
    );
    await folder(page, "Scheduled").click();
    await rows(page).filter({ hasText: "Plans for Saturday" }).first().waitFor({ timeout: 15000 });
    await folder(page, "Inbox").click();
  });

  await step("a kw-mailto event opens a pre-filled composer; Discard flashes", async () => {
    await page.evaluate(() =>
      window.dispatchEvent(
        new CustomEvent("kw-mailto", {
          detail: "mailto:ivo@example.org?subject=Quick%20question&body=Hello%0D%0Athere",
        }),
      ),
    );
    await full(page).getByLabel("Subject").waitFor();
    await until(
      "the fields are filled",
      async () => (await full(page).getByLabel("Subject").inputValue()) === "Quick question",
    );
    expectThat((await full(page).getByLabel("To").inputValue()) === "ivo@example.org", "To is filled");
    expectThat(
      (await full(page).getByRole("textbox", { name: "Write your message" }).inputValue()) === "Hello\nthere",
      "the body is filled",
    );
    await full(page).getByRole("button", { name: "Discard" }).click();
    await flash(page).getByText("Draft discarded.").waitFor();
  });

  await step("a draft left with text is in Drafts and continues", async () => {
    await newMessage(page);
    await full(page).getByLabel("Subject").fill("Left for later");
    await full(page).getByRole("textbox", { name: "Write your message" }).fill("Half a thought");
    await full(page).getByText("Draft saved").waitFor({ timeout: 10000 });
    await folder(page, "Drafts").click();
    const row = rows(page).filter({ hasText: "Left for later" }).first();
    await row.waitFor({ timeout: 15000 });
    await row.click();
    const subject = full(page).getByLabel("Subject");
    await subject.waitFor();
    await until("the draft continues", async () => (await subject.inputValue()) === "Left for later");
    expectThat(
      (await full(page).getByRole("textbox", { name: "Write your message" }).inputValue()) === "Half a thought",
      "the body came back",
    );
    await folder(page, "Inbox").click();
  });

  await step("a template's variables fill its live preview", async () => {
    await newMessage(page);
    await full(page).getByLabel("To").fill("tess@example.org");
    await full(page).getByRole("button", { name: "Use a template" }).click();
    const picker = page.getByRole("dialog", { name: "Choose a template" });
    await picker.getByRole("button", { name: /^Welcome/ }).click();
    const panel = full(page).getByRole("group", { name: "Template fields" });
    await panel.waitFor();
    const name = panel.locator("#kw-tpl-var-first_name");
    await name.waitFor();
    await name.fill("Tess");
    const preview = full(page).locator(".kw-compose-preview").frameLocator("iframe");
    await until(
      "the preview names Tess",
      async () =>
        (
          (await preview
            .locator("body")
            .textContent()
            .catch(() => "")) ?? ""
        ).includes("Tess"),
      10000,
    );
    shots.push(...(await app.shoot(page, "compose-template")));
    await full(page).getByRole("button", { name: "Write my own message" }).click();
    await full(page).getByRole("textbox", { name: "Write your message" }).waitFor();
    await full(page).getByRole("button", { name: "Discard" }).click();
  });
  await page.context().close();
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `compose: all checks passed; ${shots.length} screenshots in ${app.out}`);
