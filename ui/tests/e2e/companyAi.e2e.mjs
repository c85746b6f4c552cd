// Company AI in Chromium against the real engine, the fake service and its fake local AI bridge,
// signed in as the demo workspace (team@kestrelwing.test) with the server's AI switched off: the
// editor's AI pane probes the bridge by itself on this loopback page, pairs and connects; a
// question streams its activity and proposes changes; one applied field is saved to the profile;
// Re-enrich reads the site through the bridge and stores the run; a pairing refused in the
// bridge's terminal clears the remembered pairing; and with the server's AI back, the same
// question goes to the server's Claude once it is picked.
import { report } from "./browser.mjs";
import { shotChecks, signedInTeam, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
// A step that fails with the editor open leaves it, unsaved: the next steps open it afresh.
const { expectThat, step } = shotChecks(
  app,
  () => current,
  async () => {
    const editor = current.getByRole("dialog", { name: `Edit ${NAME}` });
    if (!(await editor.isVisible())) return;
    const back = editor.getByRole("button", { name: "Back to the form" });
    if (await back.isVisible()) await back.click({ timeout: 5000 });
    await editor.getByRole("button", { name: "Cancel" }).click({ timeout: 5000 });
    await editor.waitFor({ state: "detached", timeout: 5000 });
  },
);

const content = (page) => page.locator(".kw-contacts-content");
const NAME = "Papermill Print Co.";
const QUESTION = "Where are they based?";
// A 1×1 PNG: the company's own site, which the logo an enrichment finds is loaded from.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVQI12MQlT8PAAF/ANEeOG+KAAAAAElFTkSuQmCC",
  "base64",
);

async function openEditorAi(page) {
  await content(page).getByRole("button", { name: "Edit profile" }).click();
  const editor = page.getByRole("dialog", { name: `Edit ${NAME}` });
  await editor.getByRole("button", { name: "Company AI" }).click();
  return editor;
}

/** Leaves the editor without saving: from the AI pane back to the form, then Cancel. */
async function closeEditor(page) {
  const editor = page.getByRole("dialog", { name: `Edit ${NAME}` });
  await editor.getByRole("button", { name: "Back to the form" }).click();
  await editor.getByRole("button", { name: "Cancel" }).click();
  await editor.waitFor({ state: "detached" });
}

/** Asks Company AI the question and waits for its answer's meta line. */
async function ask(editor, meta) {
  await editor.getByRole("textbox", { name: /Ask about/ }).fill(QUESTION);
  await editor.getByRole("button", { name: "Send" }).click();
  await editor.getByText(meta).waitFor({ timeout: 15000 });
}

