// Settings against the fake engine: the categories and their keys, each control's write, the
// notification check, the update panel and bar, and the diagnostics panel.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "../src/app/AppRoot";
import { appStore } from "../src/app/store";
import type { NotificationStatus, UpdateStatus } from "../src/engine/contract";
import { createQueryClient } from "../src/engine/query";
import { queryKeys } from "../src/engine/query";
import { fileNameOf, logsFileName } from "../src/settings/DiagnosticsPanel";
import { notificationLine } from "../src/settings/NotificationCheck";
import { SettingsDialog } from "../src/settings/SettingsDialog";
import { pageRun } from "../src/settings/state";
import { updateStateText, type UpdateState } from "../src/settings/update";
import { UpdateBar } from "../src/settings/UpdateBar";
import { account, envelope, installFakeEngine, type FakeAnswer } from "./fakeEngine";
import { deferred, renderScreen } from "./screenEnv";

// Settings loads as a chunk of its own; on a busy machine the first load takes a while.
configure({ asyncUtilTimeout: 10000 });
// The desk is a chunk of its own that the app loads lazily; loading it once up front (its first
// transform is slow on a cold, busy machine) keeps that out of the waits below.
beforeAll(() => import("../src/app/MailDesk"), 120000);

const ANA = account({ id: "a-ana", address: "ana@example.com", notify: true });
const BEN = account({ id: "a-ben", address: "ben@shop.test", notify: false });

beforeEach(() => {
  appStore.reset();
  pageRun.reset();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  document.documentElement.classList.remove("dark");
});

type Answers = Parameters<typeof installFakeEngine>[0];
type Commands = Record<string, FakeAnswer>;

/** Settings open on a category, against the fake engine. */
async function openSettings({
  answers = {},
  commands = {},
  category = "appearance",
  desk = "linux",
  outside = false,
}: {
  answers?: Answers;
  commands?: Commands;
  category?: Parameters<typeof pageRun.setCategory>[0];
  desk?: "linux" | "mac";
  outside?: boolean;
} = {}) {
  const engine = installFakeEngine(
    {
      settings: {},
      setSetting: null,
      diagnostics: { appVersion: "0.1.30", reportingAvailable: true, shareDiagnostics: false },
      ...answers,
    },
    { commands, outside },
  );
  pageRun.setCategory(category);
  act(() => appStore.get().set({ settingsOpen: true }));
  const view = renderScreen(<SettingsDialog accounts={[ANA, BEN]} desk={desk} />);
  const dialog = await screen.findByRole("dialog", { name: "Settings" });
  return { engine, dialog, ...view };
}

const checkedIn = (dialog: HTMLElement, group: string) =>
  within(within(dialog).getByRole("radiogroup", { name: group })).getByRole("radio", { checked: true }).textContent;
const switchOn = (dialog: HTMLElement, name: string) =>
  (within(dialog).getByRole("switch", { name }) as HTMLInputElement).checked;

