// The agents tab against a recording fake shell: the launcher's status feed and start, the rail's
// pages and status line, the pane's rectangle and look sent to the shell, and the error block.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AgentsPane } from "../src/agents/AgentsPane";
import { AgentsRail, DOT_ERROR, DOT_OPEN } from "../src/agents/AgentsRail";
import { LauncherContext, makeLauncher, readStatus, type Launcher, type LauncherStatus } from "../src/agents/launcher";
import { FRAME_WATCH_MS, paneRect, POLL_MS } from "../src/agents/watchers";
import { installFakeShell } from "./fakeShell";
import { deferred } from "./screenEnv";

const ERROR: LauncherStatus = {
  state: "error",
  title: "Pollenroom could not start",
  body: "Node.js was not found.",
  link: { label: "Get Node.js", url: "https://nodejs.example/download" },
  log: "line 1\nline 2",
};

const flush = () => act(async () => {});

/** A colour as the style object gives it back. */
function cssColour(colour: string): string {
  const probe = document.createElement("span");
  probe.style.background = colour;
  return probe.style.background;
}

function shellWith(status: unknown = null) {
  return installFakeShell((cmd) => (cmd === "pollenroom_status" ? status : null));
}

const sent = (calls: { cmd: string; args: Record<string, unknown> }[], cmd: string) =>
  calls.filter((c) => c.cmd === cmd).map((c) => c.args);

function mount(launcher: Launcher, rail = false) {
  return render(
    <LauncherContext value={launcher}>
      {rail && <AgentsRail desk="linux" accounts={[]} />}
      <AgentsPane />
    </LauncherContext>,
  );
}

describe("the launcher's status", () => {
  it("reads only statuses it knows, keeping an error's link and log", () => {
    const cases: [unknown, LauncherStatus | null][] = [
      [{ state: "open" }, { state: "open" }],
      [{ state: "starting", extra: 1 }, { state: "starting" }],
      [ERROR, ERROR],
      [
        { state: "error", title: "T", body: "B", link: { label: 3 } },
        { state: "error", title: "T", body: "B" },
      ],
      [{ state: "error", title: "T" }, null],
      [{ state: "running" }, null],
      [null, null],
      ["open", null],
    ];
    for (const [payload, expected] of cases) expect(readStatus(payload), JSON.stringify(payload)).toEqual(expected);
  });

  it("subscribes once, and takes the status answer only while still idle", async () => {
    const answer = deferred<unknown>();
    const fake = installFakeShell((cmd) => (cmd === "pollenroom_status" ? answer.promise : null));
    const launcher = makeLauncher();
    launcher.start();
    expect(launcher.status()).toEqual({ state: "starting" });
    fake.emit("pollenroom", { state: "open" });
    launcher.start();
    answer.resolve({ state: "starting" });
    await flush();
    expect(launcher.status()).toEqual({ state: "open" });
    expect(fake.listeners.get("pollenroom")?.size).toBe(1);
    expect(sent(fake.calls, "pollenroom_status")).toHaveLength(1);
    expect(sent(fake.calls, "pollenroom_start")).toHaveLength(1);
    // Every payload replaces the status; one it cannot read changes nothing.
    fake.emit("pollenroom", ERROR);
    fake.emit("pollenroom", { state: "bogus" });
    expect(launcher.status()).toEqual(ERROR);
  });

  it("takes a status answer that comes while idle, and ignores a null one", async () => {
    for (const [answer, expected] of [
      [{ state: "open" }, { state: "open" }],
      [null, { state: "idle" }],
    ] as const) {
      installFakeShell((cmd) => (cmd === "pollenroom_status" ? answer : null));
      const launcher = makeLauncher();
      // Back to idle before the answer comes.
      launcher.start();
      launcher.set({ state: "idle" });
      await flush();
      expect(launcher.status()).toEqual(expected);
    }
  });

  it("goes straight back to idle outside the webview", () => {
    const launcher = makeLauncher();
    const seen: string[] = [];
    launcher.subscribe(() => seen.push(launcher.status().state));
    launcher.start();
    expect(seen).toEqual(["starting", "idle"]);
  });
});

