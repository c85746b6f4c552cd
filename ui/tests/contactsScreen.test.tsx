import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../src/app/store";
import { WorkspaceUserHost } from "../src/workspace/user";
import { exportContacts, SESSION_ENDED_DOWNLOAD, type Contact } from "../src/workspace/contacts/api";
import { ContactsBackupScreen } from "../src/workspace/contacts/ContactsBackupScreen";
import { ContactsScreen } from "../src/workspace/contacts/ContactsScreen";
import { CONTENT_INSET, SEARCH_SETTLE_MS } from "../src/workspace/contacts/rules";
import { ContactsRouter, setRouterEnv } from "../src/workspace/router";
import { setSessionSink } from "../src/workspace/client";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace, type WsCall, type WsReply } from "./fakeWorkspace";
import { deferred, renderScreen } from "./screenEnv";

const contact = (id: string, extra: Partial<Contact> = {}): Contact => ({
  id,
  name: `Person ${id}`,
  email: `${id}@papermill.test`,
  role: null,
  phone: null,
  status: "subscribed",
  createdAt: "2026-03-03T10:00:00Z",
  audiences: [],
  company: null,
  companyLink: "nomatch",
  ...extra,
});

const page = (items: Contact[], extra: Record<string, unknown> = {}) => ({
  items,
  total: items.length,
  page: 1,
  totalPages: 1,
  totalAll: items.length,
  linkedAll: 0,
  linkCounts: { all: items.length, linked: 0, unlinked: items.length },
  ...extra,
});

const AUDIENCES = { audiences: [{ id: "au1", name: "All subscribers", color: "#1795cf", count: 2 }], totalContacts: 2 };

let ws: FakeWorkspace;
let unhook: () => void = () => {};

function setUp(
  routes: Record<string, WsReply | ((c: WsCall) => WsReply | Promise<WsReply>)>,
  role = "Owner",
  search = "",
) {
  window.history.replaceState(null, "", `/contacts${search}`);
  ContactsRouter.reset();
  const engine = installFakeEngine({ contactAudiences: AUDIENCES, companies: { items: [], total: 0 } });
  ws = fakeWorkspace({
    "GET /auth/me": { json: { user: { email: "team@kestrelwing.test", name: "Team", role } } },
    "GET /audiences": { json: AUDIENCES },
    "GET /companies": { json: { items: [], total: 0 } },
    ...routes,
  });
  unhook = hookWorkspace(engine, ws);
}

const renderPeople = () =>
  renderScreen(
    <WorkspaceUserHost accountId={null}>
      <ContactsScreen />
    </WorkspaceUserHost>,
  );

beforeEach(() => {
  appStore.reset();
  setRouterEnv({ openUrl: async () => {}, webAppUrl: async (p) => p });
});
afterEach(() => {
  unhook();
  setRouterEnv(null);
  vi.useRealTimers();
  window.history.replaceState(null, "", "/");
});

