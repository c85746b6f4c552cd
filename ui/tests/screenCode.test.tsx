// The root's screens come as chunks of their own: until a screen's code is there the window shows
// the blank area, and the screen shows as soon as its code has come (React holds content that
// replaces a Suspense fallback back for 300 ms after the fallback showed; a start must not wait for
// that). The screens' modules stand in here, each let through when the test says so.
import { QueryClientProvider } from "@tanstack/react-query";
import { render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../src/app/AppRoot";
import { createQueryClient } from "../src/engine/query";
import { account, installFakeEngine } from "./fakeEngine";

const chunks = vi.hoisted(() => {
  const chunk = () => {
    let open = () => {};
    const opened = new Promise<void>((resolve) => (open = resolve));
    return { asked: false, open, opened };
  };
  return { desk: chunk(), slides: chunk() };
});

vi.mock("../src/app/MailDesk", async () => {
  chunks.desk.asked = true;
  await chunks.desk.opened;
  return { default: () => <main aria-label="Desk" /> };
});
vi.mock("../src/signin/OnboardingScreen", async () => {
  chunks.slides.asked = true;
  await chunks.slides.opened;
  return { default: () => <main aria-label="Slides" /> };
});

/** A few turns of the event loop: enough for a commit that nothing holds back, far less than 300 ms. */
async function turns(n: number) {
  for (let i = 0; i < n; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

describe("a screen's code", () => {
  it.each([
    [
      "the desk",
      "Desk",
      chunks.desk,
      { accounts: [account({ id: "a-ana", address: "ana@example.com" })], settings: {}, list: null, outbox: [] },
    ],
    ["the slides", "Slides", chunks.slides, { accounts: [], settings: {} }],
  ])("keeps the blank area until it comes, then shows %s at once", async (_name, label, chunk, answers) => {
    installFakeEngine(answers);
    const { container } = render(
      <QueryClientProvider client={createQueryClient()}>
        <AppRoot />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(chunk.asked).toBe(true));
    await turns(10);
    expect(container.querySelector(".kw-blank")).not.toBeNull();
    expect(screen.queryByRole("main")).toBeNull();

    chunk.open();
    await turns(10);
    expect(screen.getByRole("main", { name: label })).toBeTruthy();
    expect(container.querySelector(".kw-blank")).toBeNull();
  });
});
