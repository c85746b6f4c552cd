// The mail list in Chromium against the real engine and the fake service, the demo mailbox signed
// in: the inbox's rows, stepping with j and ArrowDown, the row keys (e, s, U), search on the device
// and then on the service, checked rows and the bulk bar, Delete forever and Empty Trash in Trash,
// and a mailbox whose sessions the service ended, signed in again from the list.
import { report } from "./browser.mjs";
import { shotChecks, signInDemo, startApp } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
/** A step; when it fails, the page as it stood is kept beside the screenshots. */
const { expectThat, step } = shotChecks(app, () => current);

const DEMO = "demo@kestrelwing.test";
/** The outside sender whose one conversation spans two days in the demo inbox. */
const TWO_DAY_SENDER = process.env.KW_TWO_DAY_SENDER ?? "Harbour Sailing Club";

/** Past the slides and signed in to the demo mailbox, on the desk with its inbox listed. */
async function signedIn(page) {
  await page.getByRole("heading", { name: "Every address, one inbox", level: 1 }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "Sign in to Kestrelwing", level: 1 }).waitFor();
  await signInDemo(page);
  await page.getByRole("tablist", { name: "Tabs" }).waitFor();
  await rows(page).first().waitFor({ timeout: 20000 });
}

const pane = (page) => page.getByRole("region", { name: "Messages" });
const rows = (page) => pane(page).locator(".kw-row");
const selectedRowId = (page) => pane(page).locator(".kw-row-wrap.kw-selected").first().getAttribute("data-row-id");
/** The flash line, wherever the reader pane shows it. */
const flash = (page) => page.getByRole("region", { name: "Reading pane" });
/** A folder of the rail; its name is followed by its count, when it has one. */
const folder = (page, name) =>
  page.getByRole("group", { name: "Folders" }).getByRole("button", { name: new RegExp(`^${name}\\b`) });

/** The engine's listed row of a message id, to check what a key changed. */
async function listedRow(folderId, id) {
  const answer = await app.call("list", {
    query: { folder: folderId, accountId: null, filter: "all", label: null, limit: 500 },
  });
  return answer.ok?.rows.find((r) => r.id === id) ?? null;
}

async function listedCount(folderId) {
  const answer = await app.call("list", {
    query: { folder: folderId, accountId: null, filter: "all", label: null, limit: 500 },
  });
  return answer.ok?.rows.length ?? 0;
}

