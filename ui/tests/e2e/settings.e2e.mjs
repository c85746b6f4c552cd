// Settings in Chromium against the real engine and the fake service, the demo mailbox signed in:
// in the product page (the webview's policy, the shell's commands answered by the harness) every
// category's defaults, the theme, the stored switches and the demo's account row; outside the
// webview (DevBridge answering the shell's commands itself, "kw-update" setting the update state)
// the update bar and About, saving the logs, the default-mail line and signing out.
import { report } from "./browser.mjs";
import { shotChecks, signInDemo, startApp } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
// A failed step keeps the page it was on (the outside page in the steps outside the webview).
let current = null;
const { expectThat, step } = shotChecks(app, () => current);

const DEMO = "demo@kestrelwing.test";
const READY = { support: { mode: "inApp", install: "deb" }, state: { state: "ready", version: "1.2.0" } };

/** Past the slides and signed in to the demo mailbox, on the desk. */
async function signedIn(page) {
  await page.getByRole("heading", { name: "Every address, one inbox", level: 1 }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "Sign in to Kestrelwing", level: 1 }).waitFor();
  await signInDemo(page);
  await page.getByRole("tablist", { name: "Tabs" }).waitFor();
}

/** Settings opened with the rail's gear, on the given category. */
async function openSettings(page, category) {
  const dialog = page.getByRole("dialog", { name: "Settings" });
  if (!(await dialog.isVisible())) await page.getByRole("button", { name: "Settings", exact: true }).click();
  await dialog.waitFor();
  if (category) await dialog.getByRole("tab", { name: category }).click();
  // The category slides in.
  await page.waitForTimeout(350);
  return dialog;
}

const checkedIn = (dialog, group) =>
  dialog.getByRole("radiogroup", { name: group }).getByRole("radio", { checked: true }).textContent();
const isOn = (dialog, name) => dialog.getByRole("switch", { name, exact: true }).isChecked();