describe("the pane's rectangle", () => {
  function box(el: HTMLElement, rect: { x: number; y: number; width: number; height: number }) {
    el.getBoundingClientRect = () => ({
      ...rect,
      left: rect.x,
      top: rect.y,
      right: rect.x + rect.width,
      bottom: rect.y + rect.height,
      toJSON: () => rect,
    });
  }

  it("is the pane's box, or null with a dialog open or at 1 px or less", () => {
    const pane = document.createElement("div");
    document.body.append(pane);
    const cases: [string, { width: number; height: number }, string | null, object | null][] = [
      ["a shown pane", { width: 800, height: 600 }, null, { x: 220, y: 40, width: 800, height: 600 }],
      ["just over 1 px", { width: 1.5, height: 1.5 }, null, { x: 220, y: 40, width: 1.5, height: 1.5 }],
      ["1 px wide", { width: 1, height: 600 }, null, null],
      ["1 px high", { width: 800, height: 1 }, null, null],
      ["collapsed", { width: 0, height: 0 }, null, null],
      ["a dialog open", { width: 800, height: 600 }, "dialog", null],
      ["an alert dialog open", { width: 800, height: 600 }, "alertdialog", null],
      ["some other role", { width: 800, height: 600 }, "status", { x: 220, y: 40, width: 800, height: 600 }],
    ];
    for (const [name, size, role, expected] of cases) {
      box(pane, { x: 220, y: 40, ...size });
      const other = document.createElement("div");
      if (role) other.setAttribute("role", role);
      document.body.append(other);
      expect(paneRect(pane), name).toEqual(expected);
      other.remove();
    }
    pane.remove();
  });

  describe("while the pane is shown", () => {
    beforeEach(() => {
      vi.useFakeTimers({
        toFake: [
          "setTimeout",
          "clearTimeout",
          "setInterval",
          "clearInterval",
          "Date",
          "requestAnimationFrame",
          "cancelAnimationFrame",
        ],
      });
    });
    const measured = HTMLElement.prototype.getBoundingClientRect;
    afterEach(() => {
      HTMLElement.prototype.getBoundingClientRect = measured;
      vi.useRealTimers();
    });

    /** The pane mounted with a box the test moves; `places()` gives the rectangles sent so far. */
    function shown() {
      const fake = shellWith();
      const rect = { x: 220, y: 40, width: 800, height: 600 };
      HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
        if (!this.classList.contains("kw-agents-pane")) return measured.call(this);
        return {
          ...rect,
          left: rect.x,
          top: rect.y,
          right: rect.x + rect.width,
          bottom: rect.y + rect.height,
          toJSON: () => rect,
        } as DOMRect;
      };
      const view = mount(makeLauncher());
      return { fake, rect, view, places: () => sent(fake.calls, "pollenroom_place").map((a) => a.rect) };
    }

    it("is measured on every frame for 900 ms, then every 500 ms, and an unchanged one is not sent again", () => {
      const { rect, places } = shown();
      expect(places()).toEqual([{ x: 220, y: 40, width: 800, height: 600 }]);
      vi.advanceTimersByTime(100);
      expect(places()).toHaveLength(1);
      // Sliding in: each frame's new position is sent.
      rect.x = 200;
      vi.advanceTimersByTime(17);
      expect(places().at(-1)).toEqual({ x: 200, y: 40, width: 800, height: 600 });
      vi.advanceTimersByTime(FRAME_WATCH_MS);
      const before = places().length;
      // Past the frames: a change waits for the next 500 ms tick.
      rect.width = 760;
      vi.advanceTimersByTime(34);
      const tick = POLL_MS - ((100 + 17 + FRAME_WATCH_MS + 34) % POLL_MS);
      vi.advanceTimersByTime(tick - 1);
      expect(places()).toHaveLength(before);
      vi.advanceTimersByTime(1);
      expect(places()).toHaveLength(before + 1);
      expect(places().at(-1)).toEqual({ x: 200, y: 40, width: 760, height: 600 });
      vi.advanceTimersByTime(POLL_MS * 4);
      expect(places()).toHaveLength(before + 1);
    });

    it("is sent again on the events that move or cover the pane", async () => {
      const { rect, places } = shown();
      vi.advanceTimersByTime(FRAME_WATCH_MS + 10);
      const pane = document.querySelector(".kw-agents-pane")!;
      const events: [string, () => void][] = [
        ["a transition's end", () => fireEvent.transitionEnd(pane)],
        ["a change of visibility", () => document.dispatchEvent(new Event("visibilitychange"))],
        ["the window's new size", () => window.dispatchEvent(new Event("resize"))],
      ];
      for (const [name, fire] of events) {
        rect.y += 10;
        fire();
        expect(places().at(-1), name).toEqual({ x: 220, y: rect.y, width: 800, height: 600 });
      }
      // A dialog anywhere in the body hides the window; closing it shows it again.
      const dialog = document.createElement("div");
      dialog.setAttribute("role", "dialog");
      document.body.append(dialog);
      await flush();
      expect(places().at(-1)).toBeNull();
      dialog.remove();
      await flush();
      expect(places().at(-1)).toEqual({ x: 220, y: rect.y, width: 800, height: 600 });
    });

    it("is null once when the pane goes, and every watcher stops", async () => {
      const { rect, places, view, fake } = shown();
      const count = places().length;
      view.unmount();
      expect(places().slice(count)).toEqual([null]);
      rect.x = 10;
      document.body.append(document.createElement("div"));
      document.documentElement.classList.add("dark");
      fireEvent(window, new Event("resize"));
      vi.advanceTimersByTime(POLL_MS * 6);
      await flush();
      expect(places().slice(count)).toEqual([null]);
      expect(sent(fake.calls, "pollenroom_theme")).toEqual([{ dark: false }]);
      document.documentElement.classList.remove("dark");
    });
  });
});

