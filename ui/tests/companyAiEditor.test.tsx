import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CompanyEditor, lastRunOf } from "../src/workspace/companies/CompanyEditor";
import type { Company } from "../src/workspace/companies/model";
import { ndjson } from "./fakeBridge";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace } from "./fakeWorkspace";

const COMPANY: Company = { id: "co1", name: "Papermill", domain: "papermill.test", color: "#336699", mono: "PA", logo: null, status: "enriched", enrichState: null, category: null, city: null, country: null, peopleCount: 0, people: [], offers: [] };
const AGENT = {
  settings: { maxPages: 5 },
  defaults: { maxPages: 5 },
  limits: { instructions: 1, paths: 1, maxPages: 5, templates: { custom: 1, title: 1, description: 1, prompt: 1 } },
  builtinTemplates: [],
};

describe("the editor's Company AI pane", () => {
  let ws: FakeWorkspace;
  let unhook = () => {};
  beforeEach(() => {
    localStorage.clear();
    const engine = installFakeEngine();
    ws = fakeWorkspace({
      "GET /companies/agent-settings": { json: AGENT },
      "GET /templates/ai/providers": { json: [{ id: "claude", label: "Claude", installed: true, defaultModel: "sonnet", models: [{ id: "sonnet", label: "Sonnet", note: "" }] }] },
      "POST /companies/:id/ai/assist": {
        text: ndjson({ type: "result", reply: "Found it.", patch: { city: "Porto", what: "Paper goods" }, pages: ["/"], model: "sonnet", durationMs: 900, logo: { url: "https://papermill.test/logo.png" } }),
        contentType: "application/x-ndjson",
      },
      "POST /companies/:id/logo/url": (c) => ({ json: { ...COMPANY, logo: { url: (c.json as { url: string }).url } } }),
    });
    unhook = hookWorkspace(engine, ws);
  });
  afterEach(() => unhook());

  it("toggles between form and pane, applies a field into the form marked from AI, and applies a logo at once", async () => {
    const onLogo = vi.fn();
    render(<CompanyEditor company={COMPANY} opening={{ pane: "form" }} onClose={() => {}} onSaved={() => {}} onLogo={onLogo} onDeleted={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Company AI" }));
    await screen.findByText(/Connected to Claude on the API server/);
    fireEvent.change(screen.getByRole("textbox", { name: /Ask about Papermill/ }), { target: { value: "Where are they?" } });
    fireEvent.click(screen.getByText("Send"));
    const row = (await screen.findByText("City")).closest("[data-field]") as HTMLElement;
    fireEvent.click(within(row).getByText("Apply"));
    expect(within(row).getByText("Applied")).toBeTruthy();
    expect(ws.callsTo("POST", "/companies/co1/ai/assist")[0].json).toMatchObject({ draft: { city: "", name: "Papermill", categories: [] } });
    const logoRow = screen.getByAltText("Proposed logo").closest("[data-field]") as HTMLElement;
    fireEvent.click(within(logoRow).getByText("Apply"));
    expect(await within(logoRow).findByText("Saved")).toBeTruthy();
    expect(onLogo).toHaveBeenCalledWith(expect.objectContaining({ logo: { url: "https://papermill.test/logo.png" } }));
    fireEvent.click(screen.getByText("Back to the form"));
    expect((screen.getByLabelText(/^City/) as HTMLInputElement).value).toBe("Porto");
    expect(screen.getAllByText("from AI")).toHaveLength(1);
    expect(screen.getByText("from AI").getAttribute("title")).toBe("Filled in by Company AI. Check it, then Save profile.");
  });

  it("shows the last run as a saved answer", () => {
    const run = lastRunOf({ ...COMPANY, enrichResult: { mode: "bridge", filled: 2, pages: 3 }, enrichProvider: "claude", enrichLog: [{ id: "1", kind: "tool", text: "Reading /", ok: true }] });
    expect(run).toMatchObject({ summary: "Enriched by Claude on your computer · 2 fields filled · 3 pages read", log: [{ id: "1", kind: "tool", text: "Reading /", detail: "", ok: true }] });
    expect(lastRunOf(COMPANY)).toBeNull();
    const replaced = { ...COMPANY, logo: { url: "https://papermill.test/l.png" }, enrichProvider: "codex", enrichResult: { mode: "agent", filled: 0, pages: 1, logo: { outcome: "replaced" }, social: { found: 2, added: 1, moved: 0 } } };
    expect(lastRunOf(replaced)).toMatchObject({ logo: { before: null, after: "https://papermill.test/l.png", line: "logo updated" }, social: { added: 1, line: "2 social profiles found" } });
    expect(lastRunOf({ ...replaced, enrichResult: { mode: "agent", logo: { outcome: "kept" }, social: { found: 2, added: 0, moved: 0 } } })).toMatchObject({ logo: null, social: null });
  });
});
