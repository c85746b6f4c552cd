// The People tab and the contacts backup in Chromium against the real engine and the fake service,
// signed in as the demo workspace (team@kestrelwing.test): an audience filter, a search, the drawer
// with a role edit and a relinked company, adding a contact, two contacts put in an audience, a
// quick CSV import with a bad row, an export saved under the service's file name, a backup restored,
// and a Viewer's blocked actions.
import { report } from "./browser.mjs";
import { shotChecks, signedInTeam, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
const { expectThat, step } = shotChecks(app, () => current);

const content = (page) => page.locator(".kw-contacts-content");
const rows = (page) => content(page).getByRole("list", { name: "Contacts" }).getByRole("listitem");
const status = (page) => content(page).getByRole("status");

try {
  await app.engine();
  const page = await app.open();
  current = page;

  await step("People lists the demo contacts and filters by audience", async () => {
    await signedInTeam(page);
    await page.getByRole("tab", { name: "Contacts" }).click();
    await content(page).getByText("40 contacts across 3 audiences").waitFor({ timeout: 20000 });
    await until("a full first page", async () => (await rows(page).count()) === 25);
    await content(page).getByText("Showing 1 to 25 of 40 contacts").waitFor();
    shots.push(...(await app.shoot(page, "contacts-people")));
    await content(page)
      .getByRole("button", { name: /^Suppliers/ })
      .click();
    await content(page)
      .getByText(/^Showing 1 to \d+ of \d+ in Suppliers$/)
      .waitFor();
    expectThat(
      new URL(page.url()).searchParams.get("audience") === "au-suppliers",
      `the audience is in the address: ${page.url()}`,
    );
    await content(page)
      .getByRole("button", { name: /^All contacts/ })
      .click();
    await content(page).getByText("Showing 1 to 25 of 40 contacts").waitFor();
  });

  await step("a search, then the drawer edits the role and relinks the company", async () => {
    await content(page).getByRole("searchbox").fill("bookkeeper");
    await until("one contact found by role", async () => (await rows(page).count()) === 1);
    await rows(page).first().click();
    const drawer = page.getByRole("dialog");
    await drawer.getByText("Linked by hand.").waitFor();
    await drawer.getByRole("button", { name: "Edit role" }).click();
    await drawer.getByRole("textbox", { name: "Role" }).fill("Head   bookkeeper ");
    await page.keyboard.press("Enter");
    await drawer.getByRole("button", { name: "Edit role" }).filter({ hasText: "Head bookkeeper" }).waitFor();
    await drawer.getByLabel("Company").selectOption({ label: "Papermill Print Co. · papermill.test" });
    await drawer.locator(".kw-ct-company-card").getByText("Papermill Print Co.").waitFor();
    shots.push(...(await app.shoot(page, "contacts-drawer")));
    await page.keyboard.press("Escape");
    await drawer.waitFor({ state: "detached" });
    const profile = await app.call("company", { accountId: null, id: "co-papermill" });
    const people = (profile.ok?.people ?? []).map((p) => p.name);
    expectThat(people.includes("Viggo Strand"), `the relinked contact shows on the company: ${JSON.stringify(people)}`);
  });

  await step("add a contact", async () => {
    await content(page).getByRole("searchbox").fill("");
    await content(page).getByRole("button", { name: "Add contact" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Name").fill("Yngve Sol");
    await dialog.getByLabel("Email").fill("yngve.sol@example.org");
    await dialog.getByRole("button", { name: "Add contact" }).click();
    await status(page).getByText("Yngve Sol was added to Customers.").waitFor();
    await content(page).getByText("41 contacts across 3 audiences").waitFor();
  });

  await step("two contacts go into an audience", async () => {
    await until("the first page", async () => (await rows(page).count()) === 25);
    await rows(page).nth(0).getByRole("checkbox").check();
    await rows(page).nth(1).getByRole("checkbox").check();
    await content(page).getByText("2 selected").waitFor();
    await content(page).getByRole("button", { name: "Add to audience…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("checkbox", { name: /Newsletter/ }).check();
    await dialog.getByRole("button", { name: "Add", exact: true }).click();
    await status(page).getByText("Added 2 contacts to Newsletter.").waitFor();
  });

  await step("a quick CSV import with a bad row", async () => {
    await content(page).getByRole("button", { name: "Import CSV" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Contacts file").setInputFiles({
      name: "people.csv",
      mimeType: "text/csv",
      buffer: Buffer.from("name,email,audience\nZora Lind,zora.lind@example.org,Customers\nBad Row,not-an-address,\n"),
    });
    await dialog.getByText("Click to pick a different file.", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await dialog.getByText("1 contact added (header row detected). They are in the table now.").waitFor();
    await dialog.getByText("Show the first 1 skipped rows").click();
    await dialog.getByText("not-an-address", { exact: false }).waitFor();
    shots.push(...(await app.shoot(page, "contacts-import-result")));
    await dialog.getByRole("button", { name: "Done" }).click();
    await status(page).getByText("Imported 1 contact. 1 row skipped.").waitFor();
  });

  await step("Export saves under the service's file name", async () => {
    app.dialogs.savePath = "/tmp/kw-contacts-export.csv";
    await content(page).getByRole("button", { name: "Export" }).click();
    await status(page)
      .getByText(/^Downloaded kestrelwing-contacts-\d{4}-\d{2}-\d{2}\.csv\.$/)
      .waitFor();
    const asked = app.commands.filter((c) => c.cmd === "plugin:dialog|save").map((c) => c.args.defaultPath);
    expectThat(
      /^kestrelwing-contacts-\d{4}-\d{2}-\d{2}\.csv$/.test(asked.at(-1) ?? ""),
      `the save dialog offers the service's name: ${asked}`,
    );
    await until("the bytes saved", async () =>
      app.commands.some((c) => c.cmd === "save_bytes" && c.args.dest === "/tmp/kw-contacts-export.csv"),
    );
    const saved = app.commands.find((c) => c.cmd === "save_bytes");
    const text = Buffer.from(saved.args.data, "base64").toString("utf8");
    expectThat(
      text.startsWith("email,name,role,phone,status,audiences,company,created_at"),
      `the file is our own export: ${text.slice(0, 60)}`,
    );
    app.dialogs.savePath = null;
  });

  await step("the backup screen previews and restores a CSV", async () => {
    await page
      .getByRole("navigation", { name: "Contacts" })
      .getByRole("button", { name: /Backup/ })
      .click();
    await content(page)
      .getByText("42 contacts across 3 audiences. Download them, or bring contacts in from another service.")
      .waitFor();
    await content(page)
      .getByLabel("Backup file")
      .setInputFiles({
        name: "inkpost.csv",
        mimeType: "text/csv",
        buffer: Buffer.from(
          "Email Address,First Name,Last Name,Tags,\nrune@example.org,Rune,Dahl,Partners,\nsigne@example.org,Signe,Vik,Partners,\n",
        ),
      });
    await content(page).getByText("Looks like a Inkpost export").waitFor();
    await content(page).getByText("1 empty columns hidden and not imported.").waitFor();
    await content(page).getByText("The file names Partners.", { exact: false }).waitFor();
    shots.push(...(await app.shoot(page, "contacts-backup-mapping")));
    await content(page).getByRole("button", { name: "Restore 2 contacts" }).click();
    await content(page)
      .getByText("2 of 2 contacts from your Inkpost file are in Kestrelwing now. New audiences: Partners.")
      .waitFor();
    await content(page).getByText("44 contacts across 4 audiences.", { exact: false }).waitFor();
  });

  await step("a Viewer's actions are blocked and say why", async () => {
    await app.fake.command("role team@kestrelwing.test Viewer");
    await page.reload();
    await page.getByRole("tab", { name: "Contacts" }).click();
    await page
      .getByRole("navigation", { name: "Contacts" })
      .getByRole("button", { name: /People/ })
      .click();
    await content(page).getByText("44 contacts across 4 audiences").waitFor({ timeout: 20000 });
    const add = content(page).getByRole("button", { name: "Add contact" });
    await until("the role known", async () => (await add.getAttribute("aria-disabled")) === "true");
    for (const name of ["Export", "Import CSV", "Add contact"]) {
      expectThat(
        (await content(page).getByRole("button", { name }).getAttribute("aria-disabled")) === "true",
        `${name} is blocked for a Viewer`,
      );
    }
    expectThat((await content(page).getByRole("checkbox").count()) === 0, "a Viewer selects nothing");
    await add.hover();
    await page.getByText("Only Owners and Admins can add a contact. Your role is Viewer.").waitFor();
    await app.fake.command("role team@kestrelwing.test Owner");
  });
  await page.context().close();
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}
report(failures, `contacts: all checks passed; ${shots.length} screenshots in ${app.out}`);
