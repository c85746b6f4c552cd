import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../src/app/store";
import { useRailSections } from "../src/app/stored";
import { ContactsHost, registerContactsScreen } from "../src/contacts/ContactsHost";
import { ContactsRail, RAIL_CHANGE_SETTLE_MS } from "../src/contacts/ContactsRail";
import { WORKSPACE_CHANGED } from "../src/workspace/fetchBridge";
import { ContactsRouter, setRouterEnv } from "../src/workspace/router";
import { FIRST_SANDBOX_PANE, SandboxRailSection } from "../src/workspace/sandboxes/SandboxRail";
import { installFakeEngine, type FakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace } from "./fakeWorkspace";
import { renderScreen } from "./screenEnv";

const WORKSPACE = { email: "team@kestrelwing.test" };

let engine: FakeEngine;
let unhook: () => void = () => {};
beforeEach(() => {
  appStore.reset();
  ContactsRouter.reset();
  setRouterEnv({ openUrl: async () => {}, webAppUrl: async (p) => p });
});
afterEach(() => {
  unhook();
  setRouterEnv(null);
  vi.useRealTimers();
});

function withEngine(signedIn: boolean) {
  engine = installFakeEngine({
    contactsAccount: signedIn ? WORKSPACE : null,
    contactAudiences: { audiences: [], totalContacts: 40 },
    companies: { items: [], total: 6 },
  });
}

describe("ContactsRail", () => {
  const current = () =>
    screen.getAllByRole("button").find((b) => b.getAttribute("aria-current") === "page")?.textContent ?? null;

  it("marks the section the router is at, with the totals and the workspace's address", async () => {
    withEngine(true);
    renderScreen(<ContactsRail />);
    await screen.findByText("From team@kestrelwing.test");
    await waitFor(() => expect(current()).toBe("People40"));
    const cases: [string, string][] = [
      ["/contacts?tab=companies", "Companies6"],
      ["/contacts/companies/co-1", "Companies6"],
      ["/contacts/enrichment-agent", "Enrichment agent"],
      ["/settings?tab=enrichment", "Enrichment agent"],
      ["/backups", "Backup"],
      ["/contacts", "People40"],
    ];
    for (const [path, section] of cases) {
      act(() => ContactsRouter.push(path));
      expect(current(), path).toBe(section);
    }
    fireEvent.click(screen.getByRole("button", { name: /Companies/ }));
    expect(ContactsRouter.href()).toBe("/contacts?tab=companies");
  });

  it("marks no row without a workspace, but its rows still navigate", async () => {
    withEngine(false);
    renderScreen(<ContactsRail />);
    fireEvent.click(await screen.findByRole("button", { name: /Backup/ }));
    expect(ContactsRouter.href()).toBe("/contacts/backup");
    expect(current()).toBeNull();
    expect(engine.callsOf("contactAudiences")).toHaveLength(0);
  });

  it("asks the totals again once, 300 ms after the last of several changes", async () => {
    withEngine(true);
    renderScreen(<ContactsRail />);
    await waitFor(() => expect(engine.callsOf("contactAudiences")).toHaveLength(1));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    for (let i = 0; i < 3; i++) {
      window.dispatchEvent(new Event(WORKSPACE_CHANGED));
      act(() => void vi.advanceTimersByTime(RAIL_CHANGE_SETTLE_MS - 50));
    }
    expect(engine.callsOf("contactAudiences")).toHaveLength(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(50)));
    vi.useRealTimers();
    await waitFor(() => expect(engine.callsOf("contactAudiences")).toHaveLength(2));
    expect(engine.callsOf("companies")).toHaveLength(2);
  });
});

describe("ContactsHost", () => {
  it("without a workspace shows the sign-in prompt, whose button opens the add-address dialog", async () => {
    withEngine(false);
    renderScreen(<ContactsHost />);
    expect(await screen.findByText("Contacts live in your workspace")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(appStore.get().addAccountOpen).toBe(true);
  });

  it("with a workspace asks for its user once and shows the screen the router picks", async () => {
    withEngine(true);
    const ws = fakeWorkspace({
      "GET /auth/me": { json: { user: { email: "team@kestrelwing.test", name: "Team", role: "Owner" } } },
    });
    unhook = hookWorkspace(engine, ws);
    registerContactsScreen("backup", ({ accountId }) => <p>backup screen for {String(accountId)}</p>);
    act(() => ContactsRouter.push("/contacts/backup"));
    renderScreen(<ContactsHost />);
    expect(await screen.findByText("backup screen for null")).toBeTruthy();
    await waitFor(() => expect(ws.callsTo("GET", "/auth/me")).toHaveLength(1));
  });
});

describe("the mail rail's Sandboxes section", () => {
  const open = () => useRailSections.getState().set({ mailboxes: true, sandboxes: true });

  it("lists the sandboxes with their unread counts and shows the chosen one", async () => {
    withEngine(true);
    const ws = fakeWorkspace({
      "GET /sandboxes": {
        json: [
          { id: "s1", name: "Signup flow", color: "#1795cf", unread: 2, inboxAddress: "signup@sandbox.test" },
          { id: "s2", name: "Billing", color: "#7c5cff", unread: 0, inboxAddress: null },
        ],
      },
    });
    unhook = hookWorkspace(engine, ws);
    open();
    renderScreen(<SandboxRailSection />);
    const signup = await screen.findByRole("button", { name: /Signup flow/ });
    expect(signup.textContent).toBe("Signup flow2");
    expect(screen.getByRole("button", { name: "Billing" })).toBeTruthy();
    appStore.get().set({ selectedId: "m1", checked: ["m1"] });
    fireEvent.click(signup);
    expect(appStore.get()).toMatchObject({ tab: "mail", sandboxId: "s1", selectedId: null, checked: [], mode: "read" });
  });

  it("with none offers a New sandbox row that opens the first-sandbox panel; without a workspace it is absent", async () => {
    withEngine(true);
    unhook = hookWorkspace(engine, fakeWorkspace({ "GET /sandboxes": { json: [] } }));
    open();
    const view = renderScreen(<SandboxRailSection />);
    expect(await screen.findByText("No sandboxes yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "New sandbox" }));
    expect(appStore.get().sandboxId).toBe(FIRST_SANDBOX_PANE);
    unhook();
    withEngine(false);
    view.rerender(<SandboxRailSection key="again" />);
    await waitFor(() => expect(screen.queryByText("Sandboxes")).toBeNull());
  });
});
