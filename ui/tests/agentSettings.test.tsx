import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { WorkspaceUserHost } from "../src/workspace/user";
import {
  addPath,
  lastChangedLine,
  modelChoices,
  newTemplateId,
  finishTemplate,
  providerChoices,
  sameSettings,
  SAVED_NOTE_MS,
} from "../src/workspace/agent/agentRules";
import EnrichmentAgentScreen from "../src/workspace/agent/EnrichmentAgentScreen";
import {
  agentSettingsKey,
  readAgentSettings,
  readServerProviders,
  type AgentSettingsValues,
} from "../src/workspace/agent/settings";
import { agentAnswer, agentRoutes, AGENT_DEFAULTS, SERVER_CLAUDE } from "./agentFixtures";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace, type WsHandler } from "./fakeWorkspace";
import { renderScreen } from "./screenEnv";

describe("readAgentSettings", () => {
  it("reads a full answer and derives what an older answer leaves out", () => {
    const full = readAgentSettings(
      agentAnswer({
        customised: true,
        updatedAt: "2026-03-03T16:05:00Z",
        updatedBy: { name: "Ann", email: "ann@x.test" },
      }),
    );
    expect(full.settings.fields).toEqual({ what: "required" });
    expect(full.limits.paths).toBe(3);
    expect(full.updatedBy).toEqual({ name: "Ann", email: "ann@x.test" });
    expect(full.promptTemplates.map((t) => t.builtin)).toEqual([true, true]);

    const own = {
      id: "tpl-0a1b2c3d",
      title: "Stockists",
      description: "",
      prompt: "Read /stockists",
      fields: ["markets"],
    };
    const bare = agentAnswer({
      settings: { ...AGENT_DEFAULTS, promptTemplates: { custom: [own], hidden: ["builtin-team"] }, language: "tlh" },
    });
    delete bare.promptTemplates;
    delete bare.guardrails;
    const read = readAgentSettings(bare);
    expect(read.promptTemplates.map((t) => [t.id, t.builtin])).toEqual([
      ["tpl-0a1b2c3d", false],
      ["builtin-pricing", true],
    ]);
    expect(read.guardrails).toEqual({ always: read.fixedGuardrails, settings: [] });
    // A language this page does not know reads as the website's.
    expect(read.settings.language).toBe("website");
  });

  const broken: [string, (a: Record<string, unknown>) => void, RegExp][] = [
    ["no settings", (a) => delete a.settings, /settings is not an object/],
    [
      "a field mode it does not know",
      (a) => ((a.settings as AgentSettingsValues).fields = { city: "always" as never }),
      /settings\.fields\.city/,
    ],
    ["no page count", (a) => ((a.defaults as AgentSettingsValues).maxPages = 0), /defaults\.maxPages/],
    [
      "pages that are not a list",
      (a) => ((a.settings as Record<string, unknown>).pages = "/team"),
      /settings\.pages is not a list/,
    ],
    ["no limits", (a) => delete a.limits, /limits is not an object/],
    ["a template without an id", (a) => (a.builtinTemplates = [{ title: "x" }]), /builtinTemplates\[0\]\.id/],
    [
      "a huge list",
      (a) => (a.fixedGuardrails = Array.from({ length: 1001 }, () => "x")),
      /fixedGuardrails is too long/,
    ],
  ];
  it.each(broken)("refuses %s with the member at fault", (_, edit, message) => {
    const a = agentAnswer();
    edit(a);
    expect(() => readAgentSettings(a)).toThrow(message);
  });
  it("refuses what is no object at all", () => {
    for (const v of [null, "x", [], 3]) expect(() => readAgentSettings(v)).toThrow(/Unreadable agent settings/);
  });
});

describe("readServerProviders", () => {
  it("reads the list, or an object holding it, with defaults for the optional members", () => {
    expect(readServerProviders(SERVER_CLAUDE)[0]).toEqual({ ...SERVER_CLAUDE[0] });
    expect(readServerProviders({ providers: [{ id: "codex" }] })).toEqual([
      { id: "codex", label: "codex", installed: false, defaultModel: null, models: [] },
    ]);
    for (const bad of [
      null,
      { providers: 3 },
      [{ id: "" }],
      [{ id: "x", models: [{ label: "no id" }] }],
      [{ id: "x", installed: "yes" }],
    ]) {
      expect(() => readServerProviders(bad)).toThrow(Error);
    }
  });
});