describe("the dialog and its categories", () => {
  it("opens from the rail's gear, lazily, 884 px wide, with the categories as a vertical tab list", async () => {
    installFakeEngine({ accounts: [ANA], settings: { onboarded: "1" }, setView: null });
    const queryClient = createQueryClient();
    render(
      <QueryClientProvider client={queryClient}>
        <AppRoot />
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Settings" }));
    const dialog = await screen.findByRole("dialog", { name: "Settings" });
    expect(dialog.style.width).toBe("884px");
    const list = within(dialog).getByRole("tablist", { name: "Settings categories" });
    expect(list.getAttribute("aria-orientation")).toBe("vertical");
    expect(
      within(list)
        .getAllByRole("tab")
        .map((t) => t.textContent),
    ).toEqual(["Appearance", "Reading", "Notifications", "This computer", "Accounts", "About"]);
    await waitFor(() => expect(document.activeElement).toBe(within(list).getByRole("tab", { name: "Appearance" })));
    expect(within(dialog).getByRole("tabpanel").getAttribute("aria-labelledby")).toBe(document.activeElement!.id);
  });

  it("Arrow down and up wrap, Home and End go to the ends, focus follows; a reopened dialog shows the last category", async () => {
    const { dialog } = await openSettings();
    const tab = (name: string) => within(dialog).getByRole("tab", { name });
    tab("Appearance").focus();
    const steps: [string, string][] = [
      ["ArrowUp", "About"],
      ["ArrowDown", "Appearance"],
      ["ArrowDown", "Reading"],
      ["End", "About"],
      ["Home", "Appearance"],
      ["ArrowRight", "Appearance"],
    ];
    for (const [key, want] of steps) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect([key, document.activeElement?.textContent, tab(want).getAttribute("aria-selected")]).toEqual([
        key,
        want,
        "true",
      ]);
      expect(within(dialog).getByRole("heading", { level: 3 }).textContent).toBe(want);
    }
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    act(() => appStore.get().set({ settingsOpen: false }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    act(() => appStore.get().set({ settingsOpen: true }));
    const again = await screen.findByRole("dialog", { name: "Settings" });
    expect(within(again).getByRole("tab", { selected: true }).textContent).toBe("Notifications");
  });

  it.each([
    ["linux", "on"],
    ["mac", "off"],
  ] as const)(
    'with nothing stored every category shows its default (keep running on "kw-platform" %s: %s)',
    async (desk, keepRunning) => {
      localStorage.setItem("kw-platform", desk);
      installFakeEngine(
        {
          accounts: [ANA],
          settings: { onboarded: "1" },
          setView: null,
          diagnostics: { appVersion: "0.1.30", reportingAvailable: true, shareDiagnostics: false },
        },
        {
          commands: {
            update_status: {
              support: { mode: "inApp", install: "appimage" },
              currentVersion: "0.1.30",
              state: { state: "idle" },
            },
          },
        },
      );
      act(() => appStore.get().set({ settingsOpen: true }));
      render(
        <QueryClientProvider client={createQueryClient()}>
          <AppRoot />
        </QueryClientProvider>,
      );
      const dialog = await screen.findByRole("dialog", { name: "Settings" });
      const show = (name: string) => fireEvent.click(within(dialog).getByRole("tab", { name }));
      expect([checkedIn(dialog, "Theme"), checkedIn(dialog, "Density")]).toEqual(["System", "Comfortable"]);
      show("Reading");
      expect([checkedIn(dialog, "Remote images"), switchOn(dialog, "Undo send")]).toEqual(["Ask first", false]);
      show("Notifications");
      expect(switchOn(dialog, "Notify me of new mail")).toBe(true);
      show("This computer");
      expect(switchOn(dialog, "Keep running in the background")).toBe(keepRunning === "on");
      show("About");
      expect(await within(dialog).findByRole("radiogroup", { name: "Channel" })).toBeTruthy();
      expect([checkedIn(dialog, "Channel"), switchOn(dialog, "Share crash reports")]).toEqual(["Stable", false]);
    },
  );

  it('a notifications value of "no" counts as on; "off" is off', async () => {
    const { dialog, engine, queryClient } = await openSettings({
      answers: { settings: { notifications: "no" } },
      category: "notifications",
    });
    await waitFor(() => expect(switchOn(dialog, "Notify me of new mail")).toBe(true));
    engine.answer("settings", { notifications: "off" });
    await act(() => queryClient.invalidateQueries({ queryKey: queryKeys.settings() }));
    await waitFor(() => expect(switchOn(dialog, "Notify me of new mail")).toBe(false));
  });
});

describe("each control writes its setting", () => {
  type Case = [
    category: Parameters<typeof pageRun.setCategory>[0],
    key: string,
    value: string,
    act: (d: HTMLElement) => void,
    shown: (d: HTMLElement) => unknown,
    before: unknown,
    after: unknown,
  ];
  const radio = (group: string, name: string) => (d: HTMLElement) =>
    fireEvent.click(within(within(d).getByRole("radiogroup", { name: group })).getByRole("radio", { name }));
  const flip = (name: string) => (d: HTMLElement) => fireEvent.click(within(d).getByRole("switch", { name }));
  const CASES: Case[] = [
    ["appearance", "theme", "dark", radio("Theme", "Dark"), (d) => checkedIn(d, "Theme"), "System", "Dark"],
    [
      "appearance",
      "density",
      "compact",
      radio("Density", "Compact"),
      (d) => checkedIn(d, "Density"),
      "Comfortable",
      "Compact",
    ],
    [
      "reading",
      "remote_images",
      "always",
      radio("Remote images", "Always show"),
      (d) => checkedIn(d, "Remote images"),
      "Ask first",
      "Always show",
    ],
    ["reading", "undo_send", "on", flip("Undo send"), (d) => switchOn(d, "Undo send"), false, true],
    [
      "notifications",
      "notifications",
      "off",
      flip("Notify me of new mail"),
      (d) => switchOn(d, "Notify me of new mail"),
      true,
      false,
    ],
    [
      "computer",
      "keep_in_tray",
      "off",
      flip("Keep running in the background"),
      (d) => switchOn(d, "Keep running in the background"),
      true,
      false,
    ],
    [
      "about",
      "share_diagnostics",
      "on",
      flip("Share crash reports"),
      (d) => switchOn(d, "Share crash reports"),
      false,
      true,
    ],
  ];

  it.each(CASES)(
    "%s: writes %s %s, then reads the settings again",
    async (category, key, value, change, shown, before, after) => {
      const { dialog, engine } = await openSettings({ category });
      await waitFor(() => expect(engine.callsOf("settings")).toHaveLength(1));
      await waitFor(() => expect(shown(dialog)).toBe(before));
      engine.answer("settings", { [key]: value });
      change(dialog);
      await waitFor(() => expect(engine.callsOf("settings")).toHaveLength(2));
      expect(engine.callsOf("setSetting")).toEqual([{ key, value }]);
      expect(shown(dialog)).toBe(after);
    },
  );

  it.each(CASES)(
    "%s: shows %s %s while the write runs, and the stored value again when it fails",
    async (category, key, _value, change, shown, before, after) => {
      const write = deferred();
      const { dialog, engine } = await openSettings({ category, answers: { setSetting: () => write.promise } });
      await waitFor(() => expect(shown(dialog)).toBe(before));
      change(dialog);
      await waitFor(() => expect(shown(dialog)).toBe(after));
      await act(async () =>
        write.reject(envelope("storage", "The mail database on this device could not be read (full).")),
      );
      await waitFor(() => expect(shown(dialog)).toBe(before));
      expect(engine.callsOf("setSetting")[0].key).toBe(key);
      expect(engine.callsOf("settings")).toHaveLength(1);
      // Only the diagnostics switch says why (below); the others show what is stored, nothing more.
      if (key !== "share_diagnostics") expect(within(dialog).queryByRole("alert")).toBeNull();
    },
  );

  it("keep running tells the shell after the write, and only after a write that succeeded", async () => {
    const { dialog, engine } = await openSettings({
      category: "computer",
      answers: { settings: { keep_in_tray: "off" } },
    });
    await waitFor(() => expect(switchOn(dialog, "Keep running in the background")).toBe(false));
    engine.answer("settings", { keep_in_tray: "on" });
    fireEvent.click(within(dialog).getByRole("switch", { name: "Keep running in the background" }));
    await waitFor(() => expect(engine.commandCalls("set_keep_in_tray")).toEqual([{ on: true }]));
    expect(engine.calls.findIndex((c) => c.cmd === "set_keep_in_tray")).toBeGreaterThan(
      engine.calls.findIndex((c) => c.args.method === "setSetting"),
    );
    engine.answer("setSetting", () => {
      throw envelope("storage", "x");
    });
    fireEvent.click(within(dialog).getByRole("switch", { name: "Keep running in the background" }));
    await waitFor(() => expect(engine.callsOf("setSetting")).toHaveLength(2));
    expect(engine.commandCalls("set_keep_in_tray")).toHaveLength(1);
  });

  it("a mailbox's notification switch calls setNotify, then reads the accounts again", async () => {
    const { dialog, engine } = await openSettings({ category: "notifications", answers: { accounts: [ANA, BEN] } });
    expect([switchOn(dialog, "ana@example.com"), switchOn(dialog, "ben@shop.test")]).toEqual([true, false]);
    fireEvent.click(within(dialog).getByRole("switch", { name: "ben@shop.test" }));
    await waitFor(() => expect(engine.callsOf("setNotify")).toEqual([{ accountId: "a-ben", on: true }]));
  });

  it.each<[string, (boolean | "fail")[], boolean]>([
    ["shows what it reads back", [false, true], true],
    ["shows what it reads back even when that differs", [false, false], false],
    ["falls back to the asked-for value when the read fails", [false, "fail"], true],
  ])("start at login is read when Settings opens, changed, then read again: %s", async (_, reads, final) => {
    const answers = [...reads];
    const read = () => {
      const next = answers.shift();
      if (next === "fail") throw "The autostart entry could not be read.";
      return next;
    };
    const { dialog, engine } = await openSettings({
      category: "computer",
      commands: { "plugin:autostart|is_enabled": read, "plugin:autostart|enable": () => Promise.reject("refused") },
    });
    const sw = () => within(dialog).getByRole("switch", { name: "Open at login" }) as HTMLInputElement;
    await waitFor(() => expect(sw().disabled).toBe(false));
    expect(sw().checked).toBe(false);
    fireEvent.click(sw());
    await waitFor(() => expect(engine.commandCalls("plugin:autostart|is_enabled")).toHaveLength(2));
    expect(engine.commandCalls("plugin:autostart|enable")).toHaveLength(1);
    await waitFor(() => expect(sw().checked).toBe(final));
  });

  it("the default-mail button shows the shell's text in the success colour, an empty line for none, a refusal in the alert colour", async () => {
    const answers: unknown[] = ["Kestrelwing Mail is your default mail app.", null];
    const { dialog } = await openSettings({
      category: "computer",
      commands: {
        make_default_mail_app: () => {
          if (answers.length === 0) throw "xdg-settings is not installed.";
          return answers.shift();
        },
      },
    });
    const make = within(dialog).getByRole("button", { name: "Make default" });
    const line = () =>
      dialog.querySelector(".kw-settings-line.kw-settings-success, .kw-settings-line.kw-settings-error");
    fireEvent.click(make);
    await waitFor(() => expect(line()?.textContent).toBe("Kestrelwing Mail is your default mail app."));
    expect(line()?.className).toContain("kw-settings-success");
    fireEvent.click(make);
    await waitFor(() => expect(line()?.textContent).toBe(""));
    fireEvent.click(make);
    expect((await within(dialog).findByRole("alert")).textContent).toBe("xdg-settings is not installed.");
    expect(within(dialog).getByText("mailto:").className).toBe("kw-mono");
  });

  it("allowed senders are asked only while Settings is open, listed when there are any, and removed", async () => {
    const engine = installFakeEngine({ settings: {}, allowedSenders: ["news@shop.test"], removeAllowedSender: null });
    pageRun.setCategory("reading");
    renderScreen(<SettingsDialog accounts={[ANA]} desk="linux" />);
    await act(() => Promise.resolve());
    expect(engine.callsOf("allowedSenders")).toHaveLength(0);
    act(() => appStore.get().set({ settingsOpen: true }));
    const dialog = await screen.findByRole("dialog", { name: "Settings" });
    expect(await within(dialog).findByText("news@shop.test")).toBeTruthy();
    engine.answer("allowedSenders", []);
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove news@shop.test" }));
    await waitFor(() => expect(within(dialog).queryByText("news@shop.test")).toBeNull());
    expect(engine.callsOf("removeAllowedSender")).toEqual([{ sender: "news@shop.test" }]);
    expect(within(dialog).queryByText("Senders whose images always show")).toBeNull();
  });
});

describe("NotificationCheck", () => {
  const status = (s: Partial<NotificationStatus>): NotificationStatus => ({
    state: "allowed",
    banners: true,
    sound: true,
    error: null,
    ...s,
  });
  it.each<[string, NotificationStatus, string | null, boolean]>([
    [
      "refused with an error",
      status({ state: "allowed", error: "no server" }),
      "The notification could not be shown: no server",
      true,
    ],
    [
      "denied",
      status({ state: "denied" }),
      "Notifications are turned off for Kestrelwing Mail in your system settings.",
      true,
    ],
    ["not asked", status({ state: "notAsked" }), "Kestrelwing Mail has not asked to show notifications yet.", false],
    [
      "allowed without banners",
      status({ banners: false, sound: false }),
      "Notifications are on, but banners are turned off in your system settings.",
      true,
    ],
    ["allowed without sound", status({ sound: false }), "Notifications are on, without sound.", false],
    ["allowed", status({}), "Notifications are on.", false],
    ["unknown", status({ state: "unknown" }), null, false],
  ])("%s", (_, s, text, error) => {
    expect(notificationLine(s)).toEqual(text === null ? null : { text, error });
  });

  it("asks when shown; the test button waits for its answer and shows the status it returns; failures keep the line", async () => {
    const test = deferred<NotificationStatus>();
    const answers: (() => unknown)[] = [() => test.promise, () => Promise.reject(envelope("notify_failed", "x"))];
    const { dialog, engine } = await openSettings({
      category: "notifications",
      commands: { notification_status: status({ state: "denied" }), notification_test: () => answers.shift()!() },
    });
    const line = await within(dialog).findByText(
      "Notifications are turned off for Kestrelwing Mail in your system settings.",
    );
    expect(line.className).toContain("kw-settings-error");
    expect(within(dialog).getByText(/not while you are looking at it/)).toBeTruthy();
    const button = within(dialog).getByRole("button", { name: "Send a test notification" }) as HTMLButtonElement;
    fireEvent.click(button);
    await waitFor(() => expect(button.disabled).toBe(true));
    await act(async () => test.resolve(status({ sound: false })));
    expect(await within(dialog).findByText("Notifications are on, without sound.")).toBeTruthy();
    await waitFor(() => expect(button.disabled).toBe(false));
    fireEvent.click(button);
    await waitFor(() => expect(engine.commandCalls("notification_test")).toHaveLength(2));
    await waitFor(() => expect(button.disabled).toBe(false));
    expect(within(dialog).getByText("Notifications are on, without sound.")).toBeTruthy();
  });

  it("a failed status leaves the line empty", async () => {
    const { dialog, engine } = await openSettings({
      category: "notifications",
      commands: { notification_status: () => Promise.reject(envelope("x", "y")) },
    });
    await waitFor(() => expect(engine.commandCalls("notification_status")).toHaveLength(1));
    expect(within(dialog).queryByRole("status")).toBeNull();
  });
});

// ---- updates ----

const inApp = (state: UpdateState, install = "appimage"): UpdateStatus => ({
  support: { mode: "inApp", install },
  currentVersion: "1.1.0",
  state,
});

describe("UpdatePanel", () => {
  // 2026-03-05 13:05 UTC is 14:05 in Berlin.
  const checkedAt = Date.UTC(2026, 2, 5, 13, 5);
  it.each<[UpdateState, string]>([
    [{ state: "idle" }, "Updates are checked automatically."],
    [{ state: "checking" }, "Checking…"],
    [{ state: "upToDate", checkedAt }, "You’re up to date · checked 14:05"],
    [{ state: "downloading", version: "1.2.0", received: 50, total: 200 }, "Downloading 1.2.0… 25%"],
    [{ state: "downloading", version: "1.2.0", received: 150, total: 100 }, "Downloading 1.2.0… 100%"],
    [{ state: "downloading", version: "1.2.0", received: 1, total: 3 }, "Downloading 1.2.0… 33%"],
    [{ state: "downloading", version: "1.2.0", received: 5, total: null }, "Downloading 1.2.0…"],
    [{ state: "ready", version: "1.2.0", notes: null }, "Version 1.2.0 is ready. Restart Kestrelwing Mail to finish."],
    [
      { state: "refused", version: "1.2.0" },
      "Version 1.2.0 was refused: its signature didn’t match Kestrelwing’s, so it was not installed. You’re still on this version.",
    ],
    [{ state: "failed", message: "timeout" }, "Couldn’t reach the update server. Kestrelwing Mail tries again later."],
  ])("%j: %s", (state, text) => {
    expect(updateStateText(state, "en-GB")).toBe(text);
  });

  it("choosing a channel writes update_channel, then checks at once and shows the answer; arrow keys move and focus", async () => {
    const checked = inApp({ state: "upToDate", checkedAt });
    const { dialog, engine } = await openSettings({
      category: "about",
      commands: { update_status: inApp({ state: "idle" }), update_check: checked },
    });
    const group = await within(dialog).findByRole("radiogroup", { name: "Channel" });
    expect(within(dialog).getByText("Version 1.1.0 · Stable")).toBeTruthy();
    engine.answer("settings", { update_channel: "beta" });
    within(group).getByRole("radio", { name: "Stable" }).focus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(document.activeElement).toBe(within(group).getByRole("radio", { name: "Beta" }));
    await waitFor(() => expect(engine.commandCalls("update_check")).toHaveLength(1));
    expect(engine.callsOf("setSetting")).toEqual([{ key: "update_channel", value: "beta" }]);
    expect(engine.calls.findIndex((c) => c.cmd === "update_check")).toBeGreaterThan(
      engine.calls.findIndex((c) => c.args.method === "setSetting"),
    );
    await waitFor(() =>
      expect(
        within(dialog)
          .getAllByRole("status")
          .some((s) => /You’re up to date/.test(s.textContent!)),
      ).toBe(true),
    );
    expect(within(dialog).getByText("Version 1.1.0 · Beta")).toBeTruthy();
  });

  it.each<[UpdateState, string, boolean]>([
    [{ state: "checking" }, "Check now", true],
    [{ state: "downloading", version: "1.2.0", received: 0, total: null }, "Check now", true],
    [{ state: "idle" }, "Check now", false],
    [{ state: "ready", version: "1.2.0", notes: null }, "Restart", false],
  ])("%j shows %s (disabled %s)", async (state, button, disabled) => {
    const { dialog } = await openSettings({ category: "about", commands: { update_status: inApp(state) } });
    expect((await within(dialog).findByRole("button", { name: button })).hasAttribute("disabled")).toBe(disabled);
  });

  it("a restart failure shows under the status line", async () => {
    const { dialog } = await openSettings({
      category: "about",
      commands: {
        update_status: inApp({ state: "ready", version: "1.2.0", notes: null }),
        update_restart: () => Promise.reject("There is no update ready to install."),
      },
    });
    fireEvent.click(await within(dialog).findByRole("button", { name: "Restart" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("There is no update ready to install.");
  });

  it.each<[UpdateState, boolean]>([
    [{ state: "refused", version: "1.2.0" }, true],
    [{ state: "failed", message: "timeout" }, true],
    [{ state: "idle" }, false],
  ])("the status line of %j is in the alert colour: %s", async (state, alert) => {
    const { dialog } = await openSettings({ category: "about", commands: { update_status: inApp(state) } });
    const line = await within(dialog).findByText(updateStateText(state));
    expect([line.getAttribute("role"), line.className.includes("kw-settings-error")]).toEqual(["status", alert]);
  });

  it("an install a package manager keeps up to date shows only the version and the managed line", async () => {
    const { dialog } = await openSettings({
      category: "about",
      commands: {
        update_status: {
          support: { mode: "packageManager", install: "flatpak" },
          currentVersion: "1.1.0",
          state: { state: "idle" },
        },
      },
    });
    expect(await within(dialog).findByText("Updates come through Flatpak.")).toBeTruthy();
    expect(within(dialog).getByText("Version 1.1.0")).toBeTruthy();
    expect(within(dialog).queryByRole("radiogroup", { name: "Channel" })).toBeNull();
    expect(within(dialog).queryByRole("button", { name: "Check now" })).toBeNull();
  });
});

describe("UpdateBar", () => {
  function showBar(status: UpdateStatus, commands: Commands = {}) {
    const engine = installFakeEngine({}, { commands: { update_status: status, ...commands } });
    renderScreen(<UpdateBar />);
    return engine;
  }

  it.each([
    [
      "deb",
      "Downloaded and checked. Installing asks for your computer’s password, because the package is installed for everyone on it.",
    ],
    [
      "rpm",
      "Downloaded and checked. Installing asks for your computer’s password, because the package is installed for everyone on it.",
    ],
    ["appimage", "Restart to finish updating."],
  ])("a ready update of a %s install", async (install, body) => {
    showBar(inApp({ state: "ready", version: "1.2.0", notes: null }, install));
    const bar = await screen.findByRole("status");
    expect(bar.textContent).toContain(`Version 1.2.0 is ready · ${body}`);
  });

  it.each<[string, UpdateStatus]>([
    ["not ready", inApp({ state: "downloading", version: "1.2.0", received: 1, total: 2 })],
    [
      "not in-app",
      {
        support: { mode: "packageManager", install: "deb" },
        currentVersion: "1.1.0",
        state: { state: "ready", version: "1.2.0", notes: null },
      },
    ],
  ])("hidden when %s", async (_, status) => {
    const engine = showBar(status);
    await waitFor(() => expect(engine.commandCalls("update_status")).toHaveLength(1));
    await act(() => Promise.resolve());
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("Later hides it for that version; a later ready state of another version shows it again", async () => {
    const engine = showBar(inApp({ state: "ready", version: "1.2", notes: null }));
    const later = await screen.findByRole("button", { name: "Remind me at the next start" });
    expect(later.textContent).toBe("Later");
    fireEvent.click(later);
    expect(screen.queryByRole("status")).toBeNull();
    act(() => engine.emit("update-state", inApp({ state: "ready", version: "1.2", notes: null })));
    expect(screen.queryByRole("status")).toBeNull();
    act(() => engine.emit("update-state", inApp({ state: "ready", version: "1.3", notes: null })));
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("Version 1.3 is ready"));
  });

  it.each<[string, unknown, string]>([
    ["a plain text as it is", "There is no update ready to install.", "There is no update ready to install."],
    [
      "an envelope by its message",
      envelope("install_failed", "The package could not be installed."),
      "The package could not be installed.",
    ],
  ])("a restart failure shows %s", async (_, failure, text) => {
    const engine = showBar(inApp({ state: "ready", version: "1.2.0", notes: null }), {
      update_restart: () => Promise.reject(failure),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Restart" }));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(engine.commandCalls("update_restart")).toHaveLength(1);
  });
});

// ---- diagnostics ----

describe("DiagnosticsPanel", () => {
  it("names the logs by the local date and the saved file by its last path component", () => {
    expect(logsFileName(new Date(2026, 2, 5, 23, 59))).toBe("kestrelwing-mail-logs-2026-03-05.txt");
    expect(fileNameOf("/home/ana/kestrelwing-mail-logs-2026-03-05.txt")).toBe("kestrelwing-mail-logs-2026-03-05.txt");
    expect(fileNameOf("C:\\Users\\ana\\logs.txt")).toBe("logs.txt");
  });

  it("inside the webview: the save dialog offers the day's name; a cancelled dialog ends there; a saved file can be shown in its folder", async () => {
    vi.useFakeTimers({ toFake: ["Date"], now: new Date(2026, 2, 5, 9, 30) });
    const picks: (string | null)[] = [null, "/home/ana/Documents/kestrelwing-mail-logs-2026-03-05.txt"];
    const { dialog, engine } = await openSettings({
      category: "about",
      answers: { saveLogs: ({ path }: Record<string, unknown>) => ({ path, bytes: 10 }) },
      commands: { "plugin:dialog|save": () => picks.shift() },
    });
    const save = within(dialog).getByRole("button", { name: "Save logs…" });
    fireEvent.click(save);
    await waitFor(() =>
      expect(engine.commandCalls("plugin:dialog|save")).toEqual([
        { defaultPath: "kestrelwing-mail-logs-2026-03-05.txt" },
      ]),
    );
    await waitFor(() => expect(save.hasAttribute("disabled")).toBe(false));
    expect(engine.callsOf("saveLogs")).toHaveLength(0);
    fireEvent.click(save);
    const saved = await within(dialog).findByText(/^Saved kestrelwing-mail-logs-2026-03-05\.txt\./);
    expect(engine.callsOf("saveLogs")).toEqual([{ path: "/home/ana/Documents/kestrelwing-mail-logs-2026-03-05.txt" }]);
    expect(saved.className).toContain("kw-settings-success");
    fireEvent.click(within(saved).getByRole("button", { name: "Show in folder" }));
    await waitFor(() =>
      expect(engine.commandCalls("plugin:opener|reveal_item_in_dir")).toEqual([
        { path: "/home/ana/Documents/kestrelwing-mail-logs-2026-03-05.txt" },
      ]),
    );
  });

  it("outside the webview saveLogs gets null and there is no Show in folder; a failure shows its message", async () => {
    const answers: (() => unknown)[] = [
      () => ({ path: "C:\\Users\\ana\\AppData\\logs\\export\\kestrelwing-mail-logs-1.txt", bytes: 3 }),
      () => {
        throw envelope("file", "The logs could not be written.");
      },
    ];
    const { dialog, engine } = await openSettings({
      category: "about",
      outside: true,
      answers: { saveLogs: () => answers.shift()!() },
    });
    const save = await within(dialog).findByRole("button", { name: "Save logs…" });
    fireEvent.click(save);
    expect((await within(dialog).findByText(/^Saved /)).textContent).toBe("Saved kestrelwing-mail-logs-1.txt.");
    expect(engine.callsOf("saveLogs")).toEqual([{ path: null }]);
    expect(within(dialog).queryByRole("button", { name: "Show in folder" })).toBeNull();
    fireEvent.click(save);
    expect((await within(dialog).findByRole("alert")).textContent).toBe("The logs could not be written.");
    expect(within(dialog).queryByText(/^Saved /)).toBeNull();
  });

  it("the version until the engine says it; sharing on without a crash service says the reports stay here; a failed write shows why", async () => {
    const diagnostics = deferred();
    const { dialog, engine } = await openSettings({
      category: "about",
      answers: { settings: { share_diagnostics: "on" }, diagnostics: () => diagnostics.promise },
    });
    expect(within(dialog).getByText("Kestrelwing Mail 0.1.0")).toBeTruthy();
    await act(async () =>
      diagnostics.resolve({ appVersion: "0.1.30", reportingAvailable: false, shareDiagnostics: true }),
    );
    expect(await within(dialog).findByText("Kestrelwing Mail 0.1.30")).toBeTruthy();
    expect(
      within(dialog).getByText("This version has no crash service yet, so reports stay on this device."),
    ).toBeTruthy();
    engine.answer("setSetting", () => {
      throw envelope("storage", "The mail database on this device could not be read (full).");
    });
    fireEvent.click(within(dialog).getByRole("switch", { name: "Share crash reports" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe(
      "The mail database on this device could not be read (full).",
    );
    expect(switchOn(dialog, "Share crash reports")).toBe(true);
  });
});