try {
  if (!app.fake.aiBridge) throw new Error("the fake service was started without its AI bridge");
  await app.fake.command("server-ai off");
  // The first pairing waits in the terminal long enough to be seen in both looks.
  await app.fake.command("bridge pair-delay 6000");
  await app.engine();
  // The refused pairing answers 403, which the page's console reports.
  const page = await app.open({
    storage: { "kestrelwing-ai-bridge-url": app.fake.aiBridge },
    declared: [/status of 403/],
  });
  current = page;
  await page.route("https://papermill.test/**", (route) =>
    route.fulfill({ status: 200, body: PNG, contentType: "image/png" }),
  );

  await step("Company AI probes by itself, asks for the pairing, then connects", async () => {
    await signedInTeam(page);
    await page.getByRole("tab", { name: "Contacts" }).click();
    await content(page)
      .getByRole("tab", { name: /^Companies/ })
      .click();
    await content(page).locator("table.kw-co-table").getByText(NAME).click({ timeout: 20000 });
    await content(page)
      .getByRole("heading", { level: 1, name: /Papermill Print Co\./ })
      .waitFor();
    const editor = await openEditorAi(page);
    await editor.getByText("Found the bridge. Switch to its terminal and answer y", { exact: false }).waitFor();
    // Still there a moment later (the terminal answers after the delay set above), before the
    // screenshots, which on a busy machine can take longer than that delay.
    await page.waitForTimeout(300);
    expectThat(
      await editor.getByText("Found the bridge. Switch to its terminal and answer y", { exact: false }).isVisible(),
      "the pairing line stays while the terminal waits",
    );
    shots.push(...(await app.shoot(page, "company-ai-pairing")));
    await editor.getByText("Connected to Claude on your computer.", { exact: false }).waitFor({ timeout: 15000 });
    await app.fake.command("bridge pair-delay 400");
    expectThat(
      (await page.evaluate(() => localStorage.getItem("kestrelwing-ai-bridge-paired"))) === "1",
      "the pairing is remembered",
    );
    await editor.locator(".kw-ai-picker-button").click();
    await editor.getByText("Connected · fake-desk").waitFor();
    shots.push(...(await app.shoot(page, "company-ai-picker")));
    await editor.locator(".kw-ai-picker-button").click();
  });

  await step("a question streams its activity, then one applied field is saved", async () => {
    const editor = page.getByRole("dialog", { name: `Edit ${NAME}` });
    await ask(editor, /changes proposed · 1 page read · Claude sonnet · your computer/);
    await editor.getByText("Proposed changes · 3").waitFor();
    await editor.getByRole("button", { name: /^Show what it did/ }).click();
    await editor.getByText("→ HTTP 404", { exact: false }).waitFor();
    shots.push(...(await app.shoot(page, "company-ai-review")));
    const city = editor.locator('[data-field="city"]');
    await city.getByRole("button", { name: "Apply" }).click();
    await city.getByText("Applied").waitFor();
    await editor.getByRole("button", { name: "Back to the form" }).click();
    expectThat((await editor.getByLabel(/^City/).inputValue()) === "Porto", "the form holds the applied city");
    await editor.getByRole("button", { name: "Save profile" }).click();
    await editor.waitFor({ state: "detached" });
    await content(page).getByText("Porto", { exact: false }).first().waitFor();
  });

  await step("Re-enrich reads the site through the bridge and stores the run", async () => {
    await content(page).getByRole("button", { name: "Re-enrich" }).click();
    const editor = page.getByRole("dialog", { name: `Edit ${NAME}` });
    await editor
      .getByText(/^Enriched by Claude on your computer · \d+ fields? filled · .* · saved · \d+\.\ds$/)
      .waitFor({ timeout: 20000 });
    await editor.getByText(/^Changes made · \d+/).waitFor();
    shots.push(...(await app.shoot(page, "company-ai-enriched")));
    await closeEditor(page);
    const summary = content(page).getByTestId("enrich-summary");
    await summary.getByText(/^Enriched by Claude on your computer · \d+ fields? filled · /).waitFor();
    expectThat(/· 1 page read/.test(await summary.textContent()), "the run counts the page it read");
    await content(page).getByText("Needs review · enriched from papermill.test", { exact: false }).waitFor();
  });

  await step("a pairing refused in the terminal clears the remembered pairing", async () => {
    await app.fake.command("bridge deny");
    const editor = await openEditorAi(page);
    await editor.locator(".kw-ai-picker-button").click();
    await editor.getByText("Not allowed. The answer in the terminal was no.").waitFor({ timeout: 15000 });
    await until(
      "the pairing forgotten",
      async () => (await page.evaluate(() => localStorage.getItem("kestrelwing-ai-bridge-paired"))) === null,
    );
    await closeEditor(page);
  });

  await step("with the server's AI back, the same question goes to the server's Claude once picked", async () => {
    await app.fake.command("server-ai on");
    const editor = await openEditorAi(page);
    await editor.locator(".kw-ai-picker-button").click();
    const server = editor
      .getByRole("menu", { name: "Agent for this chat" })
      .locator("section", { hasText: "API server" });
    await server.getByText("Available").waitFor();
    await server.getByRole("menuitemradio").first().click();
    await editor.locator(".kw-ai-picker-button", { hasText: "server" }).waitFor();
    await ask(editor, /changes proposed · 1 page read · Claude \S+ · API server · /);
    expectThat(!(await editor.getByText(/· your computer ·/).count()), "no answer came from this computer");
    await closeEditor(page);
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}
report(failures, `company AI: all checks passed; ${shots.length} screenshots in ${app.out}`);
