// A message's own picture in the reader, in Chromium against the real engine: outside the webview
// the body's part references point at DevBridge's /part/, and the picture loads from there inside
// the sandboxed message frame, with no bar about held-back images.
import { report } from "./browser.mjs";
import { checks, signedInDemo as signedIn, startApp, until } from "./app.mjs";

const app = await startApp();
const { failures } = app;
const { expectThat, step } = checks(failures);

const SUBJECT = "The new sign for the allotment gate";
const PART = "/part/5d0c1e7a-3b2f-4c8e-9a61-0f2b7d4e8c13/a7e4c2d9-6f1b-4e3a-8c5d-2b9f0e7a1c46";

const reader = (page) => page.getByRole("region", { name: "Reading pane" });

try {
  await app.engine({ outside: true });
  const page = await app.open({ outside: true });

  await step("the inline picture loads from DevBridge's part address", async () => {
    await signedIn(page);
    await page
      .getByRole("region", { name: "Messages" })
      .locator(".kw-row")
      .filter({ hasText: SUBJECT })
      .first()
      .click();
    await reader(page).getByRole("heading", { name: SUBJECT }).waitFor({ timeout: 15000 });
    const picture = () =>
      page
        .frameLocator('iframe[title="Message body"]')
        .locator("img")
        .evaluate((img) => ({
          src: img.getAttribute("src") ?? "",
          complete: img.complete,
          width: img.naturalWidth,
          height: img.naturalHeight,
        }))
        .catch(() => null);
    await until("the picture loads", async () => ((await picture())?.width ?? 0) > 0, 15000);
    const shown = await picture();
    expectThat(shown.src === `http://127.0.0.1:1430${PART}`, `the picture comes from DevBridge's /part/: ${shown.src}`);
    expectThat(
      shown.complete && shown.width === 24 && shown.height === 16,
      `the part's own picture is shown: ${JSON.stringify(shown)}`,
    );
    expectThat(
      (await reader(page)
        .getByText(/images? not loaded$/)
        .count()) === 0,
      "a part of the message is not held back",
    );
  });
} catch (e) {
  failures.push(`harness: ${e.stack ?? e}`);
} finally {
  await app.close();
}

report(failures, "inline image: all checks passed");
