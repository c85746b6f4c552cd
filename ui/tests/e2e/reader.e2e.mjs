// The message reader in Chromium against the real engine and the fake service, the demo mailbox
// signed in: a newsletter's blocked images (grey boxes and the bar), Load images, "Always for" the
// sender carried to its next newsletter, a conversation with the user's own reply in it, a failed
// sender check's red chip, and a link that shows one site and opens another, from the safety note
// to the link bar's offer. Screenshots in --out.
import { report } from "./browser.mjs";
import { checks, signedInDemo as signedIn, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
const { expectThat, step } = checks(failures);

const SENDER = "letters@heronlanebakery.test";
const FIRST = "This week at the bakery";
const NEXT = "Next week at the bakery";

const rows = (page) => page.getByRole("region", { name: "Messages" }).locator(".kw-row");
const reader = (page) => page.getByRole("region", { name: "Reading pane" });
const body = (page) => page.frameLocator('iframe[title="Message body"]');

/** Opens the message with that subject from the list and waits for its heading. */
async function open(page, subject) {
  await rows(page).filter({ hasText: subject }).first().click();
  await reader(page).getByRole("heading", { name: subject }).waitFor({ timeout: 15000 });
}

/** The body's images: how many keep no source (blocked), and how many have loaded. */
const images = (page) =>
  body(page)
    .locator("body")
    .evaluate(() => {
      const all = [...document.images];
      const grey = all.filter((i) => !i.hasAttribute("src"));
      return {
        blocked: grey.length,
        greyBoxes: grey.every(
          (i) => getComputedStyle(i).backgroundColor === "rgb(238, 240, 244)" && i.getBoundingClientRect().width >= 16,
        ),
        loaded: all.filter((i) => i.hasAttribute("src") && i.complete && i.naturalWidth > 0).length,
      };
    });

try {
  await app.engine();
  let page = await app.open();

  await step("a newsletter's images wait behind the bar, and Load images loads them", async () => {
    await signedIn(page);
    await open(page, FIRST);
    const bar = reader(page).getByText(/^\d+ images? not loaded$/);
    await bar.waitFor();
    const held = await images(page);
    expectThat(
      held.blocked >= 2 && held.greyBoxes && held.loaded === 0,
      `the images are grey boxes: ${JSON.stringify(held)}`,
    );
    shots.push(...(await app.shoot(page, "reader-newsletter-blocked")));
    await reader(page).getByRole("button", { name: "Load images", exact: true }).click();
    await bar.waitFor({ state: "detached" });
    await until("the images load", async () => {
      const now = await images(page).catch(() => null);
      return now !== null && now.blocked === 0 && now.loaded >= 2;
    });
    shots.push(...(await app.shoot(page, "reader-newsletter-loaded")));
    // Loading them was for this message alone.
    await open(page, NEXT);
    await reader(page)
      .getByText(/^\d+ images? not loaded$/)
      .waitFor();
  });

  await step("a demo conversation shows each of its messages, the user's own reply among them", async () => {
    const subject = "Re: Quarterly figures for the print shop";
    await open(page, subject);
    const thread = reader(page).locator(".kw-thread");
    await thread.getByText("4 messages").waitFor();
    const items = thread.locator(".kw-thread-collapsed, .kw-thread-item");
    expectThat((await items.count()) === 4, `the reader shows ${await items.count()} of the conversation's 4 messages`);
    const names = await items.evaluateAll((all) =>
      all.map((el) => el.querySelector(".kw-thread-collapsed-name, strong")?.textContent ?? ""),
    );
    expectThat(
      JSON.stringify(names) === JSON.stringify(["Maren Holt", "Demo", "Maren Holt", "Jonas Aalto"]),
      `oldest first, the user's reply second: ${JSON.stringify(names)}`,
    );
    const opened = await app.call("openMessage", {
      id: await rows(page)
        .filter({ hasText: subject })
        .first()
        .evaluate((r) => r.closest("[data-row-id]").dataset.rowId),
    });
    expectThat(
      (opened.ok?.items ?? []).filter((i) => i.outgoing).length === 1,
      `the engine's view marks the one reply as the user's: ${JSON.stringify(opened.ok?.items?.map((i) => i.outgoing))}`,
    );
  });

  await step("the failed sender check's red chip", async () => {
    await open(page, "Your account is on hold");
    const chip = reader(page).locator(".kw-thread-auth .kw-badge-red");
    await chip.waitFor();
    expectThat((await chip.textContent()).trim() !== "", "the red chip names the failure");
  });

  await step("a link that shows one site and opens another", async () => {
    await open(page, "Unusual sign-in");
    const note = reader(page).getByRole("note", { name: "Safety check" });
    await note.getByText("A link in this message shows one site and opens another.").waitFor();
    await note.getByText("Shows northbank.test, opens northbank-login.example.net").waitFor();
    shots.push(...(await app.shoot(page, "reader-safety-note")));
    await body(page).locator("a").click();
    const bar = reader(page).getByRole("region", { name: "Open link" });
    await bar.getByText("The link text says northbank.test. It opens northbank-login.example.net.").waitFor();
    await bar.getByRole("button", { name: "Open northbank-login.example.net anyway" }).waitFor();
    shots.push(...(await app.shoot(page, "reader-link-bar")));
    await bar.getByRole("button", { name: "Cancel" }).click();
    expectThat(app.opened.length === 0, `nothing was opened: ${app.opened}`);
  });
  await page.context().close();

  // A fresh engine, where no image of the bakery's has been loaded yet.
  await step('"Always for" the sender holds for its next newsletter too', async () => {
    await app.engine();
    page = await app.open();
    await signedIn(page);
    await open(page, FIRST);
    await reader(page)
      .getByRole("button", { name: `Always for ${SENDER}` })
      .click();
    await until("the images load", async () => (await images(page).catch(() => ({ loaded: 0 }))).loaded >= 2);
    await open(page, NEXT);
    await until("the next newsletter's images load", async () => {
      const now = await images(page).catch(() => null);
      return now !== null && now.blocked === 0 && now.loaded >= 2;
    });
    expectThat(
      (await reader(page)
        .getByText(/images? not loaded$/)
        .count()) === 0,
      "the next newsletter shows no bar",
    );
    await page.context().close();
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `reader: all checks passed; ${shots.length} screenshots in ${app.out}`);
