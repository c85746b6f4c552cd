import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../src/app/store";
import { WorkspaceUserHost } from "../src/workspace/user";
import { CompaniesScreen, LIST_POLL_MS, SEARCH_WAIT_MS } from "../src/workspace/companies/CompaniesScreen";
import { REMAP_WAIT_MS } from "../src/workspace/companies/CompanyImportDialog";
import { CompanyProfile, PROFILE_POLL_MS } from "../src/workspace/companies/CompanyProfile";
import type { Company } from "../src/workspace/companies/model";
import { CategoryRadar, RADAR_NARROW, RADAR_WIDE, TagsInput, WebLink } from "../src/workspace/companies/parts";
import { AUTO_ENRICH_OFFLINE } from "../src/workspace/ai/CompanyAiPanel";
import { agentAnswer, AGENT_DEFAULTS } from "./agentFixtures";
import { fakeBridge } from "./fakeBridge";
import { ContactsRouter, setRouterEnv, useContactsRouterState } from "../src/workspace/router";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace, type WsCall, type WsReply } from "./fakeWorkspace";
import { deferred, renderScreen } from "./screenEnv";

const company = (id: string, over: Partial<Company> = {}): Company => ({
  id,
  name: `Company ${id}`,
  domain: `${id}.test`,
  color: "#336699",
  mono: "CO",
  logo: null,
  status: "enriched",
  enrichState: null,
  category: null,
  city: null,
  country: null,
  peopleCount: 0,
  people: [],
  offers: [],
  ...over,
});

let ws: FakeWorkspace;
let unhook: () => void = () => {};

function setUp(routes: Record<string, WsReply | ((c: WsCall) => WsReply | Promise<WsReply>)>, role = "Owner") {
  const engine = installFakeEngine({
    contactAudiences: { audiences: [], totalContacts: 0 },
    companies: { items: [], total: 0 },
  });
  ws = fakeWorkspace({
    "GET /auth/me": { json: { user: { email: "team@kestrelwing.test", name: "Team", role } } },
    "GET /audiences": { json: { audiences: [], totalContacts: 0 } },
    "GET /company-offers": { json: { items: [] } },
    // Without this the settings' path would reach the company route.
    "GET /companies/agent-settings": { status: 404, json: {} },
    ...routes,
  });
  unhook = hookWorkspace(engine, ws);
}

/** A button once the workspace user has loaded (a gated one is blocked until then). */
async function ready(name: string | RegExp): Promise<HTMLElement> {
  await waitFor(() => expect(screen.getByRole("button", { name }).getAttribute("aria-disabled")).toBeNull());
  return screen.getByRole("button", { name });
}

const host = (el: React.ReactElement) => renderScreen(<WorkspaceUserHost accountId={null}>{el}</WorkspaceUserHost>);

beforeEach(() => {
  appStore.reset();
  window.history.replaceState(null, "", "/contacts");
  ContactsRouter.reset();
  setRouterEnv({ openUrl: async () => {}, webAppUrl: async (p) => p });
});
afterEach(() => {
  unhook();
  setRouterEnv(null);
  vi.useRealTimers();
  window.history.replaceState(null, "", "/");
});