describe("ContactsScreen loading", () => {
  it("drops the answer of a load that a newer one replaced", async () => {
    const first = deferred<WsReply>();
    let n = 0;
    setUp({ "GET /contacts": () => (++n === 1 ? first.promise : { json: page([contact("new")]) }) });
    renderPeople();
    await waitFor(() => expect(ws.callsTo("GET", "/contacts")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: /^Linked/ }));
    await screen.findByText("Person new");
    first.resolve({ json: page([contact("old")]) });
    await act(async () => {});
    expect(screen.queryByText("Person old")).toBeNull();
    expect(ws.callsTo("GET", "/contacts")[1].query.get("companyLink")).toBe("linked");
  });

  it("drops an audience parameter naming a deleted audience, and a page past the end", async () => {
    const cases: [string, string, (string | null)[]][] = [
      ["?audience=gone&page=2", "", [null, "1"]],
      ["?page=9", "?page=3", [null, "3"]],
    ];
    for (const [search, settled, lastCall] of cases) {
      setUp(
        {
          "GET /contacts": (c) => ({
            json: page([contact("a")], { page: Number(c.query.get("page")), totalPages: 3, total: 60 }),
          }),
        },
        "Owner",
        search,
      );
      renderPeople();
      await waitFor(() => expect(ws.callsTo("GET", "/contacts").at(-1)?.query.get("page")).toBe(lastCall[1]));
      expect(window.location.search, search).toBe(settled);
      const last = ws.callsTo("GET", "/contacts").at(-1)!;
      expect([last.query.get("audienceId"), last.query.get("page")]).toEqual(lastCall);
      cleanup();
      unhook();
    }
  });

  it("sends one search 200 ms after the last key, trimmed, from page 1", async () => {
    setUp({ "GET /contacts": { json: page([contact("a")]) } }, "Owner", "?page=2");
    renderPeople();
    await screen.findByText("Person a");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const box = screen.getByRole("searchbox");
    for (const text of ["p", "pa", "pap "]) {
      fireEvent.change(box, { target: { value: text } });
      act(() => void vi.advanceTimersByTime(SEARCH_SETTLE_MS - 50));
    }
    const before = ws.callsTo("GET", "/contacts").length;
    await act(async () => void (await vi.advanceTimersByTimeAsync(50)));
    vi.useRealTimers();
    await waitFor(() => expect(ws.callsTo("GET", "/contacts").length).toBe(before + 1));
    const last = ws.callsTo("GET", "/contacts").at(-1)!;
    expect([last.query.get("q"), last.query.get("page")]).toEqual(["pap", "1"]);
  });

  it("shows Company from 560 px of content and Linked by from 880", async () => {
    setUp({ "GET /contacts": { json: page([contact("a")]) } });
    const cases: [number, boolean, boolean][] = [
      [559, false, false],
      [560, true, false],
      [879, true, false],
      [880, true, true],
    ];
    renderPeople();
    await screen.findByText("Person a");
    for (const [content, company, linkedBy] of cases) {
      act(() => {
        window.innerWidth = content + CONTENT_INSET;
        window.dispatchEvent(new Event("resize"));
      });
      const heads = screen.getAllByRole("columnheader").map((h) => h.textContent);
      expect([heads.includes("Company"), heads.includes("Linked by")], String(content)).toEqual([company, linkedBy]);
    }
  });

  it("closes the drawer when its contact leaves the page", async () => {
    let items = [contact("a"), contact("b")];
    setUp({ "GET /contacts": () => ({ json: page(items) }) }, "Owner", "?open=b");
    renderPeople();
    expect(await screen.findByRole("dialog")).toBeTruthy();
    items = [contact("a")];
    fireEvent.click(screen.getByRole("button", { name: /^Not linked/ }));
    await waitFor(() => expect(new URLSearchParams(window.location.search).get("open")).toBeNull());
  });

  it("says when the list fails, and tries again", async () => {
    let fail = true;
    setUp({ "GET /contacts": () => (fail ? { status: 500, json: {} } : { json: page([contact("a")]) }) });
    renderPeople();
    expect(await screen.findByText("Could not load contacts. Check that the API is running.")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByText("Person a")).toBeTruthy();
  });
});

