// Personalised e-mails in Chromium against the real engine and the fake service, signed in as the
// demo workspace (team@kestrelwing.test): an audience's Write to everyone here with its skipped
// people, the preview, an edited opening line, the two-step send, Email AI's draft, a template
// whose HTML shows a contact's role as text, a text saved and published as a template; then the
// enriched company's composer with its AI line, a bounced person and a send, the merge-fields card,
// and a Viewer's blocked send. The fake's local AI bridge answers this loopback page's probes; the
// server's AI writes the opening lines and, picked in the panel, Email AI's draft.
import { report } from "./browser.mjs";
import { shotChecks, signedInTeam, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
const { expectThat, step } = shotChecks(app, () => current);

const content = (page) => page.locator(".kw-contacts-content");
const COMPANY = "Papermill Print Co.";

/** A workspace request through the engine, as the page's fetch hook sends one. */
function workspace(method, path, body) {
  const text = body === undefined ? null : Buffer.from(JSON.stringify(body)).toString("base64");
  return app.call("workspaceRequest", {
    accountId: null,
    request: {
      method,
      path,
      contentType: text ? "application/json" : null,
      accept: null,
      idempotencyKey: null,
      body: text,
    },
  });
}

async function openProfile(page) {
  await page.getByRole("tab", { name: "Contacts" }).click();
  await content(page)
    .getByRole("tab", { name: /^Companies/ })
    .click();
  await content(page).locator("table.kw-co-table").getByText(COMPANY).click({ timeout: 20000 });
  await content(page)
    .getByRole("heading", { level: 1, name: /Papermill Print Co\./ })
    .waitFor();
}

try {
  if (!app.fake.aiBridge) throw new Error("the fake service was started without its AI bridge");
  await app.engine();
  const page = await app.open({ storage: { "kestrelwing-ai-bridge-url": app.fake.aiBridge } });
  current = page;
  const many = page.getByRole("dialog", { name: "Write to many · Suppliers" });
  const preview = many.getByRole("region", { name: "Preview" });
  const sendOf = (dialog) => dialog.locator(".kw-pm-actions").getByRole("button", { name: /^(Send|Sent)/ });

  await step(
    "an audience's Write to everyone here reads who it reaches and skips the bounced and unsubscribed",
    async () => {
      await signedInTeam(page);
      // The template step shows this contact's role; the page must show it as text.
      const patched = await workspace("PATCH", "/contacts/ct-demo-1", { role: "<b>x</b>" });
      expectThat(patched.ok?.status === 200, `the role was set: ${JSON.stringify(patched)}`);
      await page.getByRole("tab", { name: "Contacts" }).click();
      await content(page)
        .getByRole("button", { name: /^Suppliers/ })
        .click({ timeout: 20000 });
      await content(page).getByRole("button", { name: "Write to everyone here" }).click();
      await many.getByText("13 people at 7 companies · audience Suppliers").waitFor({ timeout: 15000 });
      await many.getByText("11 ready").waitFor();
      await many.getByText("2 skipped", { exact: true }).waitFor();
      const row = (name) =>
        many.getByRole("region", { name: "Everyone" }).getByRole("listitem").filter({ hasText: name });
      await row("Sven Lindgren").getByText("Bounced earlier — on the suppression list").waitFor();
      await row("Dmitri Lindgren").getByText("Unsubscribed from your emails").waitFor();
      await preview.getByText("Preview for Ada Lindgren · Papermill Print Co.").waitFor();
      await preview.getByText("Team Kestrelwing <demo@kestrelwing.test>").waitFor();
      await many.getByText("Writes one email that fits all 13 people").waitFor();
      shots.push(...(await app.shoot(page, "write-to-many")));
    },
  );

  await step("the preview steps through people and an opening line is edited in place", async () => {
    await preview.getByRole("button", { name: "Next person" }).click();
    await preview.getByText("2/13").waitFor();
    await preview.getByText(/^Preview for Dmitri Lindgren/).waitFor();
    await preview.getByRole("button", { name: "Previous person" }).click();
    await preview.getByText("Preview for Ada Lindgren · Papermill Print Co.").waitFor();
    await preview.getByText("Opening line · from the profile").waitFor();
    await preview.getByRole("button", { name: /^Edit the opening line:/ }).click();
    await preview
      .getByRole("textbox", { name: "Opening line · from the profile" })
      .fill("We loved the Harwick Almanac.");
    await page.keyboard.press("Enter");
    await preview.getByText("Opening line · edited by you").waitFor();
    await preview.locator(".kw-pm-body").getByText("We loved the Harwick Almanac.").waitFor();
    expectThat(await many.isVisible(), "Enter ended the edit, not the dialog");
  });

  await step("the send asks first, then queues every ready copy", async () => {
    await sendOf(many).click();
    await many.getByText("11 separate emails go out now.").waitFor();
    await many.getByRole("button", { name: "Yes, send 11" }).click();
    await many.getByText("11 queued").waitFor({ timeout: 15000 });
    await many.getByText("sven.lindgren@papermill.test — Bounced earlier — on the suppression list").waitFor();
    expectThat((await sendOf(many).textContent()) === "Sent", "the button reads Sent");
    await many.locator(".kw-pm-result").scrollIntoViewIfNeeded();
    shots.push(...(await app.shoot(page, "write-to-many-sent")));
  });

  await step("Email AI answers through the server's AI and its draft fills subject and body", async () => {
    const ai = many.locator(".kw-ai-panel");
    await ai.locator(".kw-ai-picker-button").click();
    await ai
      .getByRole("menu")
      .locator("section")
      .nth(1)
      .getByRole("menuitemradio", { name: /^Sonnet/ })
      .click();
    await ai.locator(".kw-ai-picker-button").getByText("server").waitFor();
    await ai.getByRole("textbox", { name: "What is this email for?" }).fill("A short intro to our newsletters");
    await ai.getByRole("button", { name: "Send" }).click();
    await ai.getByText(/^Draft proposed · Claude sonnet · API server/).waitFor({ timeout: 15000 });
    await ai.getByRole("button", { name: "Use this draft" }).click({ timeout: 15000 });
    await until(
      "the AI's subject",
      async () => (await many.getByLabel("Subject").inputValue()) === "A quick idea for {{company.name|your team}}",
    );
    expectThat(
      (await many.getByLabel("Email", { exact: true }).inputValue()).startsWith("Hi {{contact.first_name|there}},"),
      "the AI's body",
    );
    expectThat((await many.getByText("11 queued").count()) === 0, "the edit cleared the result");
  });

  await step("template mode shows the HTML filled, a role written as markup shown as text", async () => {
    await many.getByRole("radio", { name: "Use a template" }).click();
    const picker = many.getByRole("combobox", { name: "Template" });
    await picker.waitFor();
    const options = await picker.locator("option").allTextContents();
    expectThat(!options.includes("Autumn offer"), `the draft template is not offered: ${options}`);
    await picker.selectOption({ label: "Intro for a new supplier" });
    await until(
      "the template's subject",
      async () =>
        (await many.getByLabel("Subject").inputValue()) === "Hello from Kestrelwing, {{contact.first_name|there}}",
    );
    const frame = page.frameLocator('iframe[title="Template preview"]');
    await frame.getByText("We are writing to you as <b>x</b> at", { exact: false }).waitFor();
    expectThat((await frame.locator("b").count()) === 0, "the role is no markup in the frame");
    await frame.getByText("Your postal address", { exact: false }).waitFor();
    // In the dark look the recoloured text stands on the frame's dark background, not on white.
    await page.emulateMedia({ colorScheme: "dark" });
    await until(
      "the dark template frame",
      async () =>
        (await frame.locator("body").evaluate((b) => getComputedStyle(b).backgroundColor)) === "rgb(21, 23, 27)",
    );
    await page.emulateMedia({ colorScheme: "light" });
    shots.push(...(await app.shoot(page, "write-to-many-template")));
  });

  await step("Save as template publishes the text, which Use a template then offers", async () => {
    await many.getByRole("radio", { name: "Write" }).click();
    await many.getByRole("button", { name: "Save as template" }).click();
    expectThat(
      (await many.getByLabel("Template name").inputValue()) === "A quick idea for your team",
      "the name comes from the subject",
    );
    await many.getByRole("button", { name: "Save template" }).click();
    await many.getByText("Saved and published to Templates — it is under Use a template now.").waitFor();
    await many.getByRole("radio", { name: "Use a template" }).click();
    await until("the new template offered", async () =>
      (await many.getByRole("combobox", { name: "Template" }).locator("option").allTextContents()).includes(
        "A quick idea for your team",
      ),
    );
    await many.getByRole("button", { name: "Close dialog" }).click();
    await many.waitFor({ state: "detached" });
  });

  const composer = page.getByRole("dialog", { name: `Personalized email · ${COMPANY}` });
  await step(
    "the enriched company's composer writes to its default person with a line by AI, and a bounced person blocks",
    async () => {
      await openProfile(page);
      await content(page).getByRole("button", { name: "Write email" }).click();
      expectThat(
        (await composer.getByRole("radio", { name: "Ada Lindgren" }).getAttribute("aria-checked")) === "true",
        "Ada is the default person",
      );
      await composer.getByText("Opening line · written by AI").waitFor({ timeout: 15000 });
      await composer
        .getByRole("button", { name: "Edit the opening line: Loved what Papermill Print Co. shipped this spring." })
        .waitFor();
      await composer.getByRole("radio", { name: "Sven Lindgren" }).click();
      await composer
        .getByText(
          "sven.lindgren@papermill.test bounced earlier and is on the suppression list, so Kestrelwing will skip it.",
        )
        .waitFor();
      expectThat(
        (await sendOf(composer).getAttribute("aria-disabled")) === "true",
        "a bounced person's send is blocked",
      );
      await composer.getByRole("radio", { name: "Ada Lindgren" }).click();
      const send = composer.getByRole("button", { name: "Send to Ada" });
      await until("the send ready", async () => (await send.getAttribute("aria-disabled")) === null);
      await composer.getByRole("region", { name: "Preview" }).scrollIntoViewIfNeeded();
      shots.push(...(await app.shoot(page, "company-composer")));
      await send.click();
      await composer.getByText("Shows in Emails in a few seconds", { exact: false }).waitFor({ timeout: 15000 });
      await composer.getByText("queued", { exact: true }).waitFor();
      await composer.getByRole("button", { name: "Close dialog" }).click();
      await composer.waitFor({ state: "detached" });
    },
  );

  await step("the merge-fields card shows the profile's values", async () => {
    const card = content(page).locator(".kw-pm-card");
    await card.scrollIntoViewIfNeeded();
    await card.getByText("Values shown for Ada Lindgren.", { exact: false }).waitFor();
    const value = (field) =>
      card
        .locator(".kw-pm-card-row")
        .filter({ hasText: `{{${field}}}` })
        .locator("dd")
        .textContent();
    expectThat((await value("company.name")) === COMPANY, "the company's name");
    expectThat((await value("contact.first_name")) === "Ada", "the default person's first name");
    expectThat(
      (await value("ai.opening_line"))?.startsWith("Saw the news about Harwick Almanac"),
      "the first suggested line",
    );
    shots.push(...(await app.shoot(page, "merge-fields-card")));
  });

  await step("a Viewer's send says why it is blocked", async () => {
    await app.fake.command("role team@kestrelwing.test Viewer");
    await page.reload();
    await openProfile(page);
    await content(page).getByRole("button", { name: "Write email" }).click();
    const send = composer.getByRole("button", { name: "Send to Ada" });
    await until("the role known", async () => (await send.getAttribute("aria-disabled")) === "true", 15000);
    await send.hover();
    await page.getByText("Only Owners, Admins and Developers can send email. Your role is Viewer.").waitFor();
    await app.fake.command("role team@kestrelwing.test Owner");
  });
  await page.context().close();
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}
report(failures, `personalised e-mails: all checks passed; ${shots.length} screenshots in ${app.out}`);