describe("agent rules", () => {
  it.each([
    ["Team/", { path: "/team" }],
    ["  /EN/Careers//  ", { path: "/en/careers" }],
    ["/team?x=1", { problem: "A path on the company’s own site, like /team or /en/careers" }],
    [`/${"a".repeat(80)}`, { problem: "A path on the company’s own site, like /team or /en/careers" }],
    [`/${"a".repeat(79)}`, { path: `/${"a".repeat(79)}` }],
    ["/-team", { problem: "A path on the company’s own site, like /team or /en/careers" }],
    ["/products", { problem: "/products is already on the list" }],
  ])("adding %j", (input, expected) => {
    expect(addPath(input, ["/products"], 3)).toEqual(expected);
  });
  it("refuses a path when the list is full", () => {
    expect(addPath("/team", ["/a", "/b", "/c"], 3)).toEqual({ problem: "At most 3 paths" });
  });

  it("writes when and by whom the settings changed", () => {
    const now = new Date(2026, 5, 1);
    const at = new Date(2026, 2, 3, 16, 5).toISOString();
    const line = (over: object) =>
      lastChangedLine(
        { customised: true, updatedAt: at, updatedBy: { name: "Ann", email: "ann@x.test" }, ...over },
        now,
      );
    expect(line({})).toBe("Last changed Mar 3 at 4:05 PM by Ann.");
    expect(line({ updatedBy: { name: null, email: "ann@x.test" } })).toBe(
      "Last changed Mar 3 at 4:05 PM by ann@x.test.",
    );
    expect(line({ updatedBy: null })).toBe("Last changed Mar 3 at 4:05 PM.");
    expect(line({ updatedAt: new Date(2025, 11, 24, 9, 0).toISOString() })).toBe(
      "Last changed Dec 24, 2025 at 9:00 AM by Ann.",
    );
    expect(line({ updatedAt: "yesterday" })).toBe("Last changed an unknown time by Ann.");
    expect(line({ customised: false })).toBe("Using the defaults.");
  });

  it("makes template ids of tpl- and 8 hex digits from 4 random bytes", () => {
    const spy = vi.spyOn(crypto, "getRandomValues").mockImplementation((a: ArrayBufferView) => {
      (a as Uint8Array).set([0x0a, 0xff, 0x00, 0x7b]);
      return a;
    });
    expect(newTemplateId()).toBe("tpl-0aff007b");
    spy.mockRestore();
    expect(newTemplateId()).toMatch(/^tpl-[0-9a-f]{8}$/);
  });

  it("checks a template before it lands in the form", () => {
    const draft = {
      title: " Stockists ",
      description: " Where ",
      prompt: " Read /stockists ",
      fields: ["markets", "what"],
    };
    expect(finishTemplate({ ...draft, fields: [] }, "tpl-1")).toEqual({
      problem: "Pick at least one field it gathers.",
    });
    expect(finishTemplate({ ...draft, title: "  " }, "tpl-1")).toEqual({ problem: "Give the template a title." });
    expect(finishTemplate({ ...draft, prompt: "" }, "tpl-1")).toEqual({ problem: "Write the prompt." });
    expect(finishTemplate(draft, "tpl-1")).toEqual({
      template: {
        id: "tpl-1",
        title: "Stockists",
        description: "Where",
        prompt: "Read /stockists",
        fields: ["what", "markets"],
        builtin: false,
      },
    });
  });

  it("offers Claude and Codex as not installed when the server lists none, and keeps a stored choice", () => {
    expect(providerChoices([], null)).toEqual([
      { id: "claude", label: "Claude", installed: false },
      { id: "codex", label: "Codex", installed: false },
    ]);
    const server = readServerProviders(SERVER_CLAUDE);
    expect(providerChoices(server, "gemini").map((p) => [p.id, p.installed])).toEqual([
      ["claude", true],
      ["gemini", false],
    ]);
    expect(modelChoices(server[0], "haiku-old")).toEqual([
      { id: "sonnet", label: "Sonnet — balanced" },
      { id: "opus", label: "Opus — most capable" },
      { id: "haiku-old", label: "haiku-old" },
    ]);
  });

  it("compares a form that spells out a gathered field as equal", () => {
    const base = structuredClone(AGENT_DEFAULTS) as AgentSettingsValues;
    expect(sameSettings({ ...base, fields: { ...base.fields, city: "gather" } }, base)).toBe(true);
    expect(sameSettings({ ...base, fields: { ...base.fields, city: "skip" } }, base)).toBe(false);
    expect(sameSettings({ ...base, pages: ["/b", "/a"] }, { ...base, pages: ["/a", "/b"] })).toBe(false);
  });
});