try {
  await app.engine();
  const page = await app.open();
  current = page;

  await step("a fresh engine shows every category's defaults", async () => {
    await signedIn(page);
    const dialog = await openSettings(page);
    const box = await dialog.boundingBox();
    expectThat(Math.round(box.width) === 884, `Settings is 884 px wide, not ${box.width}`);
    const seen = {};
    const categories = [
      [
        "Appearance",
        async () => ({ theme: await checkedIn(dialog, "Theme"), density: await checkedIn(dialog, "Density") }),
      ],
      [
        "Reading",
        async () => ({
          remoteImages: await checkedIn(dialog, "Remote images"),
          undoSend: await isOn(dialog, "Undo send"),
        }),
      ],
      [
        "Notifications",
        async () => ({ notify: await isOn(dialog, "Notify me of new mail"), demo: await isOn(dialog, DEMO) }),
      ],
      [
        "This computer",
        async () => ({
          atLogin: await isOn(dialog, "Open at login"),
          keepRunning: await isOn(dialog, "Keep running in the background"),
        }),
      ],
      [
        "Accounts",
        async () => ({ demoRow: await dialog.getByRole("button", { name: `Details of ${DEMO}` }).isVisible() }),
      ],
      // The harness's shell answers an update support of "off" (a deb install, no text of its own).
      [
        "About",
        async () => ({
          managed: await dialog.getByText("Download the newest version from kestrelwing.com to update.").isVisible(),
          share: await isOn(dialog, "Share crash reports"),
        }),
      ],
    ];
    for (const [name, read] of categories) {
      await openSettings(page, name);
      await dialog.getByRole("heading", { name, level: 3 }).waitFor();
      seen[name] = await read();
      shots.push(...(await app.shoot(page, `settings-${name.toLowerCase().replace(/ /g, "-")}`)));
    }
    const want = {
      Appearance: { theme: "System", density: "Comfortable" },
      Reading: { remoteImages: "Ask first", undoSend: false },
      Notifications: { notify: true, demo: true },
      "This computer": { atLogin: false, keepRunning: true },
      Accounts: { demoRow: true },
      About: { managed: true, share: false },
    };
    expectThat(JSON.stringify(seen) === JSON.stringify(want), `defaults ${JSON.stringify(seen)}`);
  });

  await step("Dark turns the page dark at once and survives a reload", async () => {
    const dialog = await openSettings(page, "Appearance");
    await dialog.getByRole("radio", { name: "Dark" }).click();
    try {
      // At once: without a reload (the class follows the engine's stored answer, which on a busy
      // machine takes a moment).
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      await page.reload();
      await page.getByRole("tablist", { name: "Tabs" }).waitFor();
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      const again = await openSettings(page, "Appearance");
      expectThat((await checkedIn(again, "Theme")) === "Dark", "the theme shows Dark after the reload");
      // Back to the desktop's look, which the screenshots switch between.
      await again.getByRole("radio", { name: "System" }).click();
      await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    } catch (e) {
      // The later steps' screenshots wait for the desktop's look: set it back without the page.
      await app.call("setSetting", { key: "theme", value: "system" });
      await page.reload();
      throw e;
    }
  });

  await step("undo send and keep running are stored", async () => {
    let dialog = await openSettings(page, "Reading");
    await dialog.getByRole("switch", { name: "Undo send" }).click();
    dialog = await openSettings(page, "This computer");
    await dialog.getByRole("switch", { name: "Keep running in the background" }).click();
    let stored = {};
    for (let i = 0; i < 50 && (stored.undo_send !== "on" || stored.keep_in_tray !== "off"); i++) {
      stored = (await app.call("settings")).ok ?? {};
      await page.waitForTimeout(100);
    }
    expectThat(
      stored.undo_send === "on" && stored.keep_in_tray === "off",
      `settings answers ${JSON.stringify(stored)}`,
    );
    // The shell is told after the engine has stored the setting: on a busy machine a moment later.
    let tray = [];
    for (let i = 0; i < 50 && tray.length === 0; i++) {
      tray = app.commands.filter((c) => c.cmd === "set_keep_in_tray");
      if (tray.length === 0) await page.waitForTimeout(100);
    }
    expectThat(
      JSON.stringify(tray) === JSON.stringify([{ cmd: "set_keep_in_tray", args: { on: false } }]),
      `the shell heard ${JSON.stringify(tray)}`,
    );
    expectThat(!(await isOn(dialog, "Keep running in the background")), "keep running shows off");
  });

  await step("the demo's row: devices, and the password question kept over a refetch", async () => {
    let dialog = await openSettings(page, "Accounts");
    const row = dialog.getByRole("button", { name: `Details of ${DEMO}` });
    await row.click();
    const devices = dialog.getByRole("region", { name: "Devices" });
    await devices.getByText("This device").waitFor();
    expectThat(
      !(await devices.getByRole("button", { name: /^Sign out / }).count()),
      "the current device has no sign-out button",
    );
    await dialog.getByRole("region", { name: "Aliases" }).waitFor();
    shots.push(...(await app.shoot(page, "settings-account")));
    // The engine's refreshed answer: both demo aliases (the inactive one too) and the domain's usage.
    const aliases = dialog.getByRole("region", { name: "Aliases" });
    await aliases.getByText("5 of 10 addresses used on kestrelwing.test").waitFor();
    for (const address of ["hello@kestrelwing.test", "shop@kestrelwing.test"]) {
      expectThat(await aliases.getByText(address, { exact: true }).isVisible(), `the aliases list ${address}`);
    }
    await aliases.getByRole("textbox", { name: `New alias for ${DEMO}` }).fill(" Team ");
    await aliases.getByRole("button", { name: "Add alias" }).click();
    await aliases.getByText("team@kestrelwing.test added.").waitFor();
    await aliases.getByText("6 of 10 addresses used on kestrelwing.test").waitFor();
    await dialog.getByRole("switch", { name: "Ask for the password every time" }).click();
    await row.getByText("Asks for the password").waitFor();
    // A reload reads the accounts afresh from the engine.
    await page.reload();
    await page.getByRole("tablist", { name: "Tabs" }).waitFor();
    dialog = await openSettings(page, "Accounts");
    await dialog.getByRole("button", { name: `Details of ${DEMO}` }).click();
    expectThat(
      await isOn(dialog, "Ask for the password every time"),
      "the password question is still on after a refetch",
    );
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });
  await page.context().close();

  await step("outside the webview: the update bar, About, the logs, the default mail app, signing out", async () => {
    await app.engine({ outside: true });
    const outside = await app.open({ outside: true, storage: { "kw-update": JSON.stringify(READY) } });
    current = outside;
    await signedIn(outside);
    const bar = outside.locator(".kw-update-bar");
    await bar.waitFor();
    const text = await bar.textContent();
    expectThat(
      text.includes("Version 1.2.0 is ready · Downloaded and checked. Installing asks for your computer’s password"),
      `the bar says ${JSON.stringify(text)}`,
    );
    shots.push(...(await app.shoot(outside, "update-bar")));
    await bar.getByRole("button", { name: "Remind me at the next start" }).click();
    await bar.waitFor({ state: "detached" });

    let dialog = await openSettings(outside, "About");
    await dialog.getByRole("radiogroup", { name: "Channel" }).waitFor();
    expectThat((await checkedIn(dialog, "Channel")) === "Stable", "the channel is Stable");
    await dialog.getByText("Version 0.1.0 · Stable").waitFor();
    await dialog.getByRole("button", { name: "Save logs…" }).click();
    const saved = dialog.getByText(/^Saved /);
    await saved.waitFor();
    const line = await saved.textContent();
    expectThat(/^Saved kestrelwing-mail-logs-[\w-]+\.txt\.$/.test(line), `the saved line names only the file: ${line}`);
    expectThat(
      !(await dialog.getByRole("button", { name: "Show in folder" }).count()),
      "outside the webview there is no Show in folder",
    );

    dialog = await openSettings(outside, "This computer");
    await dialog.getByRole("button", { name: "Make default" }).click();
    const made = dialog.locator('[role="status"].kw-settings-success');
    await made.waitFor({ state: "attached" });
    expectThat((await made.textContent()) === "", `the default-mail line is empty: ${await made.textContent()}`);

    dialog = await openSettings(outside, "Accounts");
    await dialog.getByRole("button", { name: `Details of ${DEMO}` }).click();
    await dialog.getByRole("button", { name: "Sign out", exact: true }).click();
    await outside.getByRole("heading", { name: "Sign in to Kestrelwing", level: 1 }).waitFor();
    expectThat(
      app.asked.length === 1 && app.asked[0].startsWith(`Sign out of ${DEMO}?`),
      `the confirm box asked ${JSON.stringify(app.asked)}`,
    );
    await outside.context().close();
  });

  await step("outside the webview: an install a package manager updates", async () => {
    await app.engine({ outside: true });
    const managed = await app.open({
      outside: true,
      storage: {
        "kw-update": JSON.stringify({ support: { mode: "packageManager", install: "flatpak" }, state: READY.state }),
      },
    });
    current = managed;
    await signedIn(managed);
    const dialog = await openSettings(managed, "About");
    await dialog.getByText("Updates come through Flatpak.").waitFor();
    expectThat(await dialog.getByText("Version 0.1.0", { exact: true }).isVisible(), "About shows the version alone");
    expectThat(!(await dialog.getByRole("radiogroup", { name: "Channel" }).count()), "no channel choice");
    expectThat(!(await dialog.getByRole("button", { name: "Check now" }).count()), "no check button");
    expectThat(!(await managed.locator(".kw-update-bar").count()), "no update bar for a managed install");
    await managed.context().close();
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `settings: all checks passed; ${shots.length} screenshots in ${app.out}`);