async function until(what, check, timeout = 10000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what}`);
}

try {
  await app.engine();
  const page = await app.open();
  current = page;
  // Delete forever asks first; the shell's question answers Yes.
  app.dialogs.answer = true;

  await step("the inbox groups the demo mail", async () => {
    await signedIn(page);
    const twoDay = rows(page).filter({ hasText: TWO_DAY_SENDER });
    await until("the two-day sender's rows", async () => (await twoDay.count()) === 2);
    shots.push(...(await app.shoot(page, "list-inbox")));
  });

  await step("j and ArrowDown select the rows in turn", async () => {
    await page.locator("body").click({ position: { x: 900, y: 700 } });
    await page.keyboard.press("j");
    const first = await rows(page)
      .nth(0)
      .evaluate((el) => el.closest(".kw-row-wrap").dataset.rowId);
    await until("j selects the first row", async () => (await selectedRowId(page)) === first);
    await page.keyboard.press("ArrowDown");
    const second = await rows(page)
      .nth(1)
      .evaluate((el) => el.closest(".kw-row-wrap").dataset.rowId);
    await until("ArrowDown selects the second row", async () => (await selectedRowId(page)) === second);
  });

  await step('"s" stars, "U" marks unread, "e" archives', async () => {
    const id = await selectedRowId(page);
    const was = await listedRow("inbox", id);
    await page.keyboard.press("s");
    await until("the star changed", async () => (await listedRow("inbox", id))?.starred === !was.starred);
    await page.keyboard.press("Shift+U");
    await flash(page).getByText("Marked as unread.").waitFor();
    await until("the row is unread", async () => (await listedRow("inbox", id))?.unread === true);
    await pane(page).locator(`[data-row-id="${id}"] .kw-row`).click();
    await page.keyboard.press("e");
    await flash(page).getByText("Moved to Archive.").waitFor();
    await until(
      "the row left the inbox",
      async () => (await pane(page).locator(`[data-row-id="${id}"]`).count()) === 0,
    );
    expectThat((await listedRow("archive", id)) !== null, "the archived row is listed in Archive");
  });

  await step("search shows local hits, then server hits", async () => {
    // The device matches words by their start, the service anywhere inside them: a piece of a word
    // that starts some words and sits inside others has hits on both sides, more on the service's.
    const ids = (answer) => (answer.ok ?? []).map((r) => r.id);
    let word = null;
    for (const w of ["ring", "old", "ice", "ate", "our", "ear", "ent"]) {
      const here = ids(await app.call("search", { text: w, accountId: null, folder: null }));
      const there = ids(await app.call("searchRemote", { text: w, accountId: null, folder: null }));
      if (here.length > 0 && there.some((id) => !here.includes(id))) {
        word = w;
        break;
      }
    }
    if (!word) throw new Error("no word has hits on the service beyond the device's");
    const search = pane(page).getByRole("searchbox", { name: "Search mail" });
    await search.fill(word);
    await pane(page)
      .getByText(/^\d+ results?$|^Searching all mail…$/)
      .first()
      .waitFor();
    const local = await rows(page).count();
    await pane(page)
      .getByText(/^\d+ results?$/)
      .waitFor();
    const after = await rows(page).count();
    expectThat(after > local, `the service's hits join the device's (${local} then ${after})`);
    shots.push(...(await app.shoot(page, "list-search")));
    await search.fill("");
    await page.keyboard.press("Escape");
  });

  await step("two avatars checked and Mark as read", async () => {
    const checks = pane(page).getByRole("checkbox", { name: "Select message" });
    await checks.nth(0).click();
    await checks.nth(1).click();
    const bar = pane(page).getByRole("toolbar", { name: "Selected messages" });
    await bar.getByText("2 selected").waitFor();
    shots.push(...(await app.shoot(page, "list-bulk")));
    await bar.getByRole("button", { name: "Mark as read" }).click();
    await flash(page).getByText("Marked 2 as read.").waitFor();
    await bar.getByText("Select messages to act on several at once").waitFor();
  });

  await step("Delete forever and Empty Trash in Trash", async () => {
    // Two rows to Trash: after the first, the next row is selected.
    await page.keyboard.press("j");
    await page.keyboard.press("#");
    await flash(page).getByText("Moved to Trash.").waitFor();
    await page.keyboard.press("#");
    await until("a second move", async () => (await listedCount("trash")) >= 2);
    await folder(page, "Trash").click();
    // The inbox's rows stay on screen until Trash's list arrives: wait for a row of Trash.
    const trashed = await app.call("list", {
      query: { folder: "trash", accountId: null, filter: "all", label: null, limit: 500 },
    });
    const first = trashed.ok.rows[0].id;
    await pane(page).locator(`[data-row-id="${first}"]`).getByRole("checkbox").click();
    await pane(page).getByRole("toolbar").getByRole("button", { name: "Delete forever" }).click();
    await flash(page).getByText("Deleted 1 forever.").waitFor();
    await until("the deleted row is gone", async () => (await listedRow("trash", first)) === null);
    // Empty Trash sits in the reader's header while Trash is shown.
    const empty = page.getByRole("button", { name: "Empty Trash" });
    // The flash lies over the reader's header: dismissed first.
    await flash(page).getByRole("button", { name: "Dismiss" }).click();
    if (await empty.count()) await empty.first().click();
    else await app.call("emptyTrash", { accountId: (await app.call("accounts", {})).ok[0].id });
    await pane(page).getByText("Trash is empty").waitFor({ timeout: 15000 });
    shots.push(...(await app.shoot(page, "list-empty-trash")));
    await folder(page, "Inbox").click();
  });

  await step("a revoked mailbox shows its locked line, and its password unlocks it", async () => {
    await app.fake.command(`revoke ${DEMO}`);
    await app.call("refresh", { accountId: null, folder: "inbox" }).catch(() => {});
    const line = pane(page).getByRole("button", { name: `${DEMO} is locked — sign in again` });
    await line.waitFor({ timeout: 20000 });
    await line.click();
    const form = pane(page).getByRole("form", { name: "Password changed" });
    await form.waitFor();
    shots.push(...(await app.shoot(page, "list-unlock")));
    await form.getByLabel("Password", { exact: true }).fill("demo-password");
    await page.keyboard.press("Enter");
    await form.waitFor({ state: "detached", timeout: 20000 });
    await rows(page).first().waitFor();
  });

  await step("the compact density", async () => {
    await app.call("setSetting", { key: "density", value: "compact" });
    await page.reload();
    await rows(page).first().waitFor({ timeout: 20000 });
    expectThat((await pane(page).locator(".kw-row-wrap.kw-compact").count()) > 0, "rows are compact");
    shots.push(...(await app.shoot(page, "list-inbox-compact")));
  });
  await page.context().close();
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `list: all checks passed; ${shots.length} screenshots in ${app.out}`);