describe("the pane", () => {
  afterEach(() => document.documentElement.classList.remove("dark"));

  it("sends the look at once and on each change of the dark class, never twice in a row", async () => {
    const fake = shellWith();
    mount(makeLauncher());
    const root = document.documentElement;
    root.classList.add("dark");
    await flush();
    root.classList.add("kw-other");
    await flush();
    root.classList.remove("dark");
    await flush();
    root.classList.remove("kw-other");
    await flush();
    expect(sent(fake.calls, "pollenroom_theme")).toEqual([{ dark: false }, { dark: true }, { dark: false }]);
  });

  it("starts Pollenroom when shown, and not again when shown while starting or open", async () => {
    for (const state of ["starting", "open"] as const) {
      const fake = shellWith();
      const launcher = makeLauncher();
      const first = mount(launcher);
      if (state === "open") act(() => fake.emit("pollenroom", { state: "open" }));
      first.unmount();
      mount(launcher);
      await flush();
      expect(sent(fake.calls, "pollenroom_start"), state).toHaveLength(1);
      expect(fake.listeners.get("pollenroom")?.size).toBe(1);
    }
  });

  it("shows the waiting line, then the open line", () => {
    const fake = shellWith();
    mount(makeLauncher());
    expect(screen.getByText("Starting… the first start takes a while")).toBeTruthy();
    act(() => fake.emit("pollenroom", { state: "open" }));
    expect(screen.getByRole("region", { name: "Agents" }).textContent).toBe("Open Pollenroom");
  });

  it("shows the error's block; Try again starts afresh, the link opens in the browser", async () => {
    const fake = shellWith();
    const launcher = makeLauncher();
    mount(launcher);
    act(() => fake.emit("pollenroom", ERROR));
    const block = screen.getByRole("alert");
    expect(block.querySelector("h2")?.textContent).toBe("Pollenroom could not start");
    expect(block.textContent).toContain("Node.js was not found.");
    const log = screen.getByText("Show log").closest("details")!;
    expect(log.open).toBe(false);
    expect(log.querySelector("pre")?.textContent).toBe("line 1\nline 2");

    fireEvent.click(screen.getByRole("button", { name: "Get Node.js" }));
    await flush();
    expect(sent(fake.calls, "plugin:opener|open_url")).toEqual([{ url: "https://nodejs.example/download" }]);

    const seen: string[] = [];
    launcher.subscribe(() => seen.push(launcher.status().state));
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(seen).toEqual(["idle", "starting"]);
    expect(sent(fake.calls, "pollenroom_start")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("leaves out the log and the link when the error has none", () => {
    const fake = shellWith();
    mount(makeLauncher());
    act(() => fake.emit("pollenroom", { state: "error", title: "No luck", body: "It stopped." }));
    expect(screen.queryByText("Show log")).toBeNull();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Try again"]);
  });
});

describe("the rail", () => {
  it("offers the pages only while open, each sending its route", async () => {
    const fake = shellWith();
    mount(makeLauncher(), true);
    const pages = () =>
      ["Agents", "New agent", "Approvals"].map((name) => screen.getByRole("button", { name }) as HTMLButtonElement);
    expect(pages().map((b) => b.disabled)).toEqual([true, true, true]);
    act(() => fake.emit("pollenroom", { state: "open" }));
    expect(pages().map((b) => b.disabled)).toEqual([false, false, false]);
    for (const b of pages()) fireEvent.click(b);
    await flush();
    expect(sent(fake.calls, "pollenroom_go")).toEqual([{ page: "#/" }, { page: "#/new" }, { page: "#/approvals" }]);
    act(() => fake.emit("pollenroom", ERROR));
    expect(pages().map((b) => b.disabled)).toEqual([true, true, true]);
  });

  it("says the status with its dot", () => {
    const fake = shellWith();
    const launcher = makeLauncher();
    render(
      <LauncherContext value={launcher}>
        <AgentsRail desk="linux" accounts={[]} />
      </LauncherContext>,
    );
    expect(screen.getByRole("heading", { name: "Open Pollenroom" })).toBeTruthy();
    const cases: [LauncherStatus, string, string][] = [
      [{ state: "idle" }, "Not started", "var(--c-fg-3)"],
      [{ state: "starting" }, "Starting… the first start takes a while", "var(--c-fg-3)"],
      [{ state: "open" }, "Running", DOT_OPEN],
      [ERROR, "Pollenroom could not start", DOT_ERROR],
    ];
    for (const [status, text, dot] of cases) {
      act(() => launcher.set(status));
      const line = screen.getByRole("status");
      expect(line.textContent, status.state).toBe(text);
      expect((line.querySelector(".kw-agents-dot") as HTMLElement).style.background, status.state).toBe(cssColour(dot));
    }
    expect(fake.calls).toEqual([]);
  });
});