describe("CompaniesScreen", () => {
  const items = [
    company("a", { status: "enriched", categories: { top: ["software"], scores: { software: 80 } } }),
    company("b", { status: "needs_review", categories: { top: ["media"], scores: { media: 60 } } }),
    company("c", {
      status: "not_enriched",
      categories: { top: ["software"], scores: { software: 20 } },
      peopleCount: 2,
    }),
  ];

  it("counts the chips over the category-filtered companies and drops the category chip", async () => {
    window.history.replaceState(null, "", "/contacts?tab=companies&category=software");
    setUp({ "GET /companies": { json: { items, total: 3 } } });
    host(<CompaniesScreen />);
    await screen.findByText("Company a");
    expect(screen.queryByText("Company b")).toBeNull();
    const chips = screen.getByRole("group", { name: "Profile status" });
    expect(within(chips).getByRole("button", { name: /^All/ }).textContent).toContain("2");
    fireEvent.click(within(chips).getByRole("button", { name: "Category: Software & SaaS ×" }));
    await screen.findByText("Company b");
    expect(window.location.search).toBe("?tab=companies");
  });

  it("ignores a category that is not one of the eight", async () => {
    window.history.replaceState(null, "", "/contacts?tab=companies&category=bogus");
    setUp({ "GET /companies": { json: { items, total: 3 } } });
    host(<CompaniesScreen />);
    await screen.findByText("Company b");
    expect(screen.queryByRole("button", { name: /^Category:/ })).toBeNull();
  });

  it("waits out typing before it searches, and sums the selection's people", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    setUp({
      "GET /companies": (c) => ({ json: { items: c.query.get("q") === "soft" ? [items[2]] : items, total: 3 } }),
    });
    host(<CompaniesScreen />);
    await screen.findByText("Company a");
    fireEvent.change(screen.getByRole("searchbox", { name: "Search companies" }), { target: { value: "soft" } });
    await act(() => vi.advanceTimersByTimeAsync(SEARCH_WAIT_MS - 50));
    expect(ws.callsTo("GET", "/companies")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(60));
    await waitFor(() => expect(screen.queryByText("Company a")).toBeNull());
    expect(ws.callsTo("GET", "/companies").at(-1)?.query.get("q")).toBe("soft");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select every company shown" }));
    expect(screen.getByRole("region", { name: "Selected companies" }).textContent).toContain("1 company · 2 people");
  });
});

describe("CompaniesScreen loads", () => {
  const running = company("r", { enrichState: "running" });

  it("keeps a failure up while the next search loads, and the list once it comes back", async () => {
    const soft = deferred<WsReply>();
    setUp({
      "GET /companies": (c) =>
        c.query.get("q") === "soft" ? soft.promise : { status: 500, json: { message: "The list is down." } },
    });
    host(<CompaniesScreen />);
    expect(await screen.findByRole("button", { name: "Try again" })).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox", { name: "Search companies" }), { target: { value: "soft" } });
    await waitFor(() => expect(ws.callsTo("GET", "/companies")).toHaveLength(2));
    expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy();
    expect(screen.queryByText("Loading companies…")).toBeNull();
    soft.resolve({ json: { items: [company("s")], total: 1 } });
    await screen.findByText("Company s");
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });

  it("polls while a run goes, keeps the list under a failed poll, and stops polling until one comes back", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let reads = 0;
    setUp({
      "GET /companies": () => (++reads === 2 ? { status: 500, json: {} } : { json: { items: [running], total: 1 } }),
    });
    host(<CompaniesScreen />);
    await screen.findByText("Company r");
    await act(() => vi.advanceTimersByTimeAsync(LIST_POLL_MS - 100));
    expect(reads).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(200));
    await screen.findByRole("button", { name: "Try again" });
    expect(reads).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(LIST_POLL_MS * 3));
    expect(reads).toBe(2);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText("Company r");
    await act(() => vi.advanceTimersByTimeAsync(LIST_POLL_MS + 100));
    expect(reads).toBe(4);
  });
});

describe("CompanyImportDialog", () => {
  const TOO_BIG = "A CSV file can be at most 5 MB. Split it and import the parts.";
  /** A small CSV that says it is `size` bytes long: the limit is checked before any upload. */
  const sized = (size: number) => {
    const file = new File(["website\na.test\n"], "companies.csv", { type: "text/csv" });
    Object.defineProperty(file, "size", { value: size });
    return file;
  };

  it("refuses a CSV over 5 MB before any upload and previews one of exactly 5 MB", async () => {
    setUp({
      "GET /companies": { json: { items: [], total: 0 } },
      "POST /companies/import/preview": {
        json: {
          columns: [{ index: 0, header: "website", samples: ["a.test"], target: "domain" }],
          totalRows: 1,
          hasHeader: true,
          sampleRows: [["a.test"]],
          counts: { new: 1, existing: 0, refused: 0 },
        },
      },
    });
    host(<CompaniesScreen />);
    fireEvent.click(await ready("Import CSV"));
    const input = await screen.findByLabelText("Choose a CSV file");
    fireEvent.change(input, { target: { files: [sized(5242881)] } });
    await screen.findByText(TOO_BIG);
    expect(ws.callsTo("POST", "/companies/import/preview")).toHaveLength(0);
    fireEvent.change(input, { target: { files: [sized(5242880)] } });
    await waitFor(() => expect(ws.callsTo("POST", "/companies/import/preview")).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText(TOO_BIG)).toBeNull());
  });
});