describe("EnrichmentAgentScreen", () => {
  let ws: FakeWorkspace;
  let unhook: () => void = () => {};
  afterEach(() => {
    unhook();
    vi.useRealTimers();
  });

  const mount = (
    role = "Owner",
    over: Record<string, WsHandler> = {},
    options: Parameters<typeof agentRoutes>[0] = {},
  ) => {
    const engine = installFakeEngine({});
    const agent = agentRoutes(options);
    ws = fakeWorkspace({
      "GET /auth/me": { json: { user: { email: "team@kestrelwing.test", name: "Team", role } } },
      ...agent.routes,
      ...over,
    });
    unhook = hookWorkspace(engine, ws);
    return renderScreen(
      <WorkspaceUserHost accountId={null}>
        <EnrichmentAgentScreen accountId={null} />
      </WorkspaceUserHost>,
    ).queryClient;
  };
  const card = (name: string) => screen.getByRole("region", { name });
  const save = () => screen.getByRole("button", { name: "Save changes" }) as HTMLButtonElement;
  const reset = () => screen.getByRole("button", { name: "Reset to defaults" }) as HTMLButtonElement;
  const instructions = () =>
    screen.getByRole("textbox", {
      name: "What should the agent know about the companies you sell to?",
    }) as HTMLTextAreaElement;

  it("shows the load failure's message, else its own", async () => {
    mount("Owner", { "GET /companies/agent-settings": { status: 500, json: { message: "The agent is asleep" } } });
    expect(await screen.findByText("The agent is asleep")).toBeTruthy();
  });

  it("is dirty after an edit, saves the form, says so for 3000 ms and shows the change", async () => {
    mount();
    await screen.findByText(/Using the defaults\./);
    expect(save().disabled).toBe(true);
    // At the defaults and never customised: nothing to reset.
    expect(reset().disabled).toBe(true);
    fireEvent.change(instructions(), { target: { value: "We sell to roasters." } });
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    expect(within(card("Instructions")).getByText("20 / 2,000")).toBeTruthy();
    fireEvent.change(instructions(), { target: { value: "" } });
    expect(save().disabled).toBe(true);
    fireEvent.change(instructions(), { target: { value: "We sell to roasters." } });

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fireEvent.click(save());
    for (let i = 0; i < 50 && !screen.queryByText("Settings saved"); i++)
      await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(screen.getByText("Settings saved")).toBeTruthy();
    const [put] = ws.callsTo("PUT", "/companies/agent-settings");
    expect(put.json).toEqual({ ...AGENT_DEFAULTS, instructions: "We sell to roasters." });
    expect(screen.getByText(/Last changed .* by Ann\./)).toBeTruthy();
    expect(save().disabled).toBe(true);
    expect(reset().disabled).toBe(false);

    act(() => void vi.advanceTimersByTime(SAVED_NOTE_MS - 1));
    expect(screen.getByText("Settings saved")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByText("Settings saved")).toBeNull();
  });

  it("keeps the form and shows the message when a save fails", async () => {
    mount("Owner", {
      "PUT /companies/agent-settings": { status: 400, json: { message: ["pages: not a path on the site"] } },
    });
    await screen.findByText(/Using the defaults\./);
    fireEvent.change(instructions(), { target: { value: "Kept" } });
    fireEvent.click(save());
    expect(await screen.findByText("pages: not a path on the site")).toBeTruthy();
    expect(instructions().value).toBe("Kept");
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
  });

  it("keeps the unsaved form when a later reload of the settings fails", async () => {
    const queryClient = mount();
    await screen.findByText(/Using the defaults\./);
    fireEvent.change(instructions(), { target: { value: "Unsaved" } });
    ws.route("GET /companies/agent-settings", { status: 500, json: { message: "Down" } });
    await act(() => queryClient.invalidateQueries({ queryKey: agentSettingsKey(null) }));
    await waitFor(() => expect(queryClient.getQueryState(agentSettingsKey(null))?.status).toBe("error"));
    expect(instructions().value).toBe("Unsaved");
    expect(screen.queryByText("Down")).toBeNull();
  });

  it("resets after asking, and the form follows the defaults", async () => {
    const custom = { ...structuredClone(AGENT_DEFAULTS), instructions: "Old", pages: [] };
    mount(
      "Owner",
      {},
      {
        answer: agentAnswer({
          settings: custom,
          customised: true,
          updatedAt: "2026-03-03T16:05:00Z",
          updatedBy: { name: null, email: "ann@x.test" },
        }),
      },
    );
    await screen.findByText(/by ann@x\.test\./);
    expect(screen.getByText("No extra paths — only the homepage and the about page are read.")).toBeTruthy();
    fireEvent.click(reset());
    const ask = await screen.findByRole("dialog", { name: "Reset to defaults" });
    expect(within(ask).getByText("Put every setting back to its default?")).toBeTruthy();
    fireEvent.click(within(ask).getByRole("button", { name: "Reset" }));
    await screen.findByText(/Using the defaults\./);
    expect(ws.callsTo("DELETE", "/companies/agent-settings")).toHaveLength(1);
    expect(instructions().value).toBe("");
    expect(within(card("Pages to read")).getByText("/products")).toBeTruthy();
  });

  it("adds, orders and refuses paths with the reasons", async () => {
    mount();
    await screen.findByText(/Using the defaults\./);
    const pages = card("Pages to read");
    const field = within(pages).getByRole("textbox", { name: "Add a path" });
    const add = (text: string) => {
      fireEvent.change(field, { target: { value: text } });
      fireEvent.keyDown(field, { key: "Enter" });
    };
    add("Team/");
    add("/team");
    expect(within(pages).getByRole("alert").textContent).toBe("/team is already on the list");
    add("/jobs?x=1");
    expect(within(pages).getByRole("alert").textContent).toBe(
      "A path on the company’s own site, like /team or /en/careers",
    );
    add("/jobs");
    expect(within(pages).getByText("3 of 3 paths")).toBeTruthy();
    add("/more");
    expect(within(pages).getByRole("alert").textContent).toBe("At most 3 paths");
    fireEvent.click(within(pages).getByRole("button", { name: "Move /jobs up" }));
    fireEvent.click(within(pages).getByRole("button", { name: "Remove /products" }));
    const list = within(pages).getByRole("list", { name: "Extra paths" });
    expect(
      within(list)
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["1/jobs", "2/team"]);
  });

  it("clears the model when the preferred AI changes, and counts the fields", async () => {
    mount();
    await screen.findByText("On the server: Claude.");
    const ai = card("AI");
    const model = within(ai).getByRole("combobox", { name: "Model" }) as HTMLSelectElement;
    expect(model.disabled).toBe(true);
    expect(within(ai).getByText("Pick an AI first")).toBeTruthy();
    fireEvent.change(within(ai).getByRole("combobox", { name: "Preferred AI" }), { target: { value: "claude" } });
    fireEvent.change(model, { target: { value: "opus" } });
    expect(model.value).toBe("opus");
    fireEvent.change(within(ai).getByRole("combobox", { name: "Preferred AI" }), { target: { value: "" } });
    fireEvent.change(within(ai).getByRole("combobox", { name: "Preferred AI" }), { target: { value: "claude" } });
    expect(model.value).toBe("");

    const fields = card("Fields to gather");
    expect(within(fields).getByTestId("agent-field-counts").textContent).toBe("1 required · 20 if found · 0 skipped");
    fireEvent.click(
      within(within(fields).getByRole("radiogroup", { name: "City" })).getByRole("radio", { name: "Skip" }),
    );
    expect(within(fields).getByTestId("agent-field-counts").textContent).toBe("1 required · 19 if found · 1 skipped");
  });

  it("says so when no AI is on the server", async () => {
    mount("Owner", {}, { providers: [] });
    await screen.findByText(/No AI is installed on the server/);
    const options = within(screen.getByRole("combobox", { name: "Preferred AI" }))
      .getAllByRole("option")
      .map((o) => o.textContent);
    expect(options).toEqual([
      "Automatic — the first one available",
      "Claude (not on the server)",
      "Codex (not on the server)",
    ]);
  });

  it("adds an own template only with a field, hides a built-in one, and saves both", async () => {
    mount();
    await screen.findByText(/Using the defaults\./);
    const templates = card("Prompt templates");
    fireEvent.click(within(templates).getByRole("button", { name: "Add a template" }));
    const editor = await screen.findByRole("dialog", { name: "New template" });
    fireEvent.change(within(editor).getByRole("textbox", { name: "Title" }), { target: { value: "Stockists" } });
    fireEvent.change(within(editor).getByRole("textbox", { name: "Prompt — name the pages to read, like /pricing" }), {
      target: { value: "Read /stockists" },
    });
    fireEvent.click(within(editor).getByRole("button", { name: "Add template" }));
    expect(within(editor).getByRole("alert").textContent).toBe("Pick at least one field it gathers.");
    fireEvent.click(within(editor).getByRole("button", { name: "Markets" }));
    fireEvent.click(within(editor).getByRole("button", { name: "Add template" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "New template" })).toBeNull());
    expect(within(templates).getByText("1 of 2 of your own")).toBeTruthy();
    fireEvent.click(within(templates).getByRole("switch", { name: "Show Who runs it in the Templates menu" }));
    fireEvent.click(save());
    await screen.findByText("Settings saved");
    const sent = ws.callsTo("PUT", "/companies/agent-settings")[0].json as AgentSettingsValues;
    expect(sent.promptTemplates.hidden).toEqual(["builtin-team"]);
    expect(sent.promptTemplates.custom).toEqual([
      {
        id: expect.stringMatching(/^tpl-[0-9a-f]{8}$/),
        title: "Stockists",
        description: "",
        prompt: "Read /stockists",
        fields: ["markets"],
        builtin: false,
      },
    ]);
  });

  it("connects a research key of 8 characters and shows only its hint", async () => {
    mount();
    const keys = await screen.findByRole("region", { name: "Research data sources" });
    const hunter = await within(keys).findByRole("listitem", { name: "Hunter" });
    expect(within(keys).getByRole("listitem", { name: "Google Places" }).textContent).toContain(
      "using the server's key",
    );
    expect(hunter.textContent).toContain("not connected");
    fireEvent.click(within(hunter).getByRole("button", { name: "Connect" }));
    const field = within(hunter).getByLabelText("Hunter API key");
    const submit = within(hunter).getByRole("button", { name: "Test and save" }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: " 1234567 " } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(field, { target: { value: " hk-live-9f3a " } });
    expect(submit.disabled).toBe(false);
    fireEvent.click(submit);
    await within(hunter).findByText("connected · 9f3a");
    expect(ws.callsTo("PUT", "/company-research/keys/hunter")[0].json).toEqual({ key: "hk-live-9f3a" });
    expect(hunter.textContent).not.toContain("hk-live");
    fireEvent.click(within(hunter).getByRole("button", { name: "Remove" }));
    await within(hunter).findByText("not connected");
  });

  it("shows a key failure below the keys", async () => {
    mount("Owner", { "PUT /company-research/keys/:provider": { status: 502, json: {} } });
    const hunter = await screen.findByRole("listitem", { name: "Hunter" });
    fireEvent.click(within(hunter).getByRole("button", { name: "Connect" }));
    fireEvent.change(within(hunter).getByLabelText("Hunter API key"), { target: { value: "12345678" } });
    fireEvent.click(within(hunter).getByRole("button", { name: "Test and save" }));
    expect(await within(card("Research data sources")).findByText("Request failed (502)")).toBeTruthy();
  });

  it("reads only for a role without manage:workspace, research keys included", async () => {
    mount("Developer");
    const reason = "Only Owners and Admins can change the enrichment agent. Your role is Developer.";
    expect((await screen.findByRole("note")).textContent).toBe(reason);
    await screen.findByRole("listitem", { name: "Hunter" });
    expect(instructions().readOnly).toBe(true);
    for (const name of ["Save changes", "Reset to defaults", "Add a template", "Add"]) {
      expect(screen.getByRole("button", { name }).getAttribute("aria-disabled")).toBe("true");
    }
    for (const b of within(card("Research data sources")).getAllByRole("button", { name: "Connect" })) {
      expect(b.getAttribute("aria-disabled")).toBe("true");
      fireEvent.click(b);
    }
    expect(screen.queryByLabelText("Hunter API key")).toBeNull();
    expect(screen.getAllByRole("switch").every((s) => (s as HTMLInputElement).disabled)).toBe(true);
    expect(screen.getAllByRole("radio").every((r) => (r as HTMLButtonElement).disabled)).toBe(true);
    expect((screen.getByRole("combobox", { name: "Language" }) as HTMLSelectElement).disabled).toBe(true);
    // The prompt can still be read.
    fireEvent.click(screen.getByRole("button", { name: "Preview the full prompt" }));
    expect(await screen.findByTestId("agent-system-prompt")).toBeTruthy();
  });

  it("previews the saved prompt and fetches it again after a save", async () => {
    mount();
    await screen.findByText(/Using the defaults\./);
    fireEvent.click(screen.getByRole("button", { name: "Preview the full prompt" }));
    expect((await screen.findByTestId("agent-system-prompt")).textContent).toContain('["/products"]');
    const field = screen.getByRole("textbox", { name: "Add a path" });
    fireEvent.change(field, { target: { value: "/team" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(
      screen.getByText("This is the prompt for the saved settings — save to see your changes in it."),
    ).toBeTruthy();
    fireEvent.click(save());
    await waitFor(() =>
      expect(screen.getByTestId("agent-system-prompt").textContent).toContain('["/products","/team"]'),
    );
  });
});
