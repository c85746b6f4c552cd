import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BRIDGE_PAIRED_KEY,
  BRIDGE_URL_KEY,
  DEFAULT_BRIDGE_URL,
  NOT_LOOPBACK_ADDRESS,
} from "../src/workspace/ai/bridge";
import { ChangeReviewCard } from "../src/workspace/ai/ChangeReviewCard";
import {
  AUTO_ENRICH_OFFLINE,
  CompanyAiPanel,
  NO_TEMPLATES,
  type CompanyAiPanelProps,
} from "../src/workspace/ai/CompanyAiPanel";
import { EMAIL_GREETING, EmailAiPanel } from "../src/workspace/ai/EmailAiPanel";
import { droppedSentence, normalised, reviewValue, sameValue } from "../src/workspace/ai/review";
import {
  companyMeta,
  emailMeta,
  historyOf,
  languageTitle,
  oldBridgeLanguage,
  peopleLine,
  type Turn,
} from "../src/workspace/ai/turns";
import { siteLanguage, whereToLook, type PageRead } from "../src/workspace/ai/whereToLook";
import { fakeBridge, ndjson, onlineRoutes, splitBytes, type FakeBridge } from "./fakeBridge";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace } from "./fakeWorkspace";
import { renderScreen } from "./screenEnv";

describe("whereToLook", () => {
  const failed = (path: string, status: number | null = 404): PageRead => ({ path, ok: false, status });
  it("offers the same kind of page in the site's language, then in English", () => {
    const [first] = whereToLook(
      { domain: "pasta.it", profile: { tech: ["x"], talkingPoints: ["y"] } },
      [failed("/chi-siamo")],
      {},
    );
    expect(first).toEqual({
      id: "retry:/chi-siamo",
      text: "/chi-siamo answered 404 — try /azienda or /about (Italian site)",
      prompt: "Read /azienda and /about and fill in what they do, where they are and when they were founded.",
    });
  });

  it("takes the profile's languages over the domain's ending", () => {
    expect(siteLanguage("English, Deutsch", "pasta.it")).toBe("de");
    expect(siteLanguage("Portuguese and French", "x.test")).toBe("pt");
    expect(siteLanguage("germanic", "x.com")).toBeNull();
    const [first] = whereToLook({ domain: "pasta.it", profile: { languages: "German", talkingPoints: ["y"] } }, [], {});
    expect(first.text).toBe("No tech found — /karriere or /jobs job ads often name their tools (German site)");
  });

  it("names required fields in their order, skips what was read, and stops at four", () => {
    const out = whereToLook(
      { domain: "x.com", profile: {} },
      [{ path: "/contact", ok: true, status: 200 }, failed("/strange", null)],
      {
        city: "required",
        contactEmail: "required",
        logo: "required",
        tech: "skip",
        people: "required",
        what: "required",
      },
    );
    expect(out.map((s) => s.id)).toEqual(["what", "city", "contactEmail", "people"]);
    expect(out[1].text).toBe("City is required — try /contact-us, /about, /about-us, or the footer");
    expect(out[1].prompt).toBe(
      "Read /contact-us, /about and /about-us (the footer counts too) and fill in city. Leave it empty if no page states it.",
    );
  });

  it("reads the reads from the enrichment log when no answer has steps", () => {
    const log = [{ id: "1", kind: "tool" as const, text: "Reading /careers", detail: "→ HTTP 404", ok: false }];
    expect(
      whereToLook(
        { domain: "x.com", profile: { tech: [{ group: "a", items: ["b"] }], talkingPoints: ["t"] }, enrichLog: log },
        null,
        {},
      )[0].text,
    ).toBe("/careers answered 404 — try /jobs");
  });
});

