// Settings' account management and the new-inbox dialog against the fake engine: rows and their
// switches, sign-out of one address and of all, aliases, devices, deleting an address, and
// creating an inbox (from Settings and from the add-address dialog's domain cards).
import { QueryClientProvider } from "@tanstack/react-query";
import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "../src/app/AppRoot";
import { appStore } from "../src/app/store";
import type {
  AccountView,
  AddressSettingsView,
  CreatedInbox,
  DeviceView,
  InboxList,
  InboxView,
} from "../src/engine/contract";
import { createQueryClient } from "../src/engine/query";
import { groupByDomain } from "../src/app/mailboxes";
import { accountSummary, signOutAllQuestion, signOutQuestion } from "../src/settings/AccountsSection";
import { NewInboxDialog } from "../src/settings/NewInboxDialog";
import { SettingsDialog } from "../src/settings/SettingsDialog";
import { pageRun } from "../src/settings/state";
import { domainColor } from "../src/signin/AddAddressDialog";
import { account, envelope, installFakeEngine, type FakeAnswer } from "./fakeEngine";
import { deferred, renderScreen } from "./screenEnv";

configure({ asyncUtilTimeout: 10000 });
// The desk is a chunk of its own that the app loads lazily; loading it once up front (its first
// transform is slow on a cold, busy machine) keeps that out of the waits below.
beforeAll(() => import("../src/app/MailDesk"), 120000);

const ANA = account({ id: "a-ana", address: "ana@example.com" });
const BEN = account({ id: "a-ben", address: "ben@shop.test" });
const CAL = account({ id: "a-cal", address: "cal@Shop.test", state: "locked" });

beforeEach(() => {
  appStore.reset();
  pageRun.reset();
});
afterEach(() => vi.useRealTimers());

type Answers = Parameters<typeof installFakeEngine>[0];

/** Settings open on Accounts; `confirm` answers the ask dialog (true for Yes) and records what it asked. */
async function openAccounts(accounts: AccountView[], answers: Answers = {}, confirm: FakeAnswer = true) {
  const asked: { message: string; title: string | null }[] = [];
  const engine = installFakeEngine(
    { settings: {}, accounts, ...answers },
    {
      commands: {
        "plugin:dialog|message": (args: Record<string, unknown>) => {
          asked.push({ message: String(args.message), title: (args.title as string | null) ?? null });
          return typeof confirm === "function" ? (confirm as (a: unknown) => unknown)(args) : confirm;
        },
      },
    },
  );
  pageRun.setCategory("accounts");
  act(() => appStore.get().set({ settingsOpen: true }));
  const view = renderScreen(<SettingsDialog accounts={accounts} desk="linux" />);
  const dialog = await screen.findByRole("dialog", { name: "Settings" });
  return { engine, dialog, asked, ...view };
}

const row = (dialog: HTMLElement, address: string) =>
  within(dialog).getByRole("button", { name: `Details of ${address}` });

