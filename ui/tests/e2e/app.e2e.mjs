// The app frame in Chromium against the real engine and the fake service: first run, sign-in,
// the desk's keys and looks, and a workspace signed in through the provider's browser page.
import { report } from "./browser.mjs";
import { checks, signInDemo, startApp } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
const { expectThat, step } = checks(failures);

const heading = (page, name) => page.getByRole("heading", { name, level: 1 });

try {
  await app.engine();
  // The one policy refusal this test provokes, below.
  const page = await app.open({
    declared: [/Executing inline script violates the following Content Security Policy directive/],
  });

  await step("fresh start", async () => {
    await heading(page, "Every address, one inbox").waitFor();
    expectThat(
      await page.evaluate(() => document.activeElement?.textContent === "Next"),
      "the slides' primary button has the focus",
    );
    shots.push(...(await app.shoot(page, "slides")));
    await page.keyboard.press("Escape");
    await heading(page, "Sign in to Kestrelwing").waitFor();
    await page.reload();
    await heading(page, "Sign in to Kestrelwing").waitFor();
    expectThat(
      await page.evaluate(() => document.activeElement?.getAttribute("autocomplete") === "username"),
      "the e-mail field has the focus",
    );
    shots.push(...(await app.shoot(page, "signin")));
  });

  await step("the webview's policy", async () => {
    const refused = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
          // No report at all (the script ran, say) answers null.
          setTimeout(() => resolve(null), 5000);
          const script = document.createElement("script");
          script.textContent = "window.__inlineRan = true";
          document.body.append(script);
        }),
    );
    expectThat(refused === "script-src-elem", `an inline script is refused by the page's policy (${refused})`);
    expectThat(!(await page.evaluate(() => "__inlineRan" in window)), "the inline script did not run");
  });

  await step("sign-in with the keyboard", async () => {
    await signInDemo(page, "not-the-password");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    const why = await alert.textContent();
    const failed = await app.call("signInAny", {
      email: "demo@kestrelwing.test",
      password: "not-the-password",
      askPassword: false,
    });
    expectThat(
      why === failed.err?.message,
      `the form shows the engine's message: "${why}" vs ${JSON.stringify(failed)}`,
    );
    expectThat(
      (await page.getByLabel("Password", { exact: true }).inputValue()) === "",
      "the password field is emptied",
    );
    // The emptied field has the focus: the right password and Enter.
    await page.keyboard.type("demo-password");
    await page.keyboard.press("Enter");
    await page.getByRole("tablist", { name: "Tabs" }).waitFor();
    await page.getByRole("button", { name: /^@kestrelwing\.test/ }).waitFor();
    shots.push(...(await app.shoot(page, "desk-linux")));
  });

  await step("shortcuts dialog", async () => {
    const mail = page.getByRole("tab", { name: "Mail" });
    await mail.focus();
    await page.keyboard.press("Shift+Slash");
    const dialog = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await dialog.waitFor();
    await page.waitForTimeout(350);
    const box = await dialog.boundingBox();
    expectThat(Math.round(box.width) === 806, `the shortcuts dialog is 806 px wide, not ${box.width}`);
    shots.push(...(await app.shoot(page, "shortcuts")));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expectThat(await mail.evaluate((el) => el === document.activeElement), "focus returns to the Mail tab");
  });

  await step("tabs keep the folder", async () => {
    await page.getByRole("group", { name: "Folders" }).getByRole("button", { name: "Sent" }).click();
    await page.keyboard.press("Control+2");
    expectThat(
      (await page.getByRole("tab", { name: "Contacts" }).getAttribute("aria-selected")) === "true",
      "Ctrl+2 shows contacts",
    );
    await page.keyboard.press("Control+1");
    expectThat(
      (await page.getByRole("tab", { name: "Mail" }).getAttribute("aria-selected")) === "true",
      "Ctrl+1 shows mail",
    );
    const sent = page.getByRole("group", { name: "Folders" }).getByRole("button", { name: "Sent" });
    expectThat((await sent.getAttribute("aria-current")) === "true", "Sent is still the folder");
    expectThat(
      (await page.locator(".kw-headerbar-title-main").textContent()) === "Sent",
      "the header names the folder",
    );
    await page.getByRole("group", { name: "Folders" }).getByRole("button", { name: "Inbox" }).click();
  });

  // The same signed-in engine in the other two looks.
  for (const desk of ["mac", "win"]) {
    await step(`the ${desk} look`, async () => {
      const other = await app.open({ desk });
      await other.getByRole("tablist", { name: "Tabs" }).waitFor();
      await other.getByRole("button", { name: /^@kestrelwing\.test/ }).waitFor();
      shots.push(...(await app.shoot(other, `desk-${desk}`)));
      await other.context().close();
    });
  }
  await page.context().close();

  await step("Google sign-in of a workspace in a fresh engine", async () => {
    await app.engine();
    const fresh = await app.open();
    await heading(fresh, "Every address, one inbox").waitFor();
    await fresh.keyboard.press("Escape");
    await fresh.getByRole("button", { name: "Continue with Google" }).click();
    await fresh.getByRole("tablist", { name: "Tabs" }).waitFor({ timeout: 20000 });
    const group = fresh.getByRole("group", { name: "team@kestrelwing.test" });
    await group.waitFor();
    expectThat(
      /team@kestrelwing\.test/.test(await group.getByRole("button").first().textContent()),
      "the group header names the workspace account",
    );
    expectThat(
      app.opened.length === 1 && /\/auth\/google\?app=/.test(app.opened[0]),
      `the browser opened the fake's page: ${app.opened}`,
    );
    await fresh.context().close();
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `app: all checks passed; ${shots.length} screenshots in ${app.out}`);