describe("the change review's rules", () => {
  it.each([
    [" Rome ", "Rome", true],
    ["", null, true],
    [[], undefined, true],
    [{ b: 1, a: [" x "] }, { a: ["x"], b: 1 }, true],
    ["Rome", "Milan", false],
  ])("%j and %j are the same: %s", (a, b, same) => {
    expect(sameValue(a, b)).toBe(same);
  });

  it("shows values the way the profile reads them", () => {
    expect(reviewValue("tech", [{ group: "Shop", items: ["Shopify", "Klaviyo"] }])).toBe("Shop: Shopify, Klaviyo");
    expect(reviewValue("projects", [{ name: "Atlas", year: 2021, desc: "A map" }])).toBe("Atlas (2021) — A map");
    expect(reviewValue("customFields", [{ key: "Owner", value: "Ana" }])).toBe("Owner: Ana");
    expect(reviewValue("talkingPoints", ["New shop", "Hiring"])).toBe("• New shop\n• Hiring");
    expect(reviewValue("signals", ["B2C", "Hiring"])).toBe("B2C, Hiring");
    expect(reviewValue("city", "  ")).toBe("—");
    expect(normalised({ z: "", a: null })).toEqual({ a: null, z: null });
  });

  it.each([
    [
      [{ field: "city", reason: "Not a city." }],
      "Not offered, because the profile would refuse it: City — Not a city.",
    ],
    [
      [
        { field: "city", reason: "Not a city." },
        { field: "founded", reason: "Not four digits" },
      ],
      "Not offered, because the profile would refuse them: City — Not a city; Founded — Not four digits.",
    ],
    [
      [
        { field: "teamSize", reason: "Skipped in Settings." },
        { field: "city", reason: "Bad." },
      ],
      "Not offered: Team size — Skipped in Settings; City — Bad.",
    ],
    [[{ field: "logo", reason: "None found." }], "Not offered: logo — None found."],
  ])("sums up dropped fields", (dropped, text) => {
    expect(droppedSentence(dropped)).toBe(text);
  });

  it("an answer whose patch equals the draft is applied throughout", () => {
    render(
      <ChangeReviewCard
        answer={{ patch: { city: "Rome", what: "Pasta" } }}
        draft={{ city: " Rome", what: "Pasta" }}
        onApply={() => {}}
        onDismiss={() => {}}
      />,
    );
    expect(screen.getAllByText("Applied")).toHaveLength(2);
    expect(screen.queryByText("Dismiss")).toBeNull();
    expect(screen.queryByText("Apply all")).toBeNull();
  });

  it("shows proposed categories by name with their scores beside the picked ones, and applies the top three", () => {
    const onApply = vi.fn();
    render(
      <ChangeReviewCard
        answer={{ categories: { media: 5, ecommerce: 72, services: 12, manufacturing: 41 } }}
        draft={{ categories: ["media"] }}
        onApply={onApply}
      />,
    );
    const row = document.querySelector('[data-field="categories"]') as HTMLElement;
    expect(row.querySelector(".kw-ai-before")?.textContent).toBe("Media & Marketing");
    expect(row.querySelector(".kw-ai-after")?.textContent).toBe(
      "→ E-commerce & Retail 72, Manufacturing & Hardware 41, Agency & Services 12",
    );
    fireEvent.click(within(row).getByText("Apply"));
    expect(onApply).toHaveBeenCalledWith({ categories: ["ecommerce", "manufacturing", "services"] });
  });

  it("uses a proposed logo only when it is http(s), without a referrer, and shows a failed download", async () => {
    const onLogoApply = vi.fn().mockRejectedValueOnce(new Error(""));
    const { rerender } = render(
      <ChangeReviewCard
        answer={{ patch: {}, logo: { url: "javascript:alert(1)" } }}
        draft={{}}
        onApply={() => {}}
        onLogoApply={onLogoApply}
      />,
    );
    expect(screen.queryByAltText("Proposed logo")).toBeNull();
    rerender(
      <ChangeReviewCard
        answer={{
          patch: {},
          logo: { url: "https://x.test/l.png" },
          social: [{ network: "x", url: "data:text/html,hi" }],
        }}
        draft={{}}
        onApply={() => {}}
        onLogoApply={onLogoApply}
      />,
    );
    expect(screen.getByAltText("Proposed logo").getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(screen.getByText("Found on the homepage · saved as soon as you apply it")).toBeTruthy();
    expect(screen.queryByText(/data:text/)).toBeNull();
    fireEvent.click(screen.getByText("Apply"));
    expect(await screen.findByText("Couldn’t use that logo.")).toBeTruthy();
  });
});

describe("turns", () => {
  it("passes the last 20 turns that are not errors as history", () => {
    const turns: Turn[] = Array.from({ length: 25 }, (_, i) => ({
      id: String(i),
      role: i % 5 === 4 ? "error" : i % 2 ? "assistant" : "user",
      text: `t${i}`,
    }));
    const h = historyOf(turns);
    expect(h).toHaveLength(20);
    expect(h.every((t) => t.role !== "error")).toBe(true);
    expect(h.at(-1)).toEqual({ role: "assistant", text: "t23" });
  });

  it("writes the meta lines, singular at one", () => {
    expect(
      companyMeta(
        { patch: { city: "x" }, pages: ["/"], model: "sonnet", durationMs: 1834 },
        { providerLabel: "Claude", source: "bridge" },
      ),
    ).toBe("1 change proposed · 1 page read · Claude sonnet · your computer · 1.8s");
    expect(
      companyMeta(
        { patch: { city: "x", what: "y", unknown: 1 }, pages: [], model: "o", durationMs: 0 },
        { providerLabel: "Codex", source: "server" },
      ),
    ).toBe("2 changes proposed · 0 pages read · Codex o · API server · 0.0s");
    expect(
      emailMeta({ body: "Hi", model: "sonnet", durationMs: 2100 }, { providerLabel: "Claude", source: "server" }),
    ).toBe("Draft proposed · Claude sonnet · API server · 2.1s");
    expect(
      emailMeta({ reply: "x", model: "sonnet", durationMs: 50 }, { providerLabel: "Claude", source: "bridge" }),
    ).toBe("Answer · Claude sonnet · your computer · 0.1s");
  });

  it.each([
    [
      "none",
      0,
      "Found 2 people with an email or phone (Rita, bo@x.test) — Enrich from website lists them under People found.",
    ],
    [
      "added",
      1,
      "Found 2 people with an email or phone (Rita, bo@x.test) — 1 added to People found on the profile, to review and add as contacts.",
    ],
    [
      "already",
      0,
      "Found 2 people with an email or phone (Rita, bo@x.test) — already under People found on the profile.",
    ],
  ] as const)("tells of found people (%s)", (saved, added, text) => {
    expect(peopleLine([{ name: "Rita" }, { email: "bo@x.test" }], saved, added)).toBe(text);
  });

  it("titles the language chip", () => {
    expect(languageTitle(null, "de")).toBe("Company AI writes in: German (Deutsch) — from Settings › Enrichment agent");
    expect(languageTitle("it", "de")).toBe(
      "Company AI writes in: Italian (Italiano) — for this chat (Settings says German (Deutsch))",
    );
    expect(languageTitle(null, null)).toBe("The language Company AI writes in");
    expect(oldBridgeLanguage("fr")).toBe(
      "Your bridge file is older and writes in English. Download it again (picker above) to write in French (Français).",
    );
  });
});

// ---- The panels against the fake workspace and a fake bridge.

const VALUES = {
  instructions: "",
  language: "website",
  fields: {},
  pages: [],
  maxPages: 5,
  useAi: true,
  promptTemplates: { custom: [], hidden: [] },
};
function agentAnswer(
  templates: unknown[] = [
    {
      id: "b1",
      title: "Basics",
      description: "The essentials",
      prompt: "Fill in the basics.",
      fields: ["what"],
      builtin: true,
    },
  ],
  settings: Record<string, unknown> = {},
) {
  return {
    settings: { ...VALUES, ...settings },
    defaults: VALUES,
    limits: {
      instructions: 2000,
      paths: 10,
      maxPages: 10,
      templates: { custom: 20, title: 80, description: 200, prompt: 2000 },
    },
    fixedGuardrails: ["Never invents facts"],
    builtinTemplates: templates,
    promptTemplates: templates,
    guardrails: { always: ["Never invents facts"], settings: ["Cites pages"] },
  };
}
const SERVER_CLAUDE = [
  {
    id: "claude",
    label: "Claude",
    installed: true,
    defaultModel: "sonnet",
    models: [{ id: "sonnet", label: "Sonnet", note: "" }],
  },
];
const ASSIST = ndjson(
  { type: "status", text: "Reading papermill.test" },
  { type: "thinking", tokens: 10 },
  { type: "tool", id: "t1", name: "Reading /", input: "https://papermill.test/" },
  { type: "thinking", tokens: 99 },
  { type: "tool_end", id: "zz", ok: true, note: "HTTP 200" },
  {
    type: "result",
    reply: "They make paper.",
    patch: { city: "Porto", what: "Paper goods" },
    dropped: [{ field: "teamSize", reason: "No page stated it." }],
    pages: ["/"],
    provider: "claude",
    model: "sonnet",
    durationMs: 1834,
  },
);

describe("Company AI", () => {
  let ws: FakeWorkspace;
  let bridge: FakeBridge;
  const cleanup: (() => void)[] = [];
  beforeEach(() => {
    localStorage.clear();
    const engine = installFakeEngine();
    ws = fakeWorkspace({
      "GET /companies/agent-settings": { json: agentAnswer() },
      "GET /templates/ai/providers": { json: SERVER_CLAUDE },
      "POST /companies/:id/ai/assist": { text: ASSIST, contentType: "application/x-ndjson" },
      "POST /companies/:id/ai/context": {
        text: ndjson({
          type: "result",
          context: { company: { name: "Papermill" } },
          message: "Enrich from website",
          token: "tok",
        }),
        contentType: "application/x-ndjson",
      },
      "POST /companies/:id/enrich/apply": (c) => ({ json: { id: c.params.id, enrichResult: { mode: "bridge" } } }),
    });
    cleanup.push(hookWorkspace(engine, ws));
    bridge = fakeBridge();
    cleanup.push(bridge.install());
  });
  afterEach(() => cleanup.splice(0).forEach((f) => f()));

  const panel = (props: Partial<CompanyAiPanelProps> = {}) => {
    const onApply = vi.fn();
    renderScreen(
      <CompanyAiPanel
        companyId="co1"
        name="Papermill"
        domain="papermill.test"
        draft={{ name: "Papermill", city: "" }}
        onApply={onApply}
        onClose={() => {}}
        {...props}
      />,
    );
    return { onApply };
  };

  it("streams a question's activity on the server, then reviews its changes and applies one", async () => {
    const { onApply } = panel();
    await screen.findByText(/Connected to Claude on the API server\. Ask me about Papermill/);
    fireEvent.change(screen.getByLabelText("Ask about Papermill, or name a page like /about…"), {
      target: { value: "Where are they?" },
    });
    fireEvent.keyDown(screen.getByLabelText("Ask about Papermill, or name a page like /about…"), { key: "Enter" });
    expect(
      await screen.findByText(
        "1 change proposed · 1 page read · Claude sonnet · API server · 1.8s".replace("1 change", "2 changes"),
      ),
    ).toBeTruthy();
    expect(ws.callsTo("POST", "/companies/co1/ai/assist")[0].json).toMatchObject({
      message: "Where are they?",
      history: [],
      provider: "claude",
      model: "sonnet",
      language: "website",
    });
    fireEvent.click(screen.getByText("Show what it did · 3 steps"));
    expect(screen.getByText("Thinking · ~99 tokens")).toBeTruthy();
    expect(screen.getByText("→ HTTP 200", { exact: false })).toBeTruthy();
    expect(
      screen.getByText("Not offered, because the profile would refuse it: Team size — No page stated it."),
    ).toBeTruthy();
    const cityRow = document.querySelector('[data-field="city"]') as HTMLElement;
    fireEvent.click(within(cityRow).getByText("Apply"));
    expect(onApply).toHaveBeenCalledWith({ city: "Porto" });
    fireEvent.click(screen.getByText("Apply all"));
    expect(onApply).toHaveBeenLastCalledWith({ city: "Porto", what: "Paper goods" });
  });

  it("goes through the bridge when the user picks it, and Stop ends the turn", async () => {
    for (const [k, v] of Object.entries(onlineRoutes(13))) bridge.route(k, v);
    localStorage.setItem(BRIDGE_PAIRED_KEY, "1");
    bridge.route("POST /company-assist", { chunks: splitBytes(ASSIST, 5) });
    panel();
    await screen.findByText(/Connected to Claude on your computer/);
    fireEvent.change(screen.getByRole("textbox", { name: /Ask about/ }), { target: { value: "Read /about" } });
    fireEvent.click(screen.getByText("Send"));
    await screen.findByText(/2 changes proposed · 1 page read · Claude sonnet · your computer/);
    expect(ws.callsTo("POST", "/companies/co1/ai/context")[0].json).toEqual({
      message: "Read /about",
      draft: { name: "Papermill", city: "" },
      language: "website",
    });
    expect(bridge.callsTo("POST /company-assist")[0].json).toMatchObject({
      provider: "claude",
      model: "sonnet",
      message: "Read /about",
      context: { company: { name: "Papermill" } },
    });

    bridge.route("POST /company-assist", { hang: true });
    fireEvent.change(screen.getByRole("textbox", { name: /Ask about/ }), { target: { value: "Again" } });
    fireEvent.click(screen.getByText("Send"));
    await screen.findByText("Working on it…");
    fireEvent.click(screen.getByText("Stop"));
    expect(await screen.findByText("Stopped.")).toBeTruthy();
    expect(bridge.callsTo("POST /company-assist")[1].json).toMatchObject({
      history: [
        { role: "user", text: "Read /about" },
        { role: "assistant", text: "They make paper." },
      ],
    });
  });

  it("auto-enriches through the bridge, and says so when the bridge is away", async () => {
    for (const [k, v] of Object.entries(onlineRoutes(13))) bridge.route(k, v);
    ws.route("GET /templates/ai/providers", { json: [] });
    localStorage.setItem(BRIDGE_PAIRED_KEY, "1");
    bridge.route("POST /company-assist", {
      chunks: [ndjson({ type: "result", reply: "ok", patch: { city: "Porto" } })],
    });
    const onEnriched = vi.fn();
    const logo = { before: null, after: "https://papermill.test/logo.png", line: "logo found" };
    panel({
      autoEnrich: true,
      onEnriched,
      runOf: () => ({ summary: "Enriched by Claude on your computer · 1 field filled · logo found", logo }),
    });
    expect(
      await screen.findByText(/^Enriched by Claude on your computer · 1 field filled · logo found · saved · \d+\.\ds$/),
    ).toBeTruthy();
    expect(screen.getByText("Changes made · 2")).toBeTruthy();
    const logoRow = document.querySelector('[data-field="logo"]') as HTMLElement;
    expect(within(logoRow).getByText("logo found")).toBeTruthy();
    expect(within(logoRow).getByText("Saved")).toBeTruthy();
    expect(logoRow.querySelector("img")?.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(
      screen.getByText(
        "Saved to the profile. Fields you had filled in were kept — Apply one to use it instead, then Save profile.",
      ),
    ).toBeTruthy();
    expect(onEnriched).toHaveBeenCalledWith({ id: "co1", enrichResult: { mode: "bridge" } });
    expect(ws.callsTo("POST", "/companies/co1/enrich/apply")[0].json).toMatchObject({
      token: "tok",
      patch: { city: "Porto" },
    });
  });

  it("stops an enrichment through the bridge with nothing saved", async () => {
    for (const [k, v] of Object.entries(onlineRoutes(13))) bridge.route(k, v);
    localStorage.setItem(BRIDGE_PAIRED_KEY, "1");
    bridge.route("POST /company-assist", { hang: true });
    const onEnriched = vi.fn();
    panel({ onEnriched });
    await screen.findByText(/Connected to Claude on your computer/);
    fireEvent.click(screen.getByRole("button", { name: "Enrich from website" }));
    await screen.findByText("Working on it…");
    await waitFor(() => expect(bridge.callsTo("POST /company-assist")).toHaveLength(1));
    fireEvent.click(screen.getByText("Stop"));
    expect(await screen.findByText("Stopped. Nothing was saved.")).toBeTruthy();
    expect(ws.callsTo("POST", "/companies/co1/enrich/apply")).toHaveLength(0);
    expect(onEnriched).not.toHaveBeenCalled();
  });

  it("gives the auto-enrich error turn when no bridge answers", async () => {
    ws.route("GET /templates/ai/providers", { json: [] });
    panel({ autoEnrich: true });
    expect(await screen.findByText(AUTO_ENRICH_OFFLINE)).toBeTruthy();
    expect(bridge.callsTo("GET /ping")).toHaveLength(1);
  });

  it("opens a last run as two turns, says when every template is hidden, and shows a failed providers answer", async () => {
    ws.route("GET /companies/agent-settings", { json: agentAnswer([], { language: "de" }) });
    ws.route("GET /templates/ai/providers", { status: 500, json: { message: "Providers broke" } });
    panel({
      lastRun: {
        summary: "Enriched by Claude · 3 fields filled",
        log: [{ id: "1", kind: "tool", text: "Reading /", detail: "", ok: true }],
        answer: { patch: { city: "Porto" } },
      },
    });
    expect(screen.getByText("Enrich from website")).toBeTruthy();
    expect(await screen.findByText("Providers broke")).toBeTruthy();
    expect(screen.getByText("Changes made · 1")).toBeTruthy();
    await waitFor(() => expect(screen.getByText(NO_TEMPLATES)).toBeTruthy());
    await waitFor(() =>
      expect(
        screen.getByTitle("Company AI writes in: German (Deutsch) — from Settings › Enrichment agent"),
      ).toBeTruthy(),
    );
    fireEvent.change(screen.getByLabelText("The language Company AI writes in"), { target: { value: "it" } });
    expect(localStorage.getItem("kestrelwing-company-ai-language:co1")).toBe("it");
    expect(
      screen.getByTitle("Company AI writes in: Italian (Italiano) — for this chat (Settings says German (Deutsch))"),
    ).toBeTruthy();
  });

  it("refuses a bridge address off this computer in the picker and keeps the default", async () => {
    panel();
    await screen.findByText(/Connected to Claude on the API server/);
    await waitFor(() => expect(bridge.callsTo("GET /ping")).toHaveLength(1));
    fireEvent.click(document.querySelector(".kw-ai-picker-button") as HTMLElement);
    const menu = screen.getByRole("menu", { name: "Agent for this chat" });
    fireEvent.change(within(menu).getByRole("textbox", { name: "Bridge address" }), {
      target: { value: "http://192.168.1.20:4141" },
    });
    fireEvent.click(within(menu).getByRole("button", { name: "Connect" }));
    expect(await within(menu).findByText(NOT_LOOPBACK_ADDRESS)).toBeTruthy();
    expect(within(menu).getByRole("textbox", { name: "Bridge address" }).getAttribute("placeholder")).toBe(
      DEFAULT_BRIDGE_URL,
    );
    expect(localStorage.getItem(BRIDGE_URL_KEY)).toBeNull();
    // The new look goes to the default address, which the fake bridge serves.
    await waitFor(() => expect(bridge.callsTo("GET /ping")).toHaveLength(2));
  });

  it("warns that a bridge below version 9 writes in English", async () => {
    for (const [k, v] of Object.entries(onlineRoutes(8))) bridge.route(k, v);
    localStorage.setItem(BRIDGE_PAIRED_KEY, "1");
    ws.route("GET /companies/agent-settings", { json: agentAnswer(undefined, { language: "fr" }) });
    panel();
    expect(
      await screen.findByText(
        "Your bridge file is older and writes in English. Download it again (picker above) to write in French (Français).",
      ),
    ).toBeTruthy();
  });
});

describe("Email AI", () => {
  const cleanup: (() => void)[] = [];
  let ws: FakeWorkspace;
  let bridge: FakeBridge;
  beforeEach(() => {
    localStorage.clear();
    const engine = installFakeEngine();
    ws = fakeWorkspace({
      "GET /templates/ai/providers": { json: [] },
      "POST /personalized-emails/ai/context": { json: { context: { recipients: { total: 3, withCompany: 1 } } } },
    });
    cleanup.push(hookWorkspace(engine, ws));
    bridge = fakeBridge();
    cleanup.push(bridge.install());
  });
  afterEach(() => cleanup.splice(0).forEach((f) => f()));

  it("drafts through the bridge and hands the draft over", async () => {
    for (const [k, v] of Object.entries(onlineRoutes(13))) bridge.route(k, v);
    localStorage.setItem(BRIDGE_PAIRED_KEY, "1");
    bridge.route("POST /email-assist", {
      chunks: [
        ndjson({
          type: "result",
          reply: "Here it is",
          subject: "Hello {{company}}",
          body: "Hi there",
          model: "sonnet",
          durationMs: 2100,
          warnings: ["Two have no city"],
          fixed: ["Added a fallback"],
        }),
      ],
    });
    const onUse = vi.fn();
    renderScreen(
      <EmailAiPanel
        selection={{ contactIds: ["a", "b", "c"] }}
        recipientCount={3}
        draft={{ subject: "Old", body: "Old body" }}
        onUse={onUse}
      />,
    );
    expect(screen.getByText("Writes one email that fits all 3 people")).toBeTruthy();
    expect(screen.getByText(EMAIL_GREETING)).toBeTruthy();
    fireEvent.click(screen.getByText("Follow-up"));
    expect((screen.getByLabelText("What is this email for?") as HTMLTextAreaElement).value).toMatch(
      /^Write a short follow-up/,
    );
    await screen.findByText(/your computer/);
    fireEvent.click(screen.getByText("Send"));
    await screen.findByText("Draft proposed · Claude sonnet · your computer · 2.1s");
    fireEvent.click(screen.getByText("Show what it did · 2 steps"));
    expect(screen.getByText("3 people · 1 with a company profile")).toBeTruthy();
    fireEvent.click(screen.getByText("Use this draft"));
    expect(onUse).toHaveBeenCalledWith({ subject: "Hello {{company}}", body: "Hi there" });
    expect(screen.getByText("Used · use again")).toBeTruthy();
  });

  it("refuses a version 12 bridge and says no AI is there", async () => {
    for (const [k, v] of Object.entries(onlineRoutes(12))) bridge.route(k, v);
    localStorage.setItem(BRIDGE_PAIRED_KEY, "1");
    renderScreen(<EmailAiPanel selection={{}} recipientCount={1} draft={{ subject: "", body: "" }} onUse={() => {}} />);
    expect(screen.getByText("Writes one email that fits all 1 person")).toBeTruthy();
    expect(await screen.findByText(/^No assistant is connected yet\./)).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText("No assistant yet. Connect this computer"));
    });
    expect(
      screen.getByText(
        "Your bridge file is from an older version. Stop it, download it again with the command below, and start it again.",
      ),
    ).toBeTruthy();
  });
});