describe("ContactsScreen rows and actions", () => {
  it("moves with the keys, selects with x and Space, and opens with Enter", async () => {
    setUp({ "GET /contacts": { json: page([contact("a"), contact("b"), contact("c")]) } });
    renderPeople();
    await screen.findByText("Person c");
    const rows = () => within(screen.getByRole("list", { name: "Contacts" })).getAllByRole("listitem");
    rows()[0].focus();
    fireEvent.keyDown(rows()[0], { key: "End" });
    expect(document.activeElement).toBe(rows()[2]);
    fireEvent.keyDown(rows()[2], { key: "k" });
    expect(document.activeElement).toBe(rows()[1]);
    fireEvent.keyDown(rows()[1], { key: "x" });
    fireEvent.keyDown(rows()[1], { key: "Home" });
    fireEvent.keyDown(rows()[0], { key: " " });
    expect(screen.getByText("2 selected")).toBeTruthy();
    fireEvent.keyDown(rows()[0], { key: "Enter" });
    expect(new URLSearchParams(window.location.search).get("open")).toBe("a");
  });

  it("edits the role: 121 characters refused, 120 sent, empty sent as null", async () => {
    const patches: unknown[] = [];
    setUp({
      "GET /contacts": { json: page([contact("a", { role: "Chef" })]) },
      "PATCH /contacts/:id": (c) => {
        patches.push(c.json);
        return { json: contact("a", { role: (c.json as { role: string | null }).role }) };
      },
    });
    renderPeople();
    fireEvent.click(await screen.findByText("Person a"));
    const edit = async (value: string) => {
      fireEvent.click(await screen.findByRole("button", { name: "Edit role" }));
      const box = screen.getByRole("textbox", { name: "Role" });
      fireEvent.change(box, { target: { value } });
      fireEvent.keyDown(box, { key: "Enter" });
    };
    await edit(`${"r".repeat(60)}   ${"r".repeat(60)}`);
    expect(await screen.findByText("Keep the role to 120 characters")).toBeTruthy();
    expect(patches).toHaveLength(0);
    fireEvent.change(screen.getByRole("textbox", { name: "Role" }), { target: { value: ` ${"r".repeat(120)} ` } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Role" }), { key: "Enter" });
    await waitFor(() => expect(patches).toEqual([{ role: "r".repeat(120) }]));
    await edit("  ");
    await waitFor(() => expect(patches.at(-1)).toEqual({ role: null }));
  });

  it("adds a contact, and shows a taken address under the e-mail", async () => {
    const bodies: unknown[] = [];
    setUp({
      "GET /contacts": { json: page([]) },
      "POST /contacts": (c) => {
        bodies.push(c.json);
        return bodies.length === 1 ? { status: 409, json: { message: "exists" } } : { status: 201, json: contact("n") };
      },
    });
    renderPeople();
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Add contact" }).getAttribute("aria-disabled")).toBeNull(),
    );
    fireEvent.click(screen.getByRole("button", { name: "Add contact" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Ann" } });
    fireEvent.change(within(dialog).getByLabelText("Email"), { target: { value: "a@b" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add contact" }));
    expect(await within(dialog).findByText("That doesn't look like a valid email address")).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText("Email"), { target: { value: "Ann@Papermill.test" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add contact" }));
    expect(await within(dialog).findByText("ann@papermill.test is already a contact in this workspace")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Add contact" }));
    expect(await screen.findByText("Ann was added to All subscribers.")).toBeTruthy();
    expect(bodies[1]).toEqual({ name: "Ann", email: "Ann@Papermill.test", audienceIds: ["au1"] });
  });

  it("blocks a Viewer's actions with their reasons", async () => {
    setUp({ "GET /contacts": { json: page([contact("a")]) } }, "Viewer");
    renderPeople();
    await screen.findByText("Person a");
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Add contact" }).getAttribute("aria-disabled")).toBe("true"),
    );
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByText("+ New audience")).toBeNull();
    fireEvent.focus(screen.getByRole("button", { name: "Import CSV" }));
    expect(await screen.findByText("Only Owners and Admins can import contacts. Your role is Viewer.")).toBeTruthy();
  });

  it("moves two contacts to an audience and reports when none were in it", async () => {
    setUp({
      "GET /contacts": { json: page([contact("a"), contact("b")]) },
      "POST /audiences/:id/members": { json: { added: 2 } },
      "POST /audiences/:id/members/remove": { json: { removed: 0 } },
    });
    renderPeople();
    await screen.findByText("Person b");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select every contact on this page" }));
    for (const [button, done] of [
      ["Add to audience…", "Added 2 contacts to All subscribers."],
      ["Remove from audience…", "None of the 2 contacts were in All subscribers."],
    ]) {
      fireEvent.click(screen.getByRole("button", { name: button }));
      const dialog = await screen.findByRole("dialog");
      fireEvent.click(within(dialog).getByRole("button", { name: /^(Add|Remove)$/ }));
      expect(await within(dialog).findByText(/^Pick an audience/)).toBeTruthy();
      fireEvent.click(within(dialog).getByRole("checkbox", { name: /All subscribers/ }));
      fireEvent.click(within(dialog).getByRole("button", { name: /^(Add|Remove)$/ }));
      expect(await screen.findByText(done)).toBeTruthy();
    }
    expect(ws.callsTo("POST", "/audiences/au1/members")[0].json).toEqual({ contactIds: ["a", "b"] });
  });
});

describe("exportContacts", () => {
  const clicked: { name: string; href: string }[] = [];
  beforeEach(() => {
    clicked.length = 0;
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ name: this.download, href: this.href });
    });
    URL.createObjectURL = () => "blob:x";
    URL.revokeObjectURL = () => {};
  });
  afterEach(() => vi.restoreAllMocks());

  it("saves under the last component of Content-Disposition, else today's name", async () => {
    let disposition: string | undefined = 'attachment; filename="../x.csv"';
    setUp({
      "GET /contacts/export": () => ({ text: "email\n", contentType: "text/csv", contentDisposition: disposition }),
    });
    expect(await exportContacts("csv", "au1")).toBe("x.csv");
    expect(ws.callsTo("GET", "/contacts/export")[0].query.toString()).toBe("format=csv&audience=au1");
    disposition = undefined;
    expect(await exportContacts("vcf")).toBe(`kestrelwing-contacts-${new Date().toISOString().slice(0, 10)}.vcf`);
    expect(clicked.map((c) => c.name)).toEqual([
      "x.csv",
      `kestrelwing-contacts-${new Date().toISOString().slice(0, 10)}.vcf`,
    ]);
  });

  it("fails with the session text when the session check acts, else the body's message or the status", async () => {
    const sink = vi.fn();
    setSessionSink(sink);
    const answers: [WsReply, string][] = [
      [{ status: 401, json: { message: "gone", error: { code: "session_revoked" } } }, SESSION_ENDED_DOWNLOAD],
      [{ status: 403, json: { message: "Not yours" } }, "Not yours"],
      [{ status: 502, text: "bad gateway" }, "Could not download your contacts (502). Try again in a moment."],
    ];
    for (const [reply, text] of answers) {
      setUp({ "GET /contacts/export": reply });
      await expect(exportContacts("csv")).rejects.toThrow(text);
      unhook();
    }
    expect(sink).toHaveBeenCalledTimes(1);
    setSessionSink(() => {});
  });
});

describe("ContactsBackupScreen", () => {
  it("previews a file, hides its empty columns and restores it into a new audience", async () => {
    setUp({
      "POST /contacts/import/preview": {
        json: {
          columns: [
            { index: 0, header: "Email Address", samples: ["a@x.test"], target: "email" },
            { index: 1, header: "Notes", samples: ["", ""], target: "ignore" },
            { index: 2, header: "Plan", samples: ["pro"], target: "property:plan" },
          ],
          fileAudiences: [],
          source: "inkpost",
          sourceLabel: "Inkpost",
          format: "csv",
          totalRows: 2,
          hasHeader: true,
        },
      },
      "POST /contacts/import": {
        json: {
          created: 2,
          updated: 0,
          skipped: 0,
          invalid: 0,
          total: 2,
          reasons: [],
          skippedRows: [],
          newAudiences: [],
        },
      },
    });
    renderScreen(
      <WorkspaceUserHost accountId={null}>
        <ContactsBackupScreen />
      </WorkspaceUserHost>,
    );
    expect(
      await screen.findByText(
        "2 contacts across 1 audience. Download them, or bring contacts in from another service.",
      ),
    ).toBeTruthy();
    const file = new File(["Email Address,Notes,Plan\na@x.test,,pro\n"], "inkpost.csv", { type: "text/csv" });
    fireEvent.change(screen.getByLabelText("Backup file"), { target: { files: [file] } });
    expect(await screen.findByText("Looks like a Inkpost export")).toBeTruthy();
    expect(screen.getByText("1 empty columns hidden and not imported.")).toBeTruthy();
    expect(screen.getByRole("option", { name: "Custom field: plan" })).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "New audience name" }) as HTMLInputElement).value).toBe(
      "Inkpost import",
    );
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Restore 2 contacts" }).getAttribute("aria-disabled")).toBeNull(),
    );
    fireEvent.click(screen.getByRole("button", { name: "Restore 2 contacts" }));
    expect(await screen.findByText("2 of 2 contacts from your Inkpost file are in Kestrelwing now.")).toBeTruthy();
    const sent = ws.callsTo("POST", "/contacts/import")[0].body ?? "";
    for (const part of [
      'name="mapping"',
      '{"0":"email","1":"ignore","2":"property:plan"}',
      'name="onDuplicate"',
      'name="newAudience"',
      "Inkpost import",
      'name="file"',
    ])
      expect(sent, part).toContain(part);
    expect(sent).not.toContain('name="createAudiences"');
    expect(sent.indexOf('name="file"')).toBeGreaterThan(sent.indexOf('name="mapping"'));
  });
});