describe("the account list", () => {
  it("groups by lower-cased domain in order; each summary names locked, aliases and the password question", () => {
    const groups = groupByDomain([BEN, ANA, CAL]);
    expect(groups.map((g) => [g.domain, g.accounts.map((a) => a.id)])).toEqual([
      ["example.com", ["a-ana"]],
      ["shop.test", ["a-ben", "a-cal"]],
    ]);
    const alias = { id: "x", address: "x@shop.test" };
    expect([
      accountSummary(ANA),
      accountSummary({ ...CAL, aliases: [alias], askPassword: true }),
      accountSummary({ ...BEN, aliases: [alias, { ...alias, id: "y" }] }),
    ]).toEqual(["", "Locked · 1 alias · Asks for the password", "2 aliases"]);
  });

  it("one row opens at a time; a second click closes it; a locked row shows its summary in the error colour", async () => {
    const { dialog } = await openAccounts([ANA, BEN, CAL], {
      addressSettings: {
        accountId: "a",
        address: "",
        domain: "",
        canManage: false,
        aliases: [],
        used: null,
        max: null,
      },
      devices: [],
    });
    expect(
      within(dialog)
        .getAllByText(/^@/)
        .map((h) => h.textContent),
    ).toEqual(["@example.com", "@shop.test"]);
    expect(within(row(dialog, "cal@Shop.test")).getByText("Locked").className).toContain("kw-settings-error");
    fireEvent.click(row(dialog, "ana@example.com"));
    fireEvent.click(row(dialog, "ben@shop.test"));
    expect(
      [row(dialog, "ana@example.com"), row(dialog, "ben@shop.test")].map((r) => r.getAttribute("aria-expanded")),
    ).toEqual(["false", "true"]);
    fireEvent.click(row(dialog, "ben@shop.test"));
    expect(row(dialog, "ben@shop.test").getAttribute("aria-expanded")).toBe("false");
    // A locked address: the password switch, sign-out and delete, no aliases, devices or new inbox.
    fireEvent.click(row(dialog, "cal@Shop.test"));
    expect(within(dialog).queryByRole("region", { name: "Aliases" })).toBeNull();
    expect(within(dialog).queryByRole("region", { name: "Devices" })).toBeNull();
    expect(within(dialog).queryByRole("button", { name: /^New inbox on/ })).toBeNull();
    expect(within(dialog).getByRole("button", { name: "Delete this address" })).toBeTruthy();
  });

  it("the ask-password switch calls setAskPassword and reads the accounts again", async () => {
    const gate = deferred();
    const { dialog, engine, queryClient } = await openAccounts([ANA], {
      setAskPassword: () => gate.promise,
      devices: [],
      addressSettings: () => new Promise(() => {}),
    });
    await queryClient.prefetchQuery({ queryKey: ["accounts"], queryFn: () => [ANA] });
    fireEvent.click(row(dialog, "ana@example.com"));
    const sw = within(dialog).getByRole("switch", { name: "Ask for the password every time" }) as HTMLInputElement;
    expect(document.getElementById(sw.getAttribute("aria-describedby")!)?.textContent).toBe(
      "For shared devices: the password is not kept on this device.",
    );
    fireEvent.click(sw);
    expect(sw.checked).toBe(true);
    expect(engine.callsOf("setAskPassword")).toEqual([{ accountId: "a-ana", ask: true }]);
    await act(async () => gate.resolve(null));
    await waitFor(() => expect(queryClient.getQueryState(["accounts"])?.isInvalidated).toBe(true));
  });

  it("Add address closes Settings and opens the add-address dialog; sign out of everything shows only with two or more", async () => {
    const { dialog } = await openAccounts([ANA]);
    expect(within(dialog).queryByRole("button", { name: "Sign out of everything" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Add address" }));
    expect(appStore.get()).toMatchObject({ settingsOpen: false, addAccountOpen: true });
  });
});

describe("signing out", () => {
  it.each<[string[], string]>([
    [[], "Sign out of ana@example.com? Mail and attachments for this address will be removed from this device."],
    [["Invoice"], "1 message hasn't been sent yet (Invoice). Sign out anyway?"],
    [
      ["Invoice", "Re: lunch", "Notes"],
      "3 messages haven't been sent yet (Invoice, Re: lunch, Notes). Sign out anyway?",
    ],
  ])("unsent %j asks: %s", (subjects, question) => {
    expect(signOutQuestion("ana@example.com", subjects)).toBe(question);
  });

  it.each<[number, number, string]>([
    [2, 0, "Sign out of all 2 addresses on this device? Their mail and attachments will be removed from this device."],
    [3, 1, "1 message hasn't been sent yet from these addresses. Sign out of all anyway?"],
    [2, 4, "4 messages haven't been sent yet from these addresses. Sign out of all anyway?"],
  ])("everything, %i addresses with %i unsent, asks: %s", (count, unsent, question) => {
    expect(signOutAllQuestion(count, unsent)).toBe(question);
  });

  it("one address: asks with its unsent mail, signs out, and the mail view of that address goes to all mailboxes", async () => {
    const { dialog, engine, asked } = await openAccounts([ANA, BEN], {
      unsentFor: ["Invoice"],
      signOut: null,
      devices: [],
      addressSettings: () => new Promise(() => {}),
    });
    act(() => appStore.get().setAccount("a-ana"));
    fireEvent.click(row(dialog, "ana@example.com"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(engine.callsOf("signOut")).toEqual([{ accountId: "a-ana" }]));
    expect(asked).toEqual([
      { message: "1 message hasn't been sent yet (Invoice). Sign out anyway?", title: "Sign out" },
    ]);
    await waitFor(() => expect(appStore.get().accountId).toBeNull());
    expect(appStore.get().settingsOpen).toBe(true);
  });

  it.each<[string, Answers, FakeAnswer, string | null]>([
    ["No ends it", { unsentFor: [] }, false, null],
    [
      "a failed unsentFor ends it without a message",
      {
        unsentFor: () => {
          throw envelope("storage", "x");
        },
      },
      true,
      null,
    ],
    [
      "a failed sign-out shows its message as the flash",
      {
        unsentFor: [],
        signOut: () => {
          throw envelope("network", "You are offline.", "Network");
        },
      },
      true,
      "!You are offline.",
    ],
  ])("one address: %s", async (_, answers, confirm, flash) => {
    const { dialog, engine } = await openAccounts(
      [ANA],
      { devices: [], addressSettings: () => new Promise(() => {}), ...answers },
      confirm,
    );
    act(() => appStore.get().setAccount("a-ana"));
    fireEvent.click(row(dialog, "ana@example.com"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(engine.callsOf("unsentFor")).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(appStore.get()).toMatchObject({ accountId: "a-ana", flash });
  });

  it("everything: unsentFor one account after the other, then every signOut at once; all gone closes Settings", async () => {
    const first = deferred<string[]>();
    const order: string[] = [];
    const signOuts = new Map<string, ReturnType<typeof deferred>>();
    const { dialog, engine, asked } = await openAccounts([ANA, BEN], {
      unsentFor: ({ accountId }: Record<string, unknown>) => (
        order.push(String(accountId)),
        accountId === "a-ana" ? first.promise : []
      ),
      signOut: ({ accountId }: Record<string, unknown>) => {
        const d = deferred();
        signOuts.set(String(accountId), d);
        return d.promise;
      },
    });
    act(() => appStore.get().setAccount("a-ben"));
    const button = within(dialog).getByRole("button", { name: "Sign out of everything" });
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent).toBe("Signing out…"));
    expect(button.hasAttribute("disabled")).toBe(true);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(order).toEqual(["a-ana"]);
    await act(async () => first.resolve([]));
    await waitFor(() => expect(signOuts.size).toBe(2));
    expect(order).toEqual(["a-ana", "a-ben"]);
    expect(asked).toEqual([{ message: signOutAllQuestion(2, 0), title: "Sign out of all" }]);
    await act(async () => signOuts.forEach((d) => d.resolve(null)));
    await waitFor(() => expect(appStore.get().settingsOpen).toBe(false));
    expect(appStore.get()).toMatchObject({ accountId: null, flash: null });
    expect(engine.callsOf("signOut").map((a) => a.accountId)).toEqual(["a-ana", "a-ben"]);
  });

  it("everything: a partial failure keeps Settings open with the flash; a failing unsentFor flashes its message", async () => {
    const { dialog } = await openAccounts([ANA, BEN], {
      unsentFor: [],
      signOut: ({ accountId }: Record<string, unknown>) => {
        if (accountId === "a-ben") throw envelope("network", "offline", "Network");
        return null;
      },
    });
    const button = within(dialog).getByRole("button", { name: "Sign out of everything" });
    fireEvent.click(button);
    await waitFor(() => expect(appStore.get().flash).toBe("!Some addresses could not be signed out. Try again."));
    expect(appStore.get().settingsOpen).toBe(true);
    await waitFor(() => expect(button.textContent).toBe("Sign out of everything"));
  });

  it("everything: a failing unsentFor flashes its message and asks nothing", async () => {
    const { dialog, asked, engine } = await openAccounts([ANA, BEN], {
      unsentFor: () => {
        throw envelope("storage", "The mail database on this device could not be read (locked).");
      },
    });
    const button = within(dialog).getByRole("button", { name: "Sign out of everything" });
    fireEvent.click(button);
    await waitFor(() =>
      expect(appStore.get().flash).toBe("!The mail database on this device could not be read (locked)."),
    );
    expect(asked).toEqual([]);
    expect(engine.callsOf("signOut")).toEqual([]);
    await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false));
  });
});

// ---- aliases ----

const aliasSettings = (fields: Partial<AddressSettingsView> = {}): AddressSettingsView => ({
  accountId: "a-ana",
  address: "ana@example.com",
  domain: "example.com",
  canManage: true,
  aliases: [{ id: "al1", address: "hello@example.com", localPart: "hello", active: true }],
  used: 2,
  max: 10,
  ...fields,
});

async function openAliases(answers: Answers, confirm: FakeAnswer = true) {
  const opened = await openAccounts([ANA], { devices: [], fromOptions: [], ...answers }, confirm);
  fireEvent.click(row(opened.dialog, "ana@example.com"));
  const panel = await within(opened.dialog).findByRole("region", { name: "Aliases" });
  return { ...opened, panel };
}

describe("AliasesPanel", () => {
  it('adds the trimmed text; "{address} added." names the alias that was not listed before; fromOptions is read again', async () => {
    const added = aliasSettings({
      aliases: [
        { id: "al0", address: "aaa@example.com", localPart: "aaa", active: true },
        ...aliasSettings().aliases,
        { id: "al2", address: "sales@example.com", localPart: "sales", active: true },
      ],
    });
    const { panel, engine, queryClient } = await openAliases({ addressSettings: aliasSettings(), createAlias: added });
    await queryClient.prefetchQuery({ queryKey: ["fromOptions"], queryFn: () => [] });
    expect(await within(panel).findByText("2 of 10 addresses used on example.com")).toBeTruthy();
    const field = within(panel).getByRole("textbox", { name: "New alias for ana@example.com" }) as HTMLInputElement;
    const add = within(panel).getByRole("button", { name: "Add alias" });
    expect(add.hasAttribute("disabled")).toBe(true);
    fireEvent.change(field, { target: { value: "  sales " } });
    fireEvent.click(add);
    expect(await within(panel).findByRole("status")).toHaveProperty("textContent", "aaa@example.com added.");
    expect(engine.callsOf("createAlias")).toEqual([{ accountId: "a-ana", localPart: "sales" }]);
    expect(field.value).toBe("");
    expect(within(panel).getByText("sales@example.com")).toBeTruthy();
    expect(queryClient.getQueryState(["fromOptions"])?.isInvalidated).toBe(true);
    expect(engine.callsOf("addressSettings")).toHaveLength(1);
  });

  it("removes after the question; the answer replaces the list; fromOptions is read again", async () => {
    const { panel, engine, asked, queryClient } = await openAliases({
      addressSettings: aliasSettings(),
      removeAlias: aliasSettings({ aliases: [] }),
    });
    await queryClient.prefetchQuery({ queryKey: ["fromOptions"], queryFn: () => [] });
    fireEvent.click(await within(panel).findByRole("button", { name: "Remove hello@example.com" }));
    expect((await within(panel).findByRole("status")).textContent).toBe("hello@example.com removed.");
    expect(asked).toEqual([
      { message: "Remove hello@example.com? Mail sent to it will no longer arrive.", title: "Remove alias" },
    ]);
    expect(engine.callsOf("removeAlias")).toEqual([{ accountId: "a-ana", aliasId: "al1" }]);
    expect(within(panel).getByText("No aliases yet.")).toBeTruthy();
    expect(queryClient.getQueryState(["fromOptions"])?.isInvalidated).toBe(true);
  });

  it("a domain with used 5 of max 5 disables the field and says it is full", async () => {
    const { panel } = await openAliases({ addressSettings: aliasSettings({ used: 5, max: 5 }) });
    const field = await within(panel).findByRole("textbox", { name: "New alias for ana@example.com" });
    expect(field.hasAttribute("disabled")).toBe(true);
    expect(
      within(panel).getByText(
        "example.com is at its limit. Ask your administrator to raise it before adding another alias.",
      ),
    ).toBeTruthy();
    expect(within(panel).getByRole("button", { name: "Add alias" }).hasAttribute("disabled")).toBe(true);
  });

  it.each<[string, Partial<AddressSettingsView>, string[], string[]]>([
    ["max null: no usage line", { max: null }, ["hello@example.com"], ["2 of", "Only an administrator"]],
    [
      "no canManage: read-only, no remove button",
      { canManage: false },
      ["Only an administrator of this domain can change its aliases."],
      ["Remove hello@example.com"],
    ],
    [
      "no aliases, no domain in the answer: the address's domain",
      { aliases: [], domain: "" },
      ["No aliases yet.", "@example.com"],
      [],
    ],
  ])("%s", async (_, fields, shown, hidden) => {
    const { panel } = await openAliases({ addressSettings: aliasSettings(fields) });
    await within(panel).findByText(shown[0]);
    for (const t of shown) expect(within(panel).getAllByText(t).length).toBeGreaterThan(0);
    for (const t of hidden) expect(within(panel).queryByText(new RegExp(t))).toBeNull();
    if (fields.canManage === false) expect(within(panel).queryByRole("button", { name: /^Remove / })).toBeNull();
  });

  it("a failure shows its message; the error line hides the success line", async () => {
    let fail = false;
    const { panel } = await openAliases({
      addressSettings: aliasSettings({ aliases: [] }),
      createAlias: ({ localPart }: Record<string, unknown>) => {
        if (fail) throw envelope("alias_taken", "That alias is taken.");
        return aliasSettings({
          aliases: [
            { id: "n", address: `${String(localPart)}@example.com`, localPart: String(localPart), active: true },
          ],
        });
      },
    });
    const field = await within(panel).findByRole("textbox", { name: "New alias for ana@example.com" });
    fireEvent.change(field, { target: { value: "one" } });
    fireEvent.click(within(panel).getByRole("button", { name: "Add alias" }));
    expect((await within(panel).findByRole("status")).textContent).toBe("one@example.com added.");
    fail = true;
    fireEvent.change(field, { target: { value: "two" } });
    fireEvent.click(within(panel).getByRole("button", { name: "Add alias" }));
    expect((await within(panel).findByRole("alert")).textContent).toBe("That alias is taken.");
    expect(within(panel).queryByRole("status")).toBeNull();
    expect((field as HTMLInputElement).value).toBe("two");
  });

  it("a failed load shows its message", async () => {
    const { panel } = await openAliases({
      addressSettings: () => {
        throw envelope("unknown_method", "No such call: addressSettings");
      },
    });
    expect((await within(panel).findByRole("alert")).textContent).toBe("No such call: addressSettings");
  });
});

// ---- devices ----

const device = (fields: Partial<DeviceView>): DeviceView => ({
  id: "d",
  name: "Laptop",
  platform: "linux",
  createdAt: 0,
  lastUsedAt: 0,
  current: false,
  ...fields,
});

describe("DevicesPanel", () => {
  const now = new Date(2026, 2, 5, 15, 0).getTime();

  it("asked only while the row is open, never again after a failure", async () => {
    const { dialog, engine } = await openAccounts([ANA], {
      addressSettings: aliasSettings(),
      devices: () => {
        throw envelope("network", "You are offline.", "Network");
      },
    });
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(engine.callsOf("devices")).toHaveLength(0);
    fireEvent.click(row(dialog, "ana@example.com"));
    const panel = await within(dialog).findByRole("region", { name: "Devices" });
    expect((await within(panel).findByRole("alert")).textContent).toBe("You are offline.");
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(engine.callsOf("devices")).toHaveLength(1);
  });

  it('shows "This device" without a sign-out button, the others with their last use and icons; signs one out after the question', async () => {
    vi.useFakeTimers({ toFake: ["Date"], now });
    const devices = [
      device({ id: "d1", name: "This laptop", current: true, lastUsedAt: now }),
      device({ id: "d2", name: "Ana's phone", platform: "ios", lastUsedAt: now - 20 * 60000 }),
    ];
    const { dialog, engine, asked } = await openAccounts([ANA], {
      addressSettings: aliasSettings(),
      devices,
      revokeDevice: null,
    });
    fireEvent.click(row(dialog, "ana@example.com"));
    const panel = await within(dialog).findByRole("region", { name: "Devices" });
    const items = await within(panel).findAllByRole("listitem");
    expect(items.map((i) => i.textContent)).toEqual([
      "This laptopThis device",
      "Ana's phoneLast used 20 minutes agoSign out",
    ]);
    expect(within(items[0]).getByText("This device").className).toContain("kw-settings-success");
    expect(within(items[0]).queryByRole("button")).toBeNull();
    expect(
      items.map(
        (i) => i.querySelector("svg path")?.getAttribute("d") === items[0].querySelector("svg path")?.getAttribute("d"),
      ),
    ).toEqual([true, false]);
    fireEvent.click(within(panel).getByRole("button", { name: "Sign out Ana's phone" }));
    expect((await within(panel).findByRole("status")).textContent).toBe(
      "Ana's phone is signed out. It locks the next time it checks for mail.",
    );
    expect(asked).toEqual([
      {
        message: expect.stringMatching(
          /^Sign out Ana's phone\? It will need the password to read ana@example\.com again\./,
        ),
        title: "Sign out Ana's phone",
      },
    ]);
    expect(engine.callsOf("revokeDevice")).toEqual([{ accountId: "a-ana", deviceId: "d2" }]);
    await waitFor(() => expect(engine.callsOf("devices")).toHaveLength(2));
  });

  it('with no other device says "No other devices."', async () => {
    const { dialog } = await openAccounts([ANA], {
      addressSettings: aliasSettings(),
      devices: [device({ id: "d1", current: true })],
    });
    fireEvent.click(row(dialog, "ana@example.com"));
    const panel = await within(dialog).findByRole("region", { name: "Devices" });
    expect(await within(panel).findByText("No other devices.")).toBeTruthy();
  });

  it("a failed device sign-out shows its message and the button comes back", async () => {
    const { dialog } = await openAccounts([ANA], {
      addressSettings: aliasSettings(),
      devices: [device({ id: "d2", name: "Old laptop" })],
      revokeDevice: () => {
        throw envelope("not_found", "That device is already signed out.");
      },
    });
    fireEvent.click(row(dialog, "ana@example.com"));
    const panel = await within(dialog).findByRole("region", { name: "Devices" });
    const button = await within(panel).findByRole("button", { name: "Sign out Old laptop" });
    fireEvent.click(button);
    const alert = await within(panel).findByRole("alert");
    expect([alert.textContent, alert.className.includes("kw-settings-error")]).toEqual([
      "That device is already signed out.",
      true,
    ]);
    expect(button.textContent).toBe("Sign out");
  });
});

// ---- deleting an address ----

describe("DeleteAddressPanel", () => {
  async function openDelete(answers: Answers = {}) {
    const opened = await openAccounts([ANA, BEN], { addressSettings: aliasSettings(), devices: [], ...answers });
    fireEvent.click(row(opened.dialog, "ana@example.com"));
    fireEvent.click(within(opened.dialog).getByRole("button", { name: "Delete this address" }));
    const field = within(opened.dialog).getByRole("textbox", {
      name: "Type ana@example.com to confirm",
    }) as HTMLInputElement;
    return {
      ...opened,
      field,
      remove: () => within(opened.dialog).getByRole("button", { name: /^Delete address|Deleting…/ }),
    };
  }

  it("focuses its field; other letter case with blanks enables Delete, and the engine gets the trimmed text as typed", async () => {
    const { field, remove, engine } = await openDelete({ deleteAddress: null });
    expect(document.activeElement).toBe(field);
    expect(field.placeholder).toBe("ana@example.com");
    expect(remove().hasAttribute("disabled")).toBe(true);
    fireEvent.change(field, { target: { value: "ana@example.co" } });
    expect(remove().hasAttribute("disabled")).toBe(true);
    act(() => appStore.get().setAccount("a-ana"));
    fireEvent.change(field, { target: { value: "  ANA@Example.com " } });
    expect(remove().hasAttribute("disabled")).toBe(false);
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(appStore.get().flash).toBe("ana@example.com is deleted."));
    expect(engine.callsOf("deleteAddress")).toEqual([{ accountId: "a-ana", confirm: "ANA@Example.com" }]);
    expect(appStore.get().accountId).toBeNull();
  });

  it("Enter does nothing while Delete is off; Escape closes the panel and keeps Settings open; Cancel clears the text", async () => {
    const { field, engine, dialog } = await openDelete({ deleteAddress: null });
    fireEvent.change(field, { target: { value: "nope" } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.keyDown(field, { key: "Escape" });
    await act(() => Promise.resolve());
    expect(within(dialog).queryByRole("textbox", { name: /^Type / })).toBeNull();
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Delete this address" }));
    expect(appStore.get().settingsOpen).toBe(true);
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete this address" }));
    expect((within(dialog).getByRole("textbox", { name: /^Type / }) as HTMLInputElement).value).toBe("");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(within(dialog).queryByRole("textbox", { name: /^Type / })).toBeNull();
    expect(engine.callsOf("deleteAddress")).toEqual([]);
  });

  it("a failure shows its message under the field and enables Delete again", async () => {
    const gate = deferred();
    const { field, remove, dialog } = await openDelete({ deleteAddress: () => gate.promise });
    fireEvent.change(field, { target: { value: "ana@example.com" } });
    fireEvent.click(remove());
    await waitFor(() => expect(remove().textContent).toBe("Deleting…"));
    expect(remove().hasAttribute("disabled")).toBe(true);
    await act(async () => gate.reject(envelope("forbidden", "Only an administrator can delete this address.")));
    expect((await within(dialog).findByRole("alert")).textContent).toBe(
      "Only an administrator can delete this address.",
    );
    expect(remove().hasAttribute("disabled")).toBe(false);
    expect(appStore.get().flash).toBeNull();
  });
});

// ---- the new-inbox dialog ----

const inbox = (fields: Partial<InboxView>): InboxView => ({
  id: "i",
  address: "x@example.com",
  displayName: null,
  loginEnabled: true,
  catchAll: false,
  isMe: false,
  onThisDevice: false,
  ...fields,
});
const inboxList = (fields: Partial<InboxList> = {}): InboxList => ({
  accountId: "a-ana",
  domain: "example.com",
  canManage: true,
  inboxes: [],
  used: 3,
  max: null,
  ...fields,
});

async function openNewInbox(answers: Answers, accounts: AccountView[] = [ANA]) {
  const engine = installFakeEngine({ inboxes: inboxList(), ...answers });
  act(() => pageRun.openNewInbox("a-ana"));
  renderScreen(<NewInboxDialog accounts={accounts} />);
  const dialog = await screen.findByRole("dialog", { name: "New inbox on example.com" });
  const field = (name: string) => within(dialog).getByLabelText(name) as HTMLInputElement;
  return {
    engine,
    dialog,
    field,
    submit: () =>
      within(dialog)
        .getAllByRole("button")
        .find((b) => b.getAttribute("type") === "submit")!,
  };
}

describe("NewInboxDialog", () => {
  it("an answer with an account closes it and shows that account's inbox with the flash", async () => {
    const created: CreatedInbox = {
      inbox: inbox({ address: "sales@example.com" }),
      account: account({ id: "a-sales", address: "sales@example.com" }),
      signInError: null,
    };
    const { dialog, field, submit, engine } = await openNewInbox({ createInbox: created });
    await waitFor(() => expect(document.activeElement).toBe(field("Address")));
    expect(within(dialog).getByText("3 used addresses on example.com")).toBeTruthy();
    expect(submit().hasAttribute("disabled")).toBe(true);
    fireEvent.change(field("Address"), { target: { value: " sales" } });
    fireEvent.change(field("Password"), { target: { value: "a-long-password" } });
    expect(submit().textContent).toBe("Create and add");
    act(() => appStore.get().set({ tab: "files", folder: "sent" }));
    fireEvent.click(submit());
    await waitFor(() =>
      expect(appStore.get()).toMatchObject({
        tab: "mail",
        accountId: "a-sales",
        folder: "inbox",
        selectedId: null,
        flash: "sales@example.com created and added to this app.",
      }),
    );
    expect(engine.callsOf("createInbox")).toEqual([
      {
        accountId: "a-ana",
        inbox: { localPart: " sales", displayName: null, password: "a-long-password", addToApp: true },
      },
    ]);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it.each<[string, Partial<CreatedInbox>, string]>([
    [
      "a sign-in error",
      { signInError: envelope("auth", "The password was not accepted.") },
      "sales@example.com created, but it couldn’t be added to this app: The password was not accepted.",
    ],
    ["an inbox that allows sign-in", {}, "sales@example.com created. Sign in to it with its password."],
    [
      "an inbox without sign-in",
      { inbox: inbox({ address: "sales@example.com", loginEnabled: false }) },
      "sales@example.com created. Set a password before anyone can sign in to it.",
    ],
  ])("without an account: %s", async (_, fields, text) => {
    const created: CreatedInbox = {
      inbox: inbox({ address: "sales@example.com" }),
      account: null,
      signInError: null,
      ...fields,
    };
    const { dialog, field, submit } = await openNewInbox({ createInbox: created });
    fireEvent.change(field("Address"), { target: { value: "sales" } });
    fireEvent.change(field("Display name"), { target: { value: "Sales" } });
    fireEvent.change(field("Password"), { target: { value: "pw-pw-pw-pw" } });
    fireEvent.click(submit());
    expect((await within(dialog).findByRole("status")).textContent).toBe(text);
    expect([field("Address").value, field("Display name").value, field("Password").value]).toEqual(["", "", ""]);
    expect(within(dialog).getByRole("button", { name: "Done" })).toBeTruthy();
  });

  it("without a password the inbox cannot be added: the check box is off and the submit says Create inbox; a failure shows its message and clears on typing", async () => {
    const { dialog, field, submit, engine } = await openNewInbox({
      inboxes: inboxList({ max: 10, used: 4 }),
      createInbox: () => {
        throw envelope("address_taken", "That address is taken.");
      },
    });
    expect(await within(dialog).findByText("4 of 10 addresses on example.com")).toBeTruthy();
    const box = within(dialog).getByRole("checkbox", { name: /^Add to this app/ }) as HTMLInputElement;
    expect([box.disabled, box.checked]).toEqual([true, false]);
    expect(within(dialog).getByText("Set a password to add it to this app.")).toBeTruthy();
    fireEvent.change(field("Address"), { target: { value: "sales" } });
    expect(submit().textContent).toBe("Create inbox");
    fireEvent.click(submit());
    expect((await within(dialog).findByRole("alert")).textContent).toBe("That address is taken.");
    expect(engine.callsOf("createInbox")[0].inbox).toEqual({
      localPart: "sales",
      displayName: null,
      password: null,
      addToApp: false,
    });
    fireEvent.change(field("Address"), { target: { value: "sales2" } });
    expect(within(dialog).queryByRole("alert")).toBeNull();
  });

  it("lists the domain's inboxes with their pills", async () => {
    const { dialog } = await openNewInbox({
      inboxes: inboxList({
        inboxes: [
          inbox({ id: "1", address: "ana@example.com", onThisDevice: true }),
          inbox({ id: "2", address: "info@example.com" }),
          inbox({ id: "3", address: "noreply@example.com", loginEnabled: false }),
        ],
      }),
    });
    const list = await within(dialog).findByRole("region", { name: "Addresses on example.com" });
    expect(
      within(list)
        .getAllByRole("listitem")
        .map((i) => i.textContent),
    ).toEqual(["ana@example.comOn this device", "info@example.comCan sign in", "noreply@example.comNo sign-in"]);
  });

  it.each<[string, Answers, string]>([
    [
      "cannot manage",
      { inboxes: inboxList({ canManage: false }) },
      "Only an administrator of this domain can create inboxes.",
    ],
    [
      "a failed list",
      {
        inboxes: () => {
          throw envelope("unknown_method", "No such call: inboxes");
        },
      },
      "No such call: inboxes",
    ],
  ])("%s", async (_, answers, text) => {
    const { dialog } = await openNewInbox(answers);
    expect(await within(dialog).findByText(text)).toBeTruthy();
    if (text.startsWith("Only")) expect(within(dialog).queryByLabelText("Address")).toBeNull();
  });

  it("opened from an account row, Settings closes first; from a domain card, the add-address dialog closes first", async () => {
    const engine = installFakeEngine({
      accounts: [ANA],
      settings: { onboarded: "1" },
      setView: null,
      inboxes: inboxList(),
      addressSettings: aliasSettings(),
      devices: [],
    });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <AppRoot />
      </QueryClientProvider>,
    );
    await screen.findByRole("tablist", { name: "Tabs" });
    act(() => appStore.get().set({ settingsOpen: true }));
    act(() => pageRun.setCategory("accounts"));
    const settings = await screen.findByRole("dialog", { name: "Settings" });
    fireEvent.click(row(settings, "ana@example.com"));
    fireEvent.click(within(settings).getByRole("button", { name: "New inbox on example.com" }));
    expect(appStore.get().settingsOpen).toBe(false);
    expect(await screen.findByRole("dialog", { name: "New inbox on example.com" })).toBeTruthy();
    act(() => pageRun.closeNewInbox());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "New inbox on example.com" })).toBeNull());
    act(() => appStore.get().set({ addAccountOpen: true }));
    const add = await screen.findByRole("dialog", { name: "Add an address" });
    fireEvent.click(within(add).getByRole("tab", { name: /New inbox/ }));
    const card = within(add).getByRole("button", { name: "New inbox on example.com" });
    const probe = document.createElement("span");
    probe.style.background = domainColor("example.com");
    expect((card.querySelector(".kw-domain-tile") as HTMLElement).style.background).toBe(probe.style.background);
    fireEvent.click(card);
    expect(appStore.get().addAccountOpen).toBe(false);
    expect(await screen.findByRole("dialog", { name: "New inbox on example.com" })).toBeTruthy();
    expect(engine.callsOf("inboxes").length).toBeGreaterThan(0);
  });

  it("a fixed domain gets a fixed colour", () => {
    expect([domainColor("example.com"), domainColor("kestrelwing.test"), domainColor("Shop.test")]).toEqual([
      "#d6409f",
      "#46a758",
      "#e5484d",
    ]);
  });
});