describe("CompanyImportDialog mapping", () => {
  const preview = (target: string) => ({
    json: {
      columns: [
        { index: 0, header: "website", samples: ["a.test"], target: "domain" },
        { index: 1, header: "title", samples: ["A"], target },
      ],
      totalRows: 1,
      hasHeader: true,
      sampleRows: [["a.test", "A"]],
      counts: { new: 1, existing: 0, refused: 0 },
    },
  });

  it("previews a changed mapping once edits settle, says when that fails, and applies the next one", async () => {
    let remaps = 0;
    setUp({
      "GET /companies": { json: { items: [], total: 0 } },
      "POST /companies/import/preview": (c) => {
        if (!c.body?.includes('"mapping"')) return preview("ignore");
        return ++remaps === 1 ? { status: 500, json: {} } : preview("city");
      },
    });
    host(<CompaniesScreen />);
    fireEvent.click(await ready("Import CSV"));
    const file = new File(["website,title\na.test,A\n"], "companies.csv", { type: "text/csv" });
    fireEvent.change(await screen.findByLabelText("Choose a CSV file"), { target: { files: [file] } });
    const target = await screen.findByLabelText("Import title as");
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fireEvent.change(target, { target: { value: "name" } });
    await act(() => vi.advanceTimersByTimeAsync(REMAP_WAIT_MS - 100));
    fireEvent.change(target, { target: { value: "category" } });
    await act(() => vi.advanceTimersByTimeAsync(REMAP_WAIT_MS - 100));
    expect(ws.callsTo("POST", "/companies/import/preview")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(200));
    await screen.findByText("Could not read that mapping. Try again.");
    const sent = ws.callsTo("POST", "/companies/import/preview");
    expect(sent).toHaveLength(2);
    expect(sent[1].body).toContain('"1":"category"');
    fireEvent.change(target, { target: { value: "city" } });
    await act(() => vi.advanceTimersByTimeAsync(REMAP_WAIT_MS + 50));
    await waitFor(() => expect(screen.queryByText("Could not read that mapping. Try again.")).toBeNull());
    expect(ws.callsTo("POST", "/companies/import/preview")).toHaveLength(3);
  });
});

