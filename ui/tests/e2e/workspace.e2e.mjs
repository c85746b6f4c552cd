// The workspace screens in Chromium against the real engine and the fake service, signed in as the
// demo workspace (team@kestrelwing.test): the mail rail's sandboxes, a trapped message in its four
// views, New sandbox and Rename, a reset token shown once, the page's own cURL sample run for real,
// hostile trapped HTML that runs nothing, a Viewer's blocked controls, and the contacts rail and
// its sign-in prompt.
import { execFileSync } from "node:child_process";
import { report } from "./browser.mjs";
import { shotChecks, signedInAs, signedInTeam, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
const { expectThat, step } = shotChecks(app, () => current);

const OPEN_SECTIONS = { "kestrelwing-mail:rail-sections": JSON.stringify({ mailboxes: true, sandboxes: true }) };

const sandboxes = (page) => page.getByRole("group", { name: "Sandboxes" });
const pane = (page) => page.getByRole("region", { name: "Sandbox mail" });
const trappedRows = (page) => pane(page).locator(".kw-sandbox-row");
const sample = (page) => pane(page).getByTestId("sandbox-sample");

try {
  await app.engine();
  // The hostile message's onerror is refused by the page policy, which says so on the console.
  const page = await app.open({ storage: OPEN_SECTIONS, declared: [/^Executing inline event handler violates/] });
  current = page;
  app.dialogs.answer = true;

  await step("the rail lists the sandboxes with their unread counts", async () => {
    await signedInTeam(page);
    const signup = sandboxes(page).getByRole("button", { name: /Signup flow/ });
    await signup.waitFor({ timeout: 20000 });
    expectThat(
      (await signup.textContent()) === "Signup flow1",
      `the signup row shows its unread count: ${await signup.textContent()}`,
    );
    expectThat(
      (await sandboxes(page)
        .getByRole("button", { name: /Billing/ })
        .textContent()) === "Billing",
      "Billing shows no count",
    );
    await signup.click();
    await pane(page).getByRole("heading", { name: "Signup flow" }).waitFor();
    await trappedRows(page).filter({ hasText: "Welcome to Papermill!" }).waitFor();
    shots.push(...(await app.shoot(page, "sandbox-integration")));
  });

  await step("a trapped message in its four views", async () => {
    await trappedRows(page).filter({ hasText: "Welcome to Papermill!" }).click();
    const frame = pane(page).frameLocator("iframe");
    await frame.getByRole("heading", { name: "Welcome aboard, Ada" }).waitFor();
    await until("the welcome image loaded", () =>
      frame.locator("img").evaluate((img) => img.complete && img.naturalWidth > 0),
    );
    shots.push(...(await app.shoot(page, "sandbox-html")));
    await pane(page).getByRole("radio", { name: "Text" }).click();
    await pane(page).getByText("Welcome aboard, Ada. Finish your profile").waitFor();
    await pane(page).getByRole("radio", { name: "Raw source" }).click();
    await pane(page).getByText("Subject: Welcome to Papermill!").waitFor();
    await pane(page).getByRole("radio", { name: "Tech info" }).click();
    await pane(page).getByText("SMTP ENVELOPE").waitFor();
    await pane(page).getByText("10.0.4.17").waitFor();
  });

  await step("New sandbox and Rename from the header", async () => {
    await pane(page).getByRole("button", { name: "New sandbox" }).click();
    const dialog = page.getByRole("dialog", { name: "New sandbox" });
    await dialog.getByRole("textbox", { name: "Name" }).fill("QA");
    await dialog.getByRole("button", { name: "Create sandbox" }).click();
    await pane(page).getByRole("heading", { name: "QA" }).waitFor();
    await pane(page).getByRole("button", { name: "Rename" }).click();
    const rename = page.getByRole("dialog", { name: "Rename QA" });
    await rename.getByRole("textbox", { name: "Name" }).fill("QA box");
    await rename.getByRole("textbox", { name: "Name" }).press("Enter");
    await pane(page).getByRole("heading", { name: "QA box" }).waitFor();
    await sandboxes(page)
      .getByRole("button", { name: /QA box/ })
      .waitFor({ timeout: 25000 });
  });

  let token = "";
  await step("a reset shows its token once, and the page's own cURL sample traps a message", async () => {
    await sandboxes(page)
      .getByRole("button", { name: /Signup flow/ })
      .click();
    await pane(page).getByRole("heading", { name: "Signup flow" }).waitFor();
    await pane(page).getByRole("radio", { name: "API" }).click();
    await pane(page).getByText("The token is stored hashed and cannot be shown again.", { exact: false }).waitFor();
    expectThat(
      (await sample(page).textContent()).includes("<your sandbox token>"),
      "the sample holds the placeholder before a reset",
    );
    await pane(page).getByRole("button", { name: "Reset credentials" }).click();
    await pane(page).getByRole("button", { name: "Show Token" }).click();
    const text = await sample(page).textContent();
    token = /Bearer ([^'\s]+)/.exec(text)?.[1] ?? "";
    expectThat(token.length > 8 && !text.includes("<your sandbox token>"), "the shown token is in the sample");
    execFileSync("sh", ["-c", text], { stdio: "pipe", timeout: 10000 });
    await pane(page).getByRole("button", { name: "Refresh" }).click();
    await trappedRows(page).filter({ hasText: "You are awesome!" }).waitFor();
  });

  await step("hostile trapped HTML runs nothing and its link opens through the link bar", async () => {
    const endpoint = `${app.fake.api}/sandbox-send`;
    // A link of the loopback fake, so the browser page it opens in loads without a network.
    const safe = `${new URL(app.fake.api).origin}/safe`;
    const html =
      "<p>Hostile</p><script>top.__kwPwned = 1</script>" +
      '<img src="data:image/png;base64,AAAA" onerror="top.__kwPwned = 2">' +
      '<a href="javascript:top.__kwPwned = 3">run</a> ' +
      `<a href="${safe}">safe link</a>`;
    const sent = await fetch(endpoint, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ from: "Mallory <m@evil.test>", to: ["you@example.com"], subject: "Hostile", html }),
    });
    expectThat(sent.status === 201, `the hostile message was trapped: ${sent.status}`);
    await pane(page).getByRole("button", { name: "Refresh" }).click();
    await trappedRows(page).filter({ hasText: "Hostile" }).click();
    const frame = pane(page).frameLocator("iframe");
    await frame.getByText("safe link").waitFor();
    await frame.getByText("run").click();
    await page.waitForTimeout(300);
    expectThat((await page.evaluate(() => window.__kwPwned)) === undefined, "nothing of the hostile message ran");
    await frame.getByText("safe link").click();
    const bar = page.getByRole("region", { name: "Open link" });
    await bar.waitFor();
    await bar.getByRole("button", { name: "Open link" }).click();
    await until("the link opened", async () => app.opened.includes(safe));
  });

  await step("a Viewer's buttons are blocked and the credentials text shows", async () => {
    await app.fake.command("role team@kestrelwing.test Viewer");
    await page.reload();
    await sandboxes(page)
      .getByRole("button", { name: /Signup flow/ })
      .click({ timeout: 20000 });
    await pane(page).getByRole("heading", { name: "Signup flow" }).waitFor();
    await pane(page)
      .getByText("Your role can read this sandbox’s mail but not its SMTP credentials.", { exact: false })
      .waitFor();
    for (const name of ["Mark all read", "Empty this sandbox", "Rename", "Reset credentials"]) {
      expectThat(
        (await pane(page).getByRole("button", { name }).getAttribute("aria-disabled")) === "true",
        `${name} is blocked for a Viewer`,
      );
    }
    const cursor = await pane(page)
      .getByRole("button", { name: "Rename" })
      .evaluate((b) => getComputedStyle(b).cursor);
    expectThat(cursor === "not-allowed", `a blocked button shows the not-allowed cursor: ${cursor}`);
    shots.push(...(await app.shoot(page, "sandbox-viewer-credentials")));
    await app.fake.command("role team@kestrelwing.test Owner");
  });

  await step("the contacts rail", async () => {
    await page.getByRole("tab", { name: "Contacts" }).click();
    const rail = page.getByRole("navigation", { name: "Contacts" });
    await rail.getByText("From team@kestrelwing.test").waitFor();
    await until("the people total", async () =>
      /People40/.test(await rail.getByRole("button", { name: /People/ }).textContent()),
    );
    shots.push(...(await app.shoot(page, "contacts-rail")));
  });
  await page.context().close();

  await step("without a workspace, the contacts prompt shows", async () => {
    await app.engine();
    const fresh = await app.open();
    current = fresh;
    await signedInAs(fresh, "demo@kestrelwing.test", "demo-password");
    await fresh.getByRole("tab", { name: "Contacts" }).click();
    await fresh.getByText("Contacts live in your workspace").waitFor();
    await fresh.context().close();
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}
report(failures, `workspace: all checks passed; ${shots.length} screenshots in ${app.out}`);
