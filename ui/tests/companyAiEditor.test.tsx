import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NO_TEMPLATES } from "../src/workspace/ai/CompanyAiPanel";
import { BRIDGE_PAIRED_KEY } from "../src/workspace/ai/bridge";
import { CompanyEditor, lastRunOf } from "../src/workspace/companies/CompanyEditor";
import { CompanyProfile } from "../src/workspace/companies/CompanyProfile";
import type { Company } from "../src/workspace/companies/model";
import { fakeBridge, ndjson, onlineRoutes, type FakeBridge } from "./fakeBridge";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace, type WsReply } from "./fakeWorkspace";
import { deferred, renderScreen } from "./screenEnv";

const COMPANY: Company = {
  id: "co1",
  name: "Papermill",
  domain: "papermill.test",
  color: "#336699",
  mono: "PA",
  logo: null,
  status: "enriched",
  enrichState: null,
  category: null,
  city: null,
  country: null,
  peopleCount: 0,
  people: [],
  offers: [],
};
const AGENT = {
  settings: { maxPages: 5 },
  defaults: { maxPages: 5 },
  limits: { instructions: 1, paths: 1, maxPages: 5, templates: { custom: 1, title: 1, description: 1, prompt: 1 } },
  builtinTemplates: [],
};

describe("the editor's Company AI pane", () => {
  let ws: FakeWorkspace;
  let bridge: FakeBridge;
  let unhook = () => {};
  beforeEach(() => {
    localStorage.clear();
    const engine = installFakeEngine();
    ws = fakeWorkspace({
      "GET /companies/agent-settings": { json: AGENT },
      "GET /templates/ai/providers": {
        json: [
          {
            id: "claude",
            label: "Claude",
            installed: true,
            defaultModel: "sonnet",
            models: [{ id: "sonnet", label: "Sonnet", note: "" }],
          },
        ],
      },
      "POST /companies/:id/ai/assist": {
        text: ndjson({
          type: "result",
          reply: "Found it.",
          patch: { city: "Porto", what: "Paper goods" },
          pages: ["/"],
          model: "sonnet",
          durationMs: 900,
          logo: { url: "https://papermill.test/logo.png" },
        }),
        contentType: "application/x-ndjson",
      },
      "POST /companies/:id/logo/url": (c) => ({ json: { ...COMPANY, logo: { url: (c.json as { url: string }).url } } }),
    });
    const unhookWs = hookWorkspace(engine, ws);
    // No bridge answers unless a test routes it.
    bridge = fakeBridge();
    const uninstallBridge = bridge.install();
    unhook = () => {
      uninstallBridge();
      unhookWs();
    };
  });
  afterEach(() => unhook());

  const editor = (
    opening: React.ComponentProps<typeof CompanyEditor>["opening"],
    company: Company = COMPANY,
    onLogo = vi.fn(),
  ) => {
    renderScreen(
      <CompanyEditor
        company={company}
        opening={opening}
        onClose={() => {}}
        onSaved={() => {}}
        onLogo={onLogo}
        onDeleted={() => {}}
      />,
    );
    return { onLogo };
  };

  it("toggles between form and pane, applies a field into the form marked from AI, and applies a logo at once", async () => {
    const onLogo = vi.fn();
    renderScreen(
      <CompanyEditor
        company={COMPANY}
        opening={{ pane: "form" }}
        onClose={() => {}}
        onSaved={() => {}}
        onLogo={onLogo}
        onDeleted={() => {}}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Company AI" }));
    await screen.findByText(/Connected to Claude on the API server/);
    fireEvent.change(screen.getByRole("textbox", { name: /Ask about Papermill/ }), {
      target: { value: "Where are they?" },
    });
    fireEvent.click(screen.getByText("Send"));
    const row = (await screen.findByText("City")).closest("[data-field]") as HTMLElement;
    fireEvent.click(within(row).getByText("Apply"));
    expect(within(row).getByText("Applied")).toBeTruthy();
    expect(ws.callsTo("POST", "/companies/co1/ai/assist")[0].json).toMatchObject({
      draft: { city: "", name: "Papermill", categories: [] },
    });
    const logoRow = screen.getByAltText("Proposed logo").closest("[data-field]") as HTMLElement;
    fireEvent.click(within(logoRow).getByText("Apply"));
    expect(await within(logoRow).findByText("Saved")).toBeTruthy();
    expect(onLogo).toHaveBeenCalledWith(expect.objectContaining({ logo: { url: "https://papermill.test/logo.png" } }));
    fireEvent.click(screen.getByText("Back to the form"));
    expect((screen.getByLabelText(/^City/) as HTMLInputElement).value).toBe("Porto");
    expect(screen.getAllByText("from AI")).toHaveLength(1);
    expect(screen.getByText("from AI").getAttribute("title")).toBe(
      "Filled in by Company AI. Check it, then Save profile.",
    );
  });

  it("opens with the prompt it was given in the composer", async () => {
    editor({ pane: "ai", prompt: "Read /about and fill in the city." });
    const composer = screen.getByRole("textbox", { name: /Ask about Papermill/ }) as HTMLTextAreaElement;
    expect(composer.value).toBe("Read /about and fill in the city.");
    await screen.findByText(/Connected to Claude on the API server/);
    expect(screen.getByRole("button", { name: "Send" }).hasAttribute("disabled")).toBe(false);
  });

  it("rebuilds the form from the company an enrichment stored and marks what changed", async () => {
    for (const [k, v] of Object.entries(onlineRoutes(13))) bridge.route(k, v);
    localStorage.setItem(BRIDGE_PAIRED_KEY, "1");
    bridge.route("POST /company-assist", {
      chunks: [ndjson({ type: "result", reply: "Read it.", patch: { city: "Porto" } })],
    });
    ws.route("POST /companies/:id/ai/context", {
      text: ndjson({ type: "result", context: {}, token: "tok" }),
      contentType: "application/x-ndjson",
    });
    // What the service stored, not what the answer proposed, fills the form.
    // Lists it left as they were stay unmarked; a list it changed is marked as a section.
    const lists = {
      tech: [{ group: "CMS", items: ["WordPress"] }],
      socialLinks: [{ network: "x", url: "https://x.com/papermill" }],
    };
    const stored = {
      ...COMPANY,
      ...lists,
      projects: [{ name: "Rebrand", desc: "", year: "2024" }],
      country: "Portugal",
      city: "Porto",
      what: "Paper goods",
      enrichResult: { mode: "bridge", filled: 2, pages: 1 },
      enrichProvider: "claude",
    };
    ws.route("POST /companies/:id/enrich/apply", { json: stored });
    const { onLogo } = editor({ pane: "ai" }, { ...COMPANY, ...lists, country: "Portugal" });
    fireEvent.click(await screen.findByRole("button", { name: "Enrich from website" }));
    await screen.findByText(/ · saved · /);
    expect(onLogo).toHaveBeenCalledWith(stored);
    fireEvent.click(screen.getByText("Back to the form"));
    const fields = ["City", "What they do", "Country", "Company name"].map(
      (label) => screen.getByLabelText(new RegExp(`^${label}`)) as HTMLInputElement,
    );
    expect(fields.map((f) => f.value)).toEqual(["Porto", "Paper goods", "Portugal", "Papermill"]);
    const marked = (f: HTMLElement) =>
      ((f.closest(".kw-field") ?? f.closest("label"))?.textContent ?? "").includes("from AI");
    expect(fields.map(marked)).toEqual([true, true, false, false]);
    expect(screen.getAllByText("from AI")).toHaveLength(3);
    const markedSections = [...document.querySelectorAll(".kw-co-section h3")].filter((h) =>
      h.textContent?.includes("from AI"),
    );
    expect(markedSections.map((h) => h.textContent?.replace("from AI", "").trim())).toEqual(["Projects and products"]);
  });

  it("the profile's See what changed opens Company AI on the last run", async () => {
    const run = {
      ...COMPANY,
      status: "needs_review",
      enrichResult: { mode: "bridge", filled: 2, pages: 3 },
      enrichProvider: "claude",
      enrichLog: [{ id: "1", kind: "tool", text: "Reading /", ok: true }],
    };
    ws.route("GET /companies/:id", { json: run });
    renderScreen(<CompanyProfile id="co1" />);
    fireEvent.click(await screen.findByRole("button", { name: "See what changed" }));
    const dialog = await screen.findByRole("dialog", { name: "Edit Papermill" });
    expect(within(dialog).getByLabelText("Company AI")).toBeTruthy();
    const turns = [...dialog.querySelectorAll(".kw-ai-turn")];
    expect(turns.map((t) => t.querySelector(".kw-ai-text")?.textContent)).toEqual([
      "Enrich from website",
      "Enriched by Claude on your computer · 2 fields filled · 3 pages read",
    ]);
    fireEvent.click(within(turns[1] as HTMLElement).getByText(/^Show what it did/));
    expect(within(turns[1] as HTMLElement).getByText("Reading /")).toBeTruthy();
  });

  it("Company AI opened from a profile reads the settings itself: loading, then none when that read fails", async () => {
    ws.route("GET /companies/:id", {
      json: { ...COMPANY, status: "needs_review", enrichResult: { mode: "bridge", filled: 1, pages: 1 } },
    });
    renderScreen(<CompanyProfile id="co1" />);
    await waitFor(() => expect(ws.callsTo("GET", "/companies/agent-settings")).toHaveLength(1));
    const held = deferred<WsReply>();
    ws.route("GET /companies/agent-settings", () => held.promise);
    fireEvent.click(await screen.findByRole("button", { name: "See what changed" }));
    expect(
      within(await screen.findByRole("dialog", { name: "Edit Papermill" })).getByLabelText("Company AI"),
    ).toBeTruthy();
    await waitFor(() => expect(ws.callsTo("GET", "/companies/agent-settings")).toHaveLength(2));
    expect(screen.getByText("Loading the templates…")).toBeTruthy();
    await act(async () => held.resolve({ status: 500, json: { message: "Settings broke" } }));
    expect(await screen.findByText(NO_TEMPLATES)).toBeTruthy();
    expect(screen.queryByText("Loading the templates…")).toBeNull();
  });

  it("shows the last run as a saved answer", () => {
    const run = lastRunOf({
      ...COMPANY,
      enrichResult: { mode: "bridge", filled: 2, pages: 3 },
      enrichProvider: "claude",
      enrichLog: [{ id: "1", kind: "tool", text: "Reading /", ok: true }],
    });
    expect(run).toMatchObject({
      summary: "Enriched by Claude on your computer · 2 fields filled · 3 pages read",
      log: [{ id: "1", kind: "tool", text: "Reading /", detail: "", ok: true }],
    });
    expect(lastRunOf(COMPANY)).toBeNull();
    const replaced = {
      ...COMPANY,
      logo: { url: "https://papermill.test/l.png" },
      enrichProvider: "codex",
      enrichResult: {
        mode: "agent",
        filled: 0,
        pages: 1,
        logo: { outcome: "replaced" },
        social: { found: 2, added: 1, moved: 0 },
      },
    };
    expect(lastRunOf(replaced)).toMatchObject({
      logo: { before: null, after: "https://papermill.test/l.png", line: "logo updated" },
      social: { added: 1, line: "2 social profiles found" },
    });
    expect(
      lastRunOf({
        ...replaced,
        enrichResult: { mode: "agent", logo: { outcome: "kept" }, social: { found: 2, added: 0, moved: 0 } },
      }),
    ).toMatchObject({ logo: null, social: null });
  });
});