describe("CompanyProfile", () => {
  it.each([404, 400])("shows Company not found for %d", async (status) => {
    setUp({ "GET /companies/:id": { status, json: { message: "nope" } } });
    host(<CompanyProfile id="x" />);
    await screen.findByText("Company not found");
    expect(screen.getByText("This company does not exist in your workspace.")).toBeTruthy();
  });

  it("polls while the run goes and stops with it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let reads = 0;
    setUp({
      "GET /companies/:id": () => {
        reads++;
        return {
          json: company(
            "a",
            reads < 3
              ? { enrichState: "running", enrichStep: reads }
              : {
                  status: "needs_review",
                  enrichState: "done",
                  enrichResult: { mode: "agent", filled: 3, pages: 2 },
                  enrichProvider: "claude",
                },
          ),
        };
      },
    });
    host(<CompanyProfile id="a" />);
    await screen.findByText("Reading a.test…");
    await act(() => vi.advanceTimersByTimeAsync(PROFILE_POLL_MS));
    await act(() => vi.advanceTimersByTimeAsync(PROFILE_POLL_MS));
    await screen.findByText(/Enriched by Claude · 3 fields filled · 2 pages read/);
    await act(() => vi.advanceTimersByTimeAsync(PROFILE_POLL_MS * 3));
    expect(reads).toBe(3);
  });

  it("reloads when a run is already going, and says why a start failed", async () => {
    let reads = 0;
    setUp({
      "GET /companies/:id": () => ({ json: company("a", { status: "not_enriched", name: `Read ${++reads}` }) }),
      // The engine choice reads the agent settings first; they are not this test's reads.
      "GET /companies/agent-settings": { status: 404, json: {} },
      "POST /companies/:id/enrich": { status: 409, json: { message: "busy" } },
    });
    host(<CompanyProfile id="a" />);
    fireEvent.click(await ready("Enrich from website"));
    await screen.findByRole("heading", { level: 1, name: /Read 2/ });
    ws.route("POST /companies/:id/enrich", { status: 500, text: "" });
    fireEvent.click(await ready("Enrich from website"));
    await screen.findByText("Could not start reading the website. Try again.");
  });

  it("removes the one-shot parameters from the address", async () => {
    ContactsRouter.push("/contacts/companies/a?write=ct-1&x=1");
    setUp({ "GET /companies/:id": { json: company("a") } });
    host(<CompanyProfile id="a" />);
    await screen.findByRole("heading", { level: 1, name: /Company a/ });
    await waitFor(() => expect(useContactsRouterState.getState().href).toBe("/contacts/companies/a?x=1"));
  });

  it("opens the editor on Company AI for ?enrich=bridge, which enriches at once, and removes the parameter", async () => {
    ContactsRouter.push("/contacts/companies/a?enrich=bridge&x=1");
    setUp({ "GET /companies/:id": { json: company("a") }, "GET /templates/ai/providers": { json: [] } });
    // No bridge answers on this computer: the pane's enrichment says so instead of reading.
    const bridge = fakeBridge();
    const uninstall = bridge.install();
    try {
      host(<CompanyProfile id="a" />);
      const editor = await screen.findByRole("dialog", { name: "Edit Company a" });
      expect(within(editor).getByLabelText("Company AI")).toBeTruthy();
      expect(await within(editor).findByText(AUTO_ENRICH_OFFLINE)).toBeTruthy();
      await waitFor(() => expect(useContactsRouterState.getState().href).toBe("/contacts/companies/a?x=1"));
      expect(screen.getAllByRole("dialog")).toHaveLength(1);
    } finally {
      uninstall();
    }
  });

  it("adds the key contact with the role cut, knows an existing one in any case, and words a 409", async () => {
    const research = {
      topContact: {
        person: { name: "Iris", title: "T".repeat(130) },
        email: { address: "Iris@A.test", confidence: "found" },
      },
    };
    setUp({
      "GET /companies/:id": { json: company("a", { research }) },
      "POST /contacts": { status: 201, json: {} },
    });
    host(<CompanyProfile id="a" />);
    fireEvent.click(await screen.findByRole("button", { name: "Add as contact" }));
    await screen.findByText("Iris is now a contact.");
    expect(ws.callsTo("POST", "/contacts")[0].json).toEqual({
      name: "Iris",
      email: "Iris@A.test",
      role: "T".repeat(120),
    });
    ws.route("POST /contacts", { status: 409, json: { message: "exists" } });
    fireEvent.click(screen.getByRole("button", { name: "Add as contact" }));
    await screen.findByText("Iris@A.test is already a contact.");
  });

  it("knows the key contact is a contact already, whatever the case of the address", async () => {
    const research = { topContact: { person: { name: "Iris" }, email: { address: "Iris@A.test" } } };
    setUp({
      "GET /companies/:id": {
        json: company("a", { research, people: [{ id: "p", name: "Iris", email: "iris@a.test" }] }),
      },
    });
    host(<CompanyProfile id="a" />);
    await screen.findByText("already a contact");
    expect(screen.queryByRole("button", { name: "Add as contact" })).toBeNull();
  });

  it("names the required fields the profile leaves empty under its status line", async () => {
    const required = agentAnswer({
      settings: { ...AGENT_DEFAULTS, fields: { what: "required", category: "required", social: "required" } },
    });
    setUp({
      "GET /companies/agent-settings": { json: required },
      "GET /companies/:id": { json: company("a", { what: "Paper goods" }) },
    });
    host(<CompanyProfile id="a" />);
    expect((await screen.findByTestId("required-empty")).textContent).toBe(
      "Required and still empty: category, social media",
    );
  });

  it("remembers the chosen offer per company, and lives with a storage that fails", async () => {
    const offers = [
      { id: "o1", name: "First", pitch: "p", hits: ["Shopify"] },
      { id: "o2", name: "Second", pitch: "q", hits: [] },
    ];
    setUp({ "GET /companies/:id": { json: company("a", { offers }) } });
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    host(<CompanyProfile id="a" />);
    expect(((await screen.findByRole("radio", { name: /First/ })) as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("Matches Shopify")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: /Second/ }));
    expect((screen.getByRole("radio", { name: /Second/ }) as HTMLInputElement).checked).toBe(true);
    expect(setItem).toHaveBeenCalledWith("kestrelwing.companies.offer.a", "o2");
    setItem.mockRestore();
  });
});

