// The enrichment agent screen in Chromium against the real engine and the fake service, signed in
// as the demo workspace: a path added and saved, a research key connected (only its hint comes
// back), a reset to the defaults, and a Viewer's blocked controls with their reason.
import { report } from "./browser.mjs";
import { shotChecks, signedInTeam, startApp } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
const { expectThat, step } = shotChecks(app, () => current);

const screen = (page) => page.locator('.kw-contacts-content[data-screen="agent"]');
const card = (page, name) => screen(page).getByRole("region", { name });

async function openAgent(page) {
  await page.getByRole("tab", { name: "Contacts" }).click();
  await page.getByRole("navigation", { name: "Contacts" }).getByRole("button", { name: "Enrichment agent" }).click();
  await screen(page).getByRole("heading", { name: "Enrichment agent", level: 1 }).waitFor({ timeout: 20000 });
  await card(page, "Research data sources").getByRole("listitem", { name: "Hunter" }).waitFor();
}

try {
  await app.engine();
  const page = await app.open();
  current = page;

  await step("the agent screen opens at the defaults with the server's AI", async () => {
    await signedInTeam(page);
    await openAgent(page);
    await screen(page).getByText("Using the defaults.", { exact: false }).waitFor();
    await card(page, "AI").getByText("On the server: Claude.").waitFor();
    const places = await card(page, "Research data sources")
      .getByRole("listitem", { name: "Google Places" })
      .textContent();
    expectThat(places.includes("using the server's key"), `google_places uses the server's key: ${places}`);
  });

  await step("the agent screen adds a path, saves, connects a research key and resets", async () => {
    const pages = card(page, "Pages to read");
    const field = pages.getByRole("textbox", { name: "Add a path" });
    await field.fill("Team/");
    await field.press("Enter");
    await pages.getByRole("list", { name: "Extra paths" }).getByText("/team", { exact: true }).waitFor();
    await screen(page).getByText("Unsaved changes").waitFor();
    await screen(page).getByRole("button", { name: "Save changes" }).click();
    await screen(page).getByText("Settings saved").waitFor();
    await screen(page).getByText("by Team Kestrelwing.", { exact: false }).waitFor();
    await screen(page).evaluate((el) => el.scrollTo(0, 0));
    shots.push(...(await app.shoot(page, "agent-screen")));

    const hunter = card(page, "Research data sources").getByRole("listitem", { name: "Hunter" });
    await hunter.getByRole("button", { name: "Connect" }).click();
    const key = hunter.getByLabel("Hunter API key");
    await key.fill("1234567");
    expectThat(
      await hunter.getByRole("button", { name: "Test and save" }).isDisabled(),
      "a key of 7 characters cannot be sent",
    );
    await key.fill("hk-live-secret-5678");
    await hunter.getByRole("button", { name: "Test and save" }).click();
    await hunter.getByText("connected · 5678").waitFor();
    expectThat(!(await screen(page).textContent()).includes("hk-live-secret"), "the key is never shown back");
    shots.push(...(await app.shoot(page, "agent-keys")));

    await screen(page).getByRole("button", { name: "Reset to defaults" }).click();
    const ask = page.getByRole("dialog", { name: "Reset to defaults" });
    await ask.getByRole("button", { name: "Reset" }).click();
    await screen(page).getByText("Using the defaults.", { exact: false }).waitFor();
    expectThat((await pages.getByText("/team", { exact: true }).count()) === 0, "the reset dropped the added path");
  });

  await step("as a Viewer the agent screen reads only and says why", async () => {
    await app.fake.command("role team@kestrelwing.test Viewer");
    await page.reload();
    await page.getByRole("tablist", { name: "Tabs" }).waitFor({ timeout: 20000 });
    await openAgent(page);
    const reason = "Only Owners and Admins can change the enrichment agent. Your role is Viewer.";
    await screen(page).getByRole("note").getByText(reason).waitFor();
    for (const name of ["Save changes", "Reset to defaults", "Add a template", "Replace", "Remove", "Connect"]) {
      const button = screen(page).getByRole("button", { name, exact: true }).first();
      expectThat((await button.getAttribute("aria-disabled")) === "true", `${name} is blocked for a Viewer`);
    }
    expectThat(
      await card(page, "Instructions")
        .getByRole("textbox")
        .evaluate((t) => t.readOnly),
      "the instructions read only",
    );
    await screen(page).getByRole("button", { name: "Reset to defaults" }).hover();
    await page.getByRole("tooltip").getByText(reason).waitFor();
    shots.push(...(await app.shoot(page, "agent-viewer")));
    await app.fake.command("role team@kestrelwing.test Owner");
  });
  await page.context().close();
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}
report(failures, `agent: all checks passed; ${shots.length} screenshots in ${app.out}`);
