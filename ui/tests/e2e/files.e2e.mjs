// The files tab in Chromium against the real engine and the fake service, the demo mailbox signed
// in: the demo files newest first, a kind and a search, the tables from the engine, the image, the
// sound, the long log, the 250-page PDF drawn lazily within the canvas budget, the scanned PDF
// under the page policy, the file too large to fetch, the flagged program's question, Open
// message, and attaching two files from Files in a new message.
import { report } from "./browser.mjs";
import { shotChecks, signedInDemo, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
const { expectThat, step } = shotChecks(app, () => current);

const ACCOUNT = "demo@kestrelwing.test";
const list = (page) => page.locator(".kw-files-list-pane .kw-files-list");
const row = (page, name) =>
  list(page)
    .getByRole("listitem")
    .filter({ has: page.locator(".kw-files-row-name", { hasText: name }) });
const detail = (page) => page.locator(".kw-files-detail");
const flash = (page) => page.locator(".kw-files-flash .kw-notice-text");

async function pick(page, name) {
  await row(page, name).first().click();
  await detail(page).locator(".kw-files-detail-name", { hasText: name }).waitFor();
}

/**
 * The drawn canvases: their page, pixel size, whether any pixel is not white, and the share of
 * (sampled) pixels darker than mid grey.
 */
const canvases = (page) =>
  page.$$eval(".kw-files-pdf canvas", (all) =>
    all.map((c) => {
      let inked = false;
      let dark = 0;
      let sampled = 0;
      if (c.width > 0 && c.height > 0) {
        const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        for (let i = 0; i < data.length; i += 4 * 7, sampled++) {
          inked ||= data[i] < 240 || data[i + 1] < 240 || data[i + 2] < 240;
          if (data[i] + data[i + 1] + data[i + 2] < 3 * 128) dark++;
        }
      }
      return {
        page: Number(c.dataset.page),
        width: c.width,
        height: c.height,
        inked,
        dark: sampled ? dark / sampled : 0,
      };
    }),
  );

try {
  await app.engine();
  const page = await app.open({ deviceScaleFactor: 3 });
  current = page;
  await signedInDemo(page);
  const accountId = (await app.call("accounts", {})).ok.find((a) => a.address === ACCOUNT).id;
  await page.getByRole("tab", { name: "Files" }).click();

  await step("newest first", async () => {
    await list(page).getByRole("listitem").first().waitFor({ timeout: 20000 });
    const engineRows = (await app.call("filesList", { accountId, kind: "all", cursor: null, limit: 50 })).ok.data;
    const times = engineRows.map((r) => Date.parse(r.occurredAt));
    expectThat(
      times.every((t, i) => i === 0 || times[i - 1] >= t),
      "the engine lists the files newest first",
    );
    const names = await list(page).locator(".kw-files-row-name").allTextContents();
    expectThat(
      engineRows.slice(0, 10).every((r, i) => names[i] === r.filename),
      `the list shows the files in the engine's order (${names.slice(0, 3)})`,
    );
    expectThat(names.includes("annual-report.pdf") && names.includes("invoice.pdf.exe"), "the demo files are listed");
  });

  await step("a kind and a search narrow the list", async () => {
    await page.locator(".kw-files-rail").getByRole("button", { name: "Spreadsheets" }).click();
    await page.getByRole("heading", { name: "Spreadsheets" }).waitFor();
    await until("only spreadsheets", async () => {
      const names = await list(page).locator(".kw-files-row-name").allTextContents();
      return names.length > 0 && names.every((n) => /\.(csv|xlsx|ods)$/.test(n));
    });
    await page.getByRole("searchbox", { name: "Search file names" }).fill("stock");
    await until(
      "the search narrows to stock.xlsx",
      async () => (await list(page).locator(".kw-files-row-name").allTextContents()).join() === "stock.xlsx",
    );
    await page.getByRole("searchbox", { name: "Search file names" }).fill("");
    await until("the spreadsheets again", async () => (await list(page).getByRole("listitem").count()) >= 3);
  });

  await step("the tables from filesTable", async () => {
    await pick(page, "takings.csv");
    await detail(page).locator(".kw-files-grid th", { hasText: "Week" }).waitFor();
    shots.push(...(await app.shoot(page, "files-table")));
    await pick(page, "stock.xlsx");
    await until("two sheet tabs", async () => (await detail(page).getByRole("tab").count()) === 2);
    await detail(page).getByRole("tab", { name: "Hidden" }).click();
    await detail(page).locator(".kw-files-grid th", { hasText: "secret" }).waitFor();
    await pick(page, "rota.ods");
    await detail(page).locator(".kw-files-grid").waitFor();
    expectThat(
      app.commands.filter((c) => c.cmd === "file_bytes").length === 0,
      "tables come from the engine, not the bytes",
    );
  });

  await step("nothing matches", async () => {
    await page.getByRole("searchbox", { name: "Search file names" }).fill("no-such-file-anywhere");
    await page.getByText("No matching files").waitFor();
    shots.push(...(await app.shoot(page, "files-none")));
    await page.getByRole("searchbox", { name: "Search file names" }).fill("");
    await page.locator(".kw-files-rail").getByRole("button", { name: "All files" }).click();
    await row(page, "poster.png").waitFor();
  });

  await step("the image", async () => {
    await pick(page, "poster.png");
    const img = detail(page).locator("img.kw-files-image");
    await until("the image drawn", () => img.evaluate((el) => el.complete && el.naturalWidth > 0));
    expectThat((await img.getAttribute("src")).startsWith("blob:"), "the image comes from an object URL");
    shots.push(...(await app.shoot(page, "files-image")));
  });

  await step("the sound", async () => {
    await pick(page, "sale-chime.wav");
    const audio = detail(page).locator("audio");
    await until("the duration read", () => audio.evaluate((el) => Number.isFinite(el.duration) && el.duration > 0.5));
  });

  await step("the long log", async () => {
    await pick(page, "tablet-sync.log");
    await detail(page)
      .getByText("Showing the first 1 MB. Save the file to read all of it.")
      .waitFor({ timeout: 20000 });
    const text = await detail(page).locator("pre.kw-files-text").textContent();
    const bytes = Buffer.byteLength(text, "utf8");
    expectThat(!text.startsWith("\uFEFF") && text.startsWith("2026-03-"), "the log shows without its byte-order mark");
    // The first 1048576 bytes less the mark; a character cut at the end shows as one replacement.
    expectThat(bytes >= 1048576 - 3 - 2 && bytes <= 1048576, `the log shows its first MiB (${bytes} bytes)`);
  });

  await step("the 250-page PDF", async () => {
    await pick(page, "annual-report.pdf");
    await until("100 pages laid out", async () => (await page.locator(".kw-files-pdf canvas").count()) === 100, 30000);
    expectThat((await detail(page).getByText("Page 1 of 250").count()) === 1, "the captions count all 250 pages");
    await until("the first page drawn", async () => (await canvases(page))[0].inked, 30000);
    shots.push(...(await app.shoot(page, "files-pdf")));
    await until("the second page drawn", async () => (await canvases(page))[1].width > 0, 30000);
    let drawn = await canvases(page);
    expectThat(
      drawn.filter((c) => c.width > 0).length < 20,
      `only pages near the view are drawn (${drawn.filter((c) => c.width > 0).length})`,
    );
    expectThat(
      drawn.every((c) => c.width * c.height <= 8_000_000),
      "every canvas holds at most 8,000,000 device pixels",
    );
    const square = drawn[1];
    expectThat(
      square.width === square.height && square.width > 0,
      `the square page draws square (${square.width} × ${square.height})`,
    );
    await page.locator(".kw-files-preview").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await until(
      "the last pages drawn and the first released",
      async () => {
        drawn = await canvases(page);
        return drawn[99].width > 0 && drawn[0].width === 0 && drawn[1].width === 0;
      },
      30000,
    );
    expectThat(
      drawn.every((c) => c.width * c.height <= 8_000_000),
      "every canvas stays within the budget after the scroll",
    );
  });

  await step("the scanned PDF under the page policy", async () => {
    await pick(page, "receipt-scan.pdf");
    await until(
      "the scan's page drawn",
      async () => {
        const c = await canvases(page);
        return c.length === 1 && c[0].inked;
      },
      30000,
    );
    expectThat(
      (await detail(page).getByText("This PDF couldn't be shown. Save it to open it.").count()) === 0,
      "the scan shows its page, not the failure",
    );
    // Its caption line alone darkens well under 1 % of the page; the scanned receipt, a fifth of it.
    await until(
      "the scan's JPEG 2000 image drawn without WebAssembly",
      async () => (await canvases(page))[0].dark > 0.05,
    );
  });

  await step("the file too large to preview", async () => {
    await pick(page, "regatta-timelapse.mov");
    await detail(page).getByText("This file is too large to preview here. Save it to open it.").waitFor();
    const part = (await app.call("filesList", { accountId, kind: "video", cursor: null, limit: 50 })).ok.data.find(
      (r) => r.filename === "regatta-timelapse.mov",
    );
    expectThat(part?.sizeBytes === 70_000_000, "the video is listed at 70,000,000 bytes");
    expectThat(
      !app.commands.some((c) => c.cmd === "file_bytes" && c.args.partId === part?.id),
      "the video's bytes are never fetched",
    );
  });

  await step("the flagged program asks before Save", async () => {
    await pick(page, "invoice.pdf.exe");
    await detail(page).locator(".kw-files-warning").waitFor();
    shots.push(...(await app.shoot(page, "files-flagged")));
    await detail(page).getByRole("button", { name: "Save" }).click();
    const ask = page.getByRole("dialog", { name: "Save this file?" });
    await ask.waitFor();
    expectThat((await page.evaluate(() => document.activeElement?.textContent)) === "Cancel", "Cancel is focused");
    expectThat(!app.commands.some((c) => c.cmd === "save_file"), "nothing is saved before the answer");
    await ask.getByRole("button", { name: "Save anyway" }).click();
    await until(
      "the saved flash",
      async () =>
        (await flash(page)
          .textContent()
          .catch(() => "")) === "Saved invoice.pdf.exe.",
    );
  });

  await step("Open message shows it in the mail tab", async () => {
    await pick(page, "poster.png");
    await detail(page).getByRole("button", { name: "Open message" }).click();
    await page.getByRole("heading", { name: "Poster for the spring fair" }).first().waitFor({ timeout: 15000 });
    expectThat(
      (await page.getByRole("tab", { name: "Mail" }).getAttribute("aria-selected")) === "true",
      "the mail tab shows",
    );
  });

  await step("New message, Files, two files, Attach", async () => {
    await page.getByRole("button", { name: "New message" }).first().click();
    await page.getByRole("button", { name: "Files" }).click();
    const dialog = page.getByRole("dialog", { name: "Attach from Files" });
    const options = dialog.getByRole("listbox").getByRole("option");
    await options.nth(1).waitFor();
    await options.filter({ hasText: "poster.png" }).first().click();
    await options.filter({ hasText: "takings.csv" }).first().click();
    await dialog.getByText(/^2 files selected · /).waitFor();
    shots.push(...(await app.shoot(page, "files-attach")));
    await dialog.getByRole("button", { name: "Attach" }).click();
    await dialog.waitFor({ state: "detached" });
    const chips = page.locator(".kw-compose-chips li");
    await until("two chips", async () => (await chips.count()) === 2, 15000);
    const text = (await chips.allTextContents()).join(" ");
    expectThat(text.includes("poster.png") && text.includes("takings.csv"), `the chips name the two files (${text})`);
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `files tab: ${shots.length} screenshots in ${app.out}`);