describe("OffersDrawer", () => {
  it("refuses an 81-character name unsent and places the service's messages", async () => {
    setUp({
      "GET /companies/:id": { json: company("a") },
      "POST /company-offers": {
        status: 400,
        json: { message: ["pitch: too long", "pitch: again", "triggers.0: at most 40 characters", "Slow down"] },
      },
    });
    host(<CompanyProfile id="a" />);
    fireEvent.click(await screen.findByRole("button", { name: "Add an offer" }));
    const name = await screen.findByRole("textbox", { name: "Name" });
    fireEvent.change(name, { target: { value: "n".repeat(81) } });
    fireEvent.click(screen.getByRole("button", { name: "Save offer" }));
    await screen.findByText("At most 80 characters.");
    expect(ws.callsTo("POST", "/company-offers")).toHaveLength(0);
    fireEvent.change(name, { target: { value: "Shops" } });
    fireEvent.click(screen.getByRole("button", { name: "Save offer" }));
    await screen.findByText("too long");
    expect(screen.getByText("at most 40 characters")).toBeTruthy();
    expect(screen.getByText("pitch: again")).toBeTruthy();
    expect(screen.getByText("Slow down")).toBeTruthy();
  });
});

describe("CompanyEditor", () => {
  it("shows a server field error on the social row it came from and a typeless logo as octet-stream", async () => {
    setUp({
      "GET /companies/:id": { json: company("a", { socialLinks: [{ network: "x", url: "https://x.com/a" }] }) },
      "PATCH /companies/:id": {
        status: 400,
        json: { message: ["socialLinks.1.url: must be a link to a company profile", "research: odd"] },
      },
      "POST /companies/:id/logo": (c) => ({
        json: company("a", { logo: { url: "data:x", source: "upload", updatedAt: "2026-03-02T09:00:00Z" } }),
        status: c.json ? 200 : 400,
      }),
    });
    host(<CompanyProfile id="a" />);
    await screen.findByRole("heading", { level: 1, name: /Company a/ });
    fireEvent.click(await ready("Edit profile"));
    await screen.findByRole("heading", { name: "Edit Company a" });
    fireEvent.click(screen.getByRole("button", { name: "+ Add a profile" }));
    fireEvent.click(screen.getByRole("button", { name: "+ Add a profile" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Address of profile 3" }), { target: { value: "nowhere" } });
    expect(screen.getByText(/Not a company profile on a network Kestrelwing knows/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await screen.findByText("must be a link to a company profile");
    const rows = screen.getAllByTestId("social-row");
    expect(within(rows[2]).getByText("must be a link to a company profile")).toBeTruthy();
    expect(screen.getByText("research: odd")).toBeTruthy();

    const file = new File([new Uint8Array([1, 2, 3])], "logo", { type: "" });
    fireEvent.change(screen.getByLabelText("Upload"), { target: { files: [file] } });
    await screen.findByText("Logo saved. It shows on the profile and in the list now.");
    expect(ws.callsTo("POST", "/companies/a/logo")[0].json).toEqual({
      base64: "AQID",
      mimeType: "application/octet-stream",
      name: "logo",
    });
  });

  it("picks at most three categories and sends none as null", async () => {
    setUp({
      "GET /companies/:id": { json: company("a") },
      "PATCH /companies/:id": (c) => ({ json: company("a", { name: String((c.json as { name: string }).name) }) }),
    });
    host(<CompanyProfile id="a" />);
    await screen.findByRole("heading", { level: 1, name: /Company a/ });
    fireEvent.click(await ready("Edit profile"));
    for (const label of ["Software & SaaS", "Health & Care", "Media & Marketing"])
      fireEvent.click(screen.getByRole("button", { name: label }));
    const fourth = screen.getByRole("button", { name: "Finance & Insurance" });
    expect(fourth.getAttribute("title")).toBe("At most 3 — remove one first");
    fireEvent.click(fourth);
    expect(fourth.getAttribute("aria-pressed")).toBe("false");
    for (const label of ["1Software & SaaS", "1Health & Care", "1Media & Marketing"])
      fireEvent.click(screen.getByRole("button", { name: label }));
    expect(screen.getByText("None picked — saving hands them back to automatic.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await waitFor(() => expect(ws.callsTo("PATCH", "/companies/a")).toHaveLength(1));
    expect((ws.callsTo("PATCH", "/companies/a")[0].json as { categories: unknown }).categories).toBeNull();
  });
});

describe("the editor's inputs", () => {
  function Tags({ start = [], max = 3 }: { start?: string[]; max?: number }) {
    const [tags, setTags] = useState(start);
    return <TagsInput label="Signals" value={tags} onChange={setTags} max={max} maxLength={40} />;
  }
  const shownTags = () =>
    screen
      .queryAllByRole("button", { name: /^Remove / })
      .map((b) => b.getAttribute("aria-label")?.slice("Remove ".length));

  it("commits on Enter, a comma and leaving, takes the last back with Backspace, and stops at the maximum", () => {
    render(<Tags start={["B2C"]} />);
    const input = screen.getByRole("textbox", { name: "Signals" });
    fireEvent.change(input, { target: { value: " Hiring " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(shownTags()).toEqual(["B2C", "Hiring"]);
    expect((input as HTMLInputElement).value).toBe("");
    fireEvent.keyDown(input, { key: "Backspace" });
    expect(shownTags()).toEqual(["B2C"]);
    fireEvent.change(input, { target: { value: "b2c" } });
    fireEvent.keyDown(input, { key: "Backspace" });
    expect(shownTags()).toEqual(["B2C"]);
    fireEvent.keyDown(input, { key: "Enter" });
    expect(shownTags()).toEqual(["B2C"]);
    fireEvent.change(input, { target: { value: "Retail," } });
    fireEvent.change(input, { target: { value: "Multilingual" } });
    fireEvent.blur(input);
    expect(shownTags()).toEqual(["B2C", "Retail", "Multilingual"]);
    expect((input as HTMLInputElement).disabled).toBe(true);
    expect(input.getAttribute("placeholder")).toBe("At most 3");
    fireEvent.click(screen.getByRole("button", { name: "Remove Retail" }));
    expect((input as HTMLInputElement).disabled).toBe(false);
  });

  it("titles each dot and axis of the radar with its label and score", () => {
    const { container } = render(
      <CategoryRadar scores={{ software: 80, media: 0 }} layout={RADAR_WIDE} max={100} ticks />,
    );
    const titles = [...container.querySelectorAll("circle > title")].map((t) => t.textContent);
    expect(titles).toHaveLength(8);
    expect(titles[0]).toBe("Software & SaaS: 80");
    expect(titles[7]).toBe("Media & Marketing: 0");
    const first = container.querySelector("text.kw-co-radar-label");
    expect(first?.querySelector("title")?.textContent).toBe("Software & SaaS: 80");
    expect([...(first?.querySelectorAll("tspan") ?? [])].map((s) => s.textContent)).toEqual(["Software &", "SaaS"]);
    expect([...container.querySelectorAll("text.kw-co-radar-tick")].map((t) => t.textContent)).toEqual([
      "0",
      "25",
      "50",
      "75",
      "100",
    ]);
    const narrow = render(<CategoryRadar scores={{ software: 80 }} layout={RADAR_NARROW} />).container;
    expect(narrow.querySelectorAll("text.kw-co-radar-tick")).toHaveLength(0);
    expect(narrow.querySelector("text.kw-co-radar-label tspan")?.textContent).toBe("Software");
  });
});

describe("WebLink", () => {
  it.each([
    ["https://acme.test/about", "https://acme.test/about"],
    ["http://acme.test", "http://acme.test/"],
    ["javascript:alert(1)", null],
    ["ftp://acme.test/file", null],
    ["acme.test", null],
  ])("%s opens %s", async (href, opened) => {
    const engine = installFakeEngine({});
    render(<WebLink href={href}>the site</WebLink>);
    if (opened === null) {
      expect(screen.queryByRole("link")).toBeNull();
      expect(screen.getByText("the site").tagName).toBe("SPAN");
      return;
    }
    const link = screen.getByRole("link", { name: "the site" });
    expect(link.getAttribute("href")).toBe(opened);
    fireEvent.click(link);
    await waitFor(() => expect(engine.commandCalls("plugin:opener|open_url")).toEqual([{ url: opened }]));
  });
});

describe("the editor at its limits", () => {
  const full = company("a", {
    socialLinks: Array.from({ length: 20 }, (_, i) => ({ network: "x", url: `https://x.com/acme${i}` })),
    tech: Array.from({ length: 12 }, (_, i) => ({ group: `G${i}`, items: ["x"] })),
    projects: Array.from({ length: 20 }, (_, i) => ({ name: `P${i}` })),
    customFields: Array.from({ length: 30 }, (_, i) => ({ key: `k${i}`, value: "v" })),
    signals: Array.from({ length: 15 }, (_, i) => `S${i}`),
  });

  it("disables each add button at its limit, and not below it", async () => {
    setUp({ "GET /companies/:id": { json: full } });
    host(<CompanyProfile id="a" />);
    fireEvent.click(await ready("Edit profile"));
    const editor = await screen.findByRole("dialog", { name: "Edit Company a" });
    const adds = ["+ Add a profile", "+ Add a group", "+ Add a project", "+ Add a field"];
    for (const name of adds)
      expect((within(editor).getByRole("button", { name }) as HTMLButtonElement).disabled, name).toBe(true);
    expect(within(editor).getByRole("textbox", { name: "Signals" }).getAttribute("placeholder")).toBe("At most 15");
    fireEvent.click(within(screen.getAllByTestId("social-row")[0]).getByRole("button", { name: "Remove" }));
    expect((within(editor).getByRole("button", { name: "+ Add a profile" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("takes a logo from an address on Enter and names the host it came from", async () => {
    setUp({
      "GET /companies/:id": { json: company("a") },
      "POST /companies/:id/logo/url": (c) => ({
        json: company("a", {
          logo: {
            url: String((c.json as { url: string }).url),
            source: "url",
            sourceUrl: "https://cdn.example/brand/logo.svg",
          },
        }),
      }),
    });
    host(<CompanyProfile id="a" />);
    fireEvent.click(await ready("Edit profile"));
    fireEvent.click(await screen.findByRole("button", { name: "Use a URL" }));
    const address = screen.getByRole("textbox", { name: "Image address" });
    fireEvent.keyDown(address, { key: "Enter" });
    expect(screen.getByText("Paste the https:// address of an image first.")).toBeTruthy();
    fireEvent.change(address, { target: { value: " https://papermill.test/logo.svg " } });
    fireEvent.keyDown(address, { key: "Enter" });
    await screen.findByText("Logo downloaded from cdn.example and saved.");
    expect(ws.callsTo("POST", "/companies/a/logo/url")[0].json).toEqual({ url: "https://papermill.test/logo.svg" });
  });
});
