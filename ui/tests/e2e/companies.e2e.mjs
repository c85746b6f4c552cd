// The companies screens in Chromium against the real engine and the fake service, signed in as the
// demo workspace (team@kestrelwing.test): the list at two window widths with its chips and search,
// a new company that opens its profile and is read to "needs review", Mark reviewed, a CSV import
// with refused rows and their download, an offer added in the drawer that shows on the pitch card,
// the editor with a pasted social address and a refused row, and an uploaded logo in the list.
import { report } from "./browser.mjs";
import { shotChecks, signedInTeam, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
const { expectThat, step } = shotChecks(app, () => current);

// A 1×1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVQI12MQlT8PAAF/ANEeOG+KAAAAAElFTkSuQmCC",
  "base64",
);

const content = (page) => page.locator(".kw-contacts-content");
const heading = (page, name) => content(page).getByRole("heading", { level: 1, name });

async function openCompanies(page) {
  await page.getByRole("tab", { name: "Contacts" }).click();
  await content(page)
    .getByRole("tab", { name: /^Companies/ })
    .click();
  await content(page).locator("table.kw-co-table").getByText("Papermill Print Co.").waitFor({ timeout: 20000 });
}

try {
  await app.engine();
  const page = await app.open();
  current = page;

  await step("the list at 1280 and 900 px, its chips, search and category chip", async () => {
    await signedInTeam(page);
    await openCompanies(page);
    const table = content(page).locator("table.kw-co-table");
    expectThat(
      await table.getByRole("columnheader", { name: "Tech stack" }).isVisible(),
      "1280 px shows the tech column",
    );
    shots.push(...(await app.shoot(page, "companies-list")));
    await page.setViewportSize({ width: 900, height: 800 });
    await until(
      "the narrow columns",
      async () => (await table.getByRole("columnheader", { name: "Tech stack" }).count()) === 0,
    );
    expectThat(
      (await table.getByRole("columnheader", { name: "Category" }).count()) === 0,
      "900 px hides the category column",
    );
    await page.setViewportSize({ width: 1280, height: 800 });
    await content(page)
      .getByRole("button", { name: /^Needs review/ })
      .click();
    await until("only the companies that need review", async () => (await table.locator("tbody tr").count()) === 2);
    await content(page).getByRole("button", { name: /^All/ }).click();
    await content(page).getByRole("searchbox").fill("wordpress");
    await until("the tech search", async () => (await table.locator("tbody tr").count()) === 3);
    await content(page).getByRole("searchbox").fill("");
    await table.getByText("Lindqvist Joinery").click();
    await heading(page, /Lindqvist Joinery/).waitFor();
    await content(page).getByRole("link", { name: "Manufacturing & Hardware" }).click();
    await content(page).getByRole("button", { name: "Category: Manufacturing & Hardware ×" }).waitFor();
    await until("the category filter", async () => (await table.locator("tbody tr").count()) === 2);
    await content(page).getByRole("button", { name: "Category: Manufacturing & Hardware ×" }).click();
    await content(page).getByText("Heron Lane Bakery").waitFor();
  });

  await step("a new company opens its profile, is read to needs review and marked reviewed", async () => {
    await content(page).getByRole("button", { name: "Add company" }).click();
    const dialog = page.getByRole("dialog", { name: "Add company" });
    await dialog.getByRole("textbox", { name: "Website" }).fill("https://www.quillon.test/about");
    // The run moves a step with each read of the company, and the page reads it for the profile,
    // the list and their polls: on a loaded machine the reading line can come and go between two
    // looks, so the page itself notes whether it ever showed.
    await page.evaluate(() => {
      window.__kwReadingShown = false;
      const watch = new MutationObserver(() => {
        if (!document.querySelector(".kw-contacts-content")?.textContent.includes("Reading quillon.test…")) return;
        window.__kwReadingShown = true;
        watch.disconnect();
      });
      watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await dialog.getByRole("button", { name: "Add company" }).click();
    await heading(page, /Quillon/).waitFor();
    await until("the reading line shows", () => page.evaluate(() => window.__kwReadingShown), 30000);
    shots.push(...(await app.shoot(page, "company-enriching")));
    await content(page)
      .getByText(/Enriched by Claude/)
      .waitFor({ timeout: 15000 });
    await content(page).getByRole("button", { name: "Mark reviewed" }).click();
    await content(page)
      .getByText(/Enriched from quillon.test · reviewed just now/)
      .waitFor();
  });

  await step("an offer added in the drawer shows on the pitch card", async () => {
    await content(page).getByRole("button", { name: "Manage offers" }).click();
    const drawer = page.getByRole("dialog", { name: "Offers" });
    await drawer.getByRole("button", { name: "Add an offer" }).click();
    await drawer.getByRole("textbox", { name: "Name" }).fill("Site care");
    await drawer.getByRole("textbox", { name: "Pitch" }).fill("We keep WordPress sites fast.");
    await drawer.getByRole("textbox", { name: "Triggers" }).fill("WordPress,");
    shots.push(...(await app.shoot(page, "company-offers")));
    await drawer.getByRole("button", { name: "Save offer" }).click();
    await drawer.getByText("Site care").waitFor();
    await page.keyboard.press("Escape");
    await content(page).locator(".kw-co-pitch").getByText("Matches WordPress").waitFor();
  });

  await step("the editor: a pasted social address, a refused row, save", async () => {
    await content(page).getByRole("button", { name: "Edit profile" }).click();
    const editor = page.getByRole("dialog", { name: "Edit Quillon" });
    await editor.getByRole("button", { name: "+ Add a profile" }).click();
    const rows = editor.getByTestId("social-row");
    const last = rows.last();
    await last.getByRole("textbox").fill("https://mobile.twitter.com/quillon_hq");
    expectThat((await last.getByRole("combobox").inputValue()) === "x", "the pasted address reads as X");
    await editor.getByRole("button", { name: "+ Add a profile" }).click();
    await rows.last().getByRole("textbox").fill("nowhere");
    shots.push(...(await app.shoot(page, "company-editor")));
    await editor.getByRole("button", { name: "Save profile" }).click();
    await rows.last().getByText("must be a link to a company profile").waitFor();
    await rows.last().getByRole("button", { name: "Remove" }).click();
    await editor.getByRole("button", { name: "Save profile" }).click();
    await editor.waitFor({ state: "detached" });
    await content(page).locator(".kw-co-social").getByText("x.com/quillon_hq").waitFor();
  });

  await step("an uploaded logo shows in the list", async () => {
    await content(page).getByRole("button", { name: "Edit profile" }).click();
    const editor = page.getByRole("dialog", { name: "Edit Quillon" });
    await editor.getByLabel("Upload").setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: PNG });
    await editor.getByText("Logo saved. It shows on the profile and in the list now.").waitFor();
    await editor.getByRole("button", { name: "Cancel" }).click();
    await content(page).getByRole("link", { name: "Companies" }).click();
    const row = content(page).locator("tr", { hasText: "Quillon" });
    await until("the logo in the list", async () => (await row.locator("img").count()) === 1);
  });

  await step("a CSV import with refused rows and their download", async () => {
    await content(page).getByRole("button", { name: "Import CSV" }).click();
    const dialog = page.getByRole("dialog", { name: "Import companies" });
    const csv =
      "website,name,city\nlarkspur.test,Larkspur,Leeds\npapermill.test,Papermill,\n,Nameless,\n=cmd,Formula,\n";
    await dialog
      .getByLabel("Choose a CSV file")
      .setInputFiles({ name: "companies.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await dialog.getByText("1 new · 1 already here · 2 rows will be refused").waitFor();
    shots.push(...(await app.shoot(page, "company-import")));
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await dialog.getByText(/Imported 1 company · updated 0 · skipped 1 \(already here\) · 2 rows refused/).waitFor();
    await dialog.getByRole("button", { name: "Show the 2 refused rows and why" }).click();
    await dialog.getByText("L4").waitFor();
    await dialog.getByRole("link", { name: "Download the refused rows (.csv)" }).click();
    await until("the save dialog for the refused rows", async () =>
      app.commands.some(
        (c) => c.cmd === "plugin:dialog|save" && String(c.args?.defaultPath ?? "").endsWith("refused-companies.csv"),
      ),
    );
  });

  await step("an enriched profile", async () => {
    await page.keyboard.press("Escape");
    await content(page).locator("table.kw-co-table").getByText("Papermill Print Co.").click();
    await heading(page, /Papermill Print Co\./).waitFor();
    await content(page).getByText("Norland Business Register").first().waitFor();
    shots.push(...(await app.shoot(page, "company-profile")));
    const radar = content(page).locator(".kw-co-radar");
    await radar.scrollIntoViewIfNeeded();
    expectThat((await radar.locator(".kw-co-radar-tick").count()) === 5, "the radar shows its five scale ticks");
    shots.push(...(await app.shoot(page, "company-categories")));
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}
report(failures, `companies: all checks passed; ${shots.length} screenshots in ${app.out}`);
