// Layout in Chromium at the window's minimum (900 × 560) and at its default size (1220 × 780),
// against the real engine and the fake service: nothing overlaps or runs out of its box. The mail
// tab's unread badge whole inside the active tab; the reader's header actions, position and sender
// line; the blocked-image bar; a newsletter wider than the reader reachable in one scroll area with
// no scroll bar of its own; the flash after a reply beside the header's actions, not over them; the
// contacts search hint; people found; a company's title beside its actions. Screenshots of each in
// both looks land in --out (named after the screen and the size).
import { report } from "./browser.mjs";
import { shotChecks, signedInDemo, signedInTeam, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const shots = [];
let current = null;
const { expectThat, step } = shotChecks(app, () => current);

const SIZES = [
  { width: 900, height: 560 },
  { width: 1220, height: 780 },
];
const sized = ({ width, height }) => `${width}x${height}`;
const NEWSLETTER = "This week at the bakery";
const THREAD = "Photos from the lake weekend";

const rows = (page) => page.getByRole("region", { name: "Messages" }).locator(".kw-row");
const reader = (page) => page.getByRole("region", { name: "Reading pane" });
const content = (page) => page.locator(".kw-contacts-content");

const folder = (page, name) =>
  page.getByRole("group", { name: "Folders" }).getByRole("button", { name: new RegExp(`^${name}\\b`) });

/** Opens the inbox message with that subject (each step starts from the inbox, whatever the one before left). */
async function open(page, subject) {
  await folder(page, "Inbox").click();
  await rows(page).filter({ hasText: subject }).first().waitFor({ timeout: 20000 });
  await rows(page).filter({ hasText: subject }).first().click();
  await reader(page).getByRole("heading", { name: subject }).waitFor({ timeout: 15000 });
}

async function resize(page, size) {
  await page.setViewportSize(size);
  await until(`the page at ${sized(size)}`, () => page.evaluate(({ width }) => window.innerWidth === width, size));
  // Layout that follows a resize (the tab's label check, the frame's reports) settles first.
  await page.waitForTimeout(400);
}

/**
 * In the page: what runs out of its box or overlaps, as texts. `inside` entries are [box, parts]
 * selectors, with "both" as a third member when the parts must also stay within the box's height
 * (a scrolling pane's content may run below it): every part must lie within its box; `apart`
 * pairs must not intersect; the text of `oneLine` elements must not wrap; `whole` elements must not
 * clip their own text.
 */
function layoutProblems(page, { inside = [], apart = [], oneLine = [], whole = [] }) {
  return page.evaluate(
    ({ inside, apart, oneLine, whole }) => {
      const problems = [];
      const name = (el) =>
        `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${(el.textContent ?? "").trim().slice(0, 30)}"`;
      const shown = (el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
      };
      for (const [box, parts, both] of inside) {
        for (const b of document.querySelectorAll(box)) {
          if (!shown(b)) continue;
          const outer = b.getBoundingClientRect();
          for (const p of b.querySelectorAll(parts)) {
            if (!shown(p)) continue;
            const r = p.getBoundingClientRect();
            const across = r.left < outer.left - 0.5 || r.right > outer.right + 0.5;
            if (across || (both && (r.top < outer.top - 0.5 || r.bottom > outer.bottom + 0.5)))
              problems.push(
                `${name(p)} runs out of ${name(b)}: ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(outer.left)}..${Math.round(outer.right)}`,
              );
          }
        }
      }
      for (const [a, b] of apart) {
        for (const x of document.querySelectorAll(a)) {
          for (const y of document.querySelectorAll(b)) {
            if (!shown(x) || !shown(y) || x.contains(y) || y.contains(x)) continue;
            const r = x.getBoundingClientRect();
            const s = y.getBoundingClientRect();
            if (r.left < s.right - 0.5 && s.left < r.right - 0.5 && r.top < s.bottom - 0.5 && s.top < r.bottom - 0.5)
              problems.push(`${name(x)} overlaps ${name(y)}`);
          }
        }
      }
      // The lines an element's text takes: its text boxes, top to bottom, a new line wherever one
      // starts below the line before (texts of two sizes on one line overlap in height).
      const lines = (el) => {
        const boxes = [];
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        const range = document.createRange();
        for (let t = walk.nextNode(); t; t = walk.nextNode()) {
          range.selectNodeContents(t);
          for (const r of range.getClientRects()) if (r.width > 0) boxes.push(r);
        }
        boxes.sort((a, b) => a.top - b.top);
        let count = 0;
        let bottom = -Infinity;
        for (const r of boxes) {
          if (r.top >= bottom - 2) count += 1;
          bottom = r.top >= bottom - 2 ? r.bottom : Math.max(bottom, r.bottom);
        }
        return count;
      };
      for (const sel of oneLine) {
        for (const el of document.querySelectorAll(sel)) {
          if (shown(el) && lines(el) > 1) problems.push(`${name(el)} wraps onto ${lines(el)} lines`);
        }
      }
      for (const sel of whole) {
        for (const el of document.querySelectorAll(sel)) {
          if (shown(el) && el.scrollWidth > el.clientWidth + 0.5 && getComputedStyle(el).textOverflow !== "ellipsis")
            problems.push(`${name(el)} clips its text`);
        }
      }
      return problems;
    },
    { inside, apart, oneLine, whole },
  );
}

async function expectLaidOut(page, where, spec) {
  // Panes slide in over 260 ms, over a copy of what they showed before.
  await page.waitForTimeout(400);
  const problems = await layoutProblems(page, spec);
  expectThat(problems.length === 0, `${where}: ${problems.join("; ")}`);
}

/** The rail, the tab strip and the mail tab's badge, whole. */
const RAIL = {
  inside: [
    [".kw-rail", ".kw-tabstrip", "both"],
    [".kw-tabstrip", ".kw-tab", "both"],
    [".kw-tab.kw-active", ".kw-tab-badge, .kw-tab-label, svg", "both"],
  ],
  whole: [".kw-tab-badge"],
};

/** The reader: its header's actions, the sender line and the blocked-image bar. */
const READER = {
  inside: [
    [".kw-reader-head", "button, .kw-reader-position", "both"],
    [".kw-reader-pane", ".kw-reader-head", "both"],
    [".kw-thread-item", ".kw-thread-item-head > *, .kw-thread-images, .kw-thread-auth > *"],
    [".kw-thread-images", "button, span", "both"],
    [".kw-thread-item-head", ".kw-thread-item-who, .kw-thread-date"],
  ],
  apart: [
    [".kw-thread-item-who", ".kw-thread-date"],
    [".kw-reader-tools > *", ".kw-reader-head-right > *"],
  ],
  oneLine: [".kw-reader-position", ".kw-reader-head .kw-btn", ".kw-thread-item-who p", ".kw-thread-auth .kw-badge"],
  whole: [".kw-reader-position"],
};

try {
  await app.engine();
  let page = await app.open();
  current = page;
  await signedInDemo(page);
  await app.call("setSetting", { key: "undo_send", value: "on" });

  for (const size of SIZES) {
    await step(`the inbox and a newsletter at ${sized(size)}`, async () => {
      await resize(page, size);
      await open(page, NEWSLETTER);
      await reader(page)
        .getByText(/^\d+ images? not loaded$/)
        .waitFor();
      await expectLaidOut(page, `the rail at ${sized(size)}`, RAIL);
      await expectLaidOut(page, `the newsletter at ${sized(size)}`, READER);
      shots.push(...(await app.shoot(page, `layout-newsletter-${sized(size)}`)));
    });

    await step(`a conversation at ${sized(size)}`, async () => {
      await open(page, THREAD);
      await expectLaidOut(page, `the conversation at ${sized(size)}`, {
        inside: [...READER.inside, [".kw-thread-collapsed", "span"]],
        apart: [...READER.apart, [".kw-thread-collapsed-name", ".kw-thread-collapsed .kw-thread-date"]],
        oneLine: READER.oneLine,
      });
      shots.push(...(await app.shoot(page, `layout-conversation-${sized(size)}`)));
    });

    await step(`Trash's header at ${sized(size)}`, async () => {
      // Trash as the service has it (the demo's trashed mail), not only what was moved there here.
      await app.call("refresh", { accountId: null, folder: "trash" });
      await folder(page, "Trash").click();
      await rows(page).first().waitFor({ timeout: 20000 });
      await rows(page).first().click();
      await reader(page).getByRole("button", { name: "Delete forever" }).waitFor();
      await expectLaidOut(page, `Trash's header at ${sized(size)}`, READER);
      shots.push(...(await app.shoot(page, `layout-trash-${sized(size)}`)));
    });
  }

  await step("a newsletter wider than the reader is reachable in one scroll area", async () => {
    await resize(page, { width: 1024, height: 700 });
    await open(page, NEWSLETTER);
    const body = page.frameLocator('iframe[title="Message body"]');
    const inner = () =>
      body
        .locator("html")
        .evaluate((h) => ({ w: h.scrollWidth, cw: h.clientWidth, h: h.scrollHeight, ch: h.clientHeight }));
    const fits = (m) => m.w <= m.cw && m.h <= m.ch;
    // With its pictures held back (their boxes keep the table at 600 px) and then loaded.
    for (const state of ["blocked", "loaded"]) {
      if (state === "loaded") {
        await reader(page).getByRole("button", { name: "Load images", exact: true }).click();
        await until("the newsletter's pictures", () =>
          body
            .locator("img")
            .first()
            .evaluate((i) => i.complete && i.naturalWidth > 0)
            .catch(() => false),
        );
      }
      await until(`the frame follows its document (${state})`, async () => fits(await inner())).catch(() => {});
      const m = await inner();
      expectThat(
        fits(m),
        `with the pictures ${state}, the frame's document scrolls inside the frame: ${JSON.stringify(m)}`,
      );
      const reach = await page.locator(".kw-frame-scroll").evaluate((box) => {
        box.scrollLeft = box.scrollWidth;
        const frame = box.querySelector("iframe").getBoundingClientRect();
        const shown = box.getBoundingClientRect();
        const end = frame.right <= shown.right + 1;
        box.scrollLeft = 0;
        return { frame: Math.round(frame.width), box: Math.round(shown.width), end };
      });
      expectThat(
        reach.end,
        `with the pictures ${state}, the frame's right edge can be scrolled to: ${JSON.stringify(reach)}`,
      );
      shots.push(...(await app.shoot(page, `layout-newsletter-${state}-1024x700`)));
    }
  });

  for (const size of SIZES) {
    await step(`the flash after a reply leaves the header's actions usable at ${sized(size)}`, async () => {
      await resize(page, size);
      await open(page, THREAD);
      await reader(page).getByRole("button", { name: "Reply", exact: true }).click();
      await reader(page).getByRole("textbox", { name: "Write your reply" }).waitFor();
      await page.keyboard.type("See you there.");
      const wide = await page.evaluate(() => {
        const body = document.querySelector(".kw-reader-body");
        const out = [...body.querySelectorAll(".kw-compose-inline *")].filter(
          (el) => el.getBoundingClientRect().right > body.getBoundingClientRect().right + 0.5,
        );
        return {
          scroll: body.scrollWidth - body.clientWidth,
          out: out.slice(0, 6).map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`),
        };
      });
      expectThat(
        wide.scroll <= 0,
        `at ${sized(size)} the reply composer is wider than the reader by ${wide.scroll} px: ${wide.out.join(", ")}`,
      );
      shots.push(...(await app.shoot(page, `layout-reply-${sized(size)}`)));
      await reader(page).getByRole("button", { name: "Send", exact: true }).click();
      await reader(page).getByRole("button", { name: "Undo" }).waitFor();
      const covered = await page.evaluate(() =>
        [...document.querySelectorAll(".kw-reader-head button")]
          .filter((b) => {
            const r = b.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return !(hit && b.contains(hit));
          })
          .map((b) => b.getAttribute("aria-label") || b.title || b.textContent),
      );
      expectThat(covered.length === 0, `at ${sized(size)} the flash covers ${covered.join(", ")}`);
      await expectLaidOut(page, `the reader with the flash at ${sized(size)}`, {
        inside: [[".kw-reader-pane", ".kw-reader-flash, .kw-reader-head", "both"]],
        apart: [[".kw-reader-flash", ".kw-reader-head"]],
      });
      shots.push(...(await app.shoot(page, `layout-reply-flash-${sized(size)}`)));
      await reader(page).getByRole("button", { name: "Dismiss" }).click();
    });
  }
  await page.context().close();

  // The workspace screens, as the demo workspace.
  await app.engine();
  page = await app.open();
  current = page;
  await signedInTeam(page);
  for (const size of SIZES) {
    await step(`the contacts at ${sized(size)}`, async () => {
      await resize(page, size);
      await page.getByRole("tab", { name: "Contacts" }).click();
      await page
        .locator(".kw-rail")
        .getByRole("button", { name: /^People/ })
        .click();
      await content(page).getByText("40 contacts across 3 audiences").waitFor({ timeout: 20000 });
      const hint = await content(page)
        .getByRole("searchbox")
        .evaluate((input) => {
          const style = getComputedStyle(input);
          const g = document.createElement("canvas").getContext("2d");
          g.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return { text: input.placeholder, needs: Math.ceil(g.measureText(input.placeholder).width), room };
        });
      expectThat(hint.needs <= hint.room, `the search hint "${hint.text}" needs ${hint.needs} px, has ${hint.room}`);
      await expectLaidOut(page, `the contacts at ${sized(size)}`, {
        inside: [
          [".kw-contacts-content", ".kw-page-header, .kw-ct-table-box, .kw-search"],
          [".kw-page-header", ".kw-page-heading, .kw-page-actions", "both"],
        ],
        apart: [[".kw-page-heading", ".kw-page-actions"]],
        oneLine: [".kw-page-actions .kw-btn"],
      });
      shots.push(...(await app.shoot(page, `layout-contacts-${sized(size)}`)));
    });

    await step(`a company's profile at ${sized(size)}`, async () => {
      await content(page)
        .getByRole("tab", { name: /^Companies/ })
        .click();
      await content(page).locator("table.kw-co-table").getByText("Papermill Print Co.").click();
      await content(page)
        .getByRole("heading", { level: 1, name: /Papermill Print Co\./ })
        .waitFor();
      const found = content(page).locator(".kw-co-found");
      await found.getByRole("button", { name: "Dismiss" }).first().waitFor();
      const list = await found.locator("ul").evaluate((ul) => ({
        bullets: getComputedStyle(ul).listStyleType,
        uneven: [...ul.querySelectorAll("li")].filter(
          (li) =>
            new Set([...li.querySelectorAll("button")].map((b) => Math.round(b.getBoundingClientRect().top))).size > 1,
        ).length,
      }));
      expectThat(list.bullets === "none", `people found are listed with ${list.bullets} bullets`);
      expectThat(list.uneven === 0, `${list.uneven} of the people found have their buttons on different lines`);
      await expectLaidOut(page, `the profile at ${sized(size)}`, {
        inside: [
          [".kw-co-profile", ".kw-co-head, .kw-co-card"],
          [".kw-co-found", "li, button, select"],
        ],
        apart: [
          [".kw-co-head h1", ".kw-co-head-actions"],
          [".kw-co-head-text", ".kw-co-head-actions"],
        ],
        oneLine: [".kw-co-head-actions .kw-btn", ".kw-co-found-actions .kw-btn"],
      });
      shots.push(...(await app.shoot(page, `layout-company-${sized(size)}`)));
      // The people found, scrolled into the pane's view by the pane's own scroll area.
      await content(page).evaluate((pane) => {
        const card = pane.querySelector(".kw-co-found");
        pane.scrollTop += card.getBoundingClientRect().top - pane.getBoundingClientRect().top - 16;
      });
      shots.push(...(await app.shoot(page, `layout-people-found-${sized(size)}`)));
      await page.getByRole("tab", { name: "Mail" }).click();
    });
  }
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, `layout: all checks passed; ${shots.length} screenshots in ${app.out}`);
