import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WorkspaceUserHost } from "../src/workspace/user";
import type { Company } from "../src/workspace/companies/model";
import { ComposeDialogs, openWriteToMany } from "../src/workspace/compose";
import type { Recipient } from "../src/workspace/personalized/api";
import { CompanyComposeDialog, FILL_FALLBACK_PROMPT } from "../src/workspace/personalized/CompanyComposeDialog";
import { MergeFieldsCard } from "../src/workspace/personalized/MergeFieldsCard";
import { WriteToManyDialog } from "../src/workspace/personalized/WriteToManyDialog";
import { SERVER_CLAUDE } from "./agentFixtures";
import { PAPERMILL } from "./companyFixture";
import { fakeBridge } from "./fakeBridge";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace, type WsCall, type WsHandler } from "./fakeWorkspace";
import { deferred, renderScreen } from "./screenEnv";

const RECIPIENTS: Recipient[] = [
  {
    contactId: "ada",
    name: "Ada Lind",
    email: "ada@papermill.test",
    sendable: true,
    company: { id: "co1", name: "Papermill" },
    values: {
      "contact.first_name": "Ada",
      "company.name": "Papermill",
      "company.city": "Harwick",
      "contact.role": "<b>x</b>",
      "ai.opening_line": "Line A1",
    },
    openingLines: ["Line A1", "Line A2"],
  },
  {
    contactId: "bo",
    name: "Bo",
    email: "bo@papermill.test",
    sendable: false,
    reason: "Bounced earlier",
    company: { id: "co1", name: "Papermill" },
    values: {},
    openingLines: [],
  },
  {
    contactId: "cy",
    name: "Cy",
    email: "cy@northpier.test",
    sendable: true,
    company: { id: "co2", name: null },
    values: { "contact.first_name": "Cy", "company.name": null },
    openingLines: [],
  },
  {
    contactId: "di",
    name: "Di",
    email: "di@example.org",
    sendable: true,
    company: null,
    values: { "contact.first_name": "Di" },
    openingLines: [],
  },
];

let ws: FakeWorkspace;
const cleanup: (() => void)[] = [];

function setUp(routes: Record<string, WsHandler> = {}, role = "Owner") {
  const engine = installFakeEngine();
  ws = fakeWorkspace({
    "GET /auth/me": { json: { user: { email: "team@x.test", name: "Tess Ward", role } } },
    "GET /mailboxes": {
      json: {
        mailboxes: [
          { address: "old@x.test", archived: true, canSend: true },
          { address: "sales@x.test", archived: false, canSend: true },
          { address: "team@x.test" },
        ],
      },
    },
    "GET /workspace": { json: { name: "Papers", postalAddress: "1 Main St" } },
    "GET /templates/ai/providers": { json: [] },
    "POST /personalized-emails/recipients": { json: { recipients: RECIPIENTS, sendable: 3 } },
    ...routes,
  });
  cleanup.push(hookWorkspace(engine, ws));
  // No bridge answers on this computer.
  cleanup.push(fakeBridge().install());
}

/** The signals of the page's requests to workspace paths holding `part`. */
function watchSignals(part: string): AbortSignal[] {
  const seen: AbortSignal[] = [];
  const inner = globalThis.fetch;
  globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (url.includes(part) && init?.signal) seen.push(init.signal);
    return inner(input, init);
  };
  cleanup.push(() => (globalThis.fetch = inner));
  return seen;
}

const host = (el: React.ReactElement) => renderScreen(<WorkspaceUserHost accountId={null}>{el}</WorkspaceUserHost>);
const many = (props: Partial<React.ComponentProps<typeof WriteToManyDialog>> = {}) =>
  host(<WriteToManyDialog selection={{ audienceId: "au1" }} title="Suppliers" onClose={() => {}} {...props} />);

const description = (el: HTMLElement) =>
  (el.getAttribute("aria-describedby") ?? "")
    .split(" ")
    .map((id) => document.getElementById(id)?.textContent ?? "")
    .join(" ")
    .trim();
const sendButton = () =>
  within(document.querySelector<HTMLElement>(".kw-pm-actions")!).getByRole("button", { name: /^(Send|Sent)$/ });
async function ready(button: () => HTMLElement) {
  await waitFor(() => expect(button().getAttribute("aria-disabled")).toBeNull());
  return button();
}
const preview = () => within(screen.getByRole("region", { name: "Preview" }));
const subjectField = () => screen.getByLabelText("Subject") as HTMLInputElement;

beforeEach(() => {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: 1024 });
});
afterEach(() => {
  cleanup.splice(0).forEach((f) => f());
  vi.useRealTimers();
});

describe("Write to many", () => {
  it("shows whom it reaches, each state, and steps the preview through people", async () => {
    setUp();
    many();
    expect(await screen.findByText("4 people at 2 companies · audience Suppliers")).toBeTruthy();
    expect(screen.getByText("3 ready")).toBeTruthy();
    expect(screen.getByText("1 skipped")).toBeTruthy();
    expect(screen.getByText("0 left out")).toBeTruthy();
    const bo = screen.getByRole("button", { name: /^Bo/ }).closest("li")!;
    expect(within(bo).getByText("Bounced earlier")).toBeTruthy();
    expect((within(bo).getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);

    // The first sendable person, with the address that matches the user.
    expect(preview().getByText("Preview for Ada Lind · Papermill")).toBeTruthy();
    await waitFor(() => expect(preview().getByText("Tess Ward <team@x.test>")).toBeTruthy());
    expect(preview().getByText("Papermill", { selector: ".kw-pm-value" })).toBeTruthy();
    expect(preview().getByText("Opening line · from the profile")).toBeTruthy();
    fireEvent.click(preview().getByRole("button", { name: "Another from the profile" }));
    expect(preview().getByRole("button", { name: "Edit the opening line: Line A2" })).toBeTruthy();
    fireEvent.click(preview().getByRole("button", { name: "Another from the profile" }));
    expect(preview().getByRole("button", { name: "Edit the opening line: Line A1" })).toBeTruthy();

    // Cy's company has no name: the opening line's fallback shows instead.
    fireEvent.click(screen.getByRole("button", { name: "Next person" }));
    fireEvent.click(screen.getByRole("button", { name: "Next person" }));
    expect(preview().getByText("Preview for Cy")).toBeTruthy();
    expect(preview().getByText("3/4")).toBeTruthy();
    const fallback = preview().getByText("I came across your team and wanted to reach out.");
    expect(fallback.className).toBe("kw-pm-fallback");
    expect(fallback.getAttribute("title")).toBe("No {{ai.opening_line}} for this person — the fallback");
  });

  it("skips people without a value and blocks on an unknown field", async () => {
    setUp();
    many();
    await screen.findByText("3 ready");
    fireEvent.change(subjectField(), { target: { value: "For {{company.city}}" } });
    expect(screen.getByText("1 ready")).toBeTruthy();
    const cy = screen.getByRole("button", { name: /^Cy/ }).closest("li")!;
    expect(within(cy).getByText("No value for {{company.city}}")).toBeTruthy();
    expect(screen.getByText("2 without {{company.city}}")).toBeTruthy();
    fireEvent.change(subjectField(), { target: { value: "For {{company.city|there}} {{compny.name}}" } });
    expect(screen.getByText("3 ready")).toBeTruthy();
    await waitFor(() => expect(description(sendButton())).toBe("{{compny.name}} is not a field Kestrelwing can fill."));
  });

  it("sends after asking, with only the lines that differ and who is left out, and keeps its key across a retry", async () => {
    const answers = [
      { status: 500, json: {} },
      {
        status: 202,
        json: {
          queued: 2,
          skipped: Array.from({ length: 10 }, (_, i) => ({
            contactId: `s${i}`,
            email: `s${i}@x.test`,
            message: "Unsubscribed",
          })),
        },
      },
    ];
    setUp({ "POST /personalized-emails": () => answers.shift() ?? { status: 202, json: { queued: 2, skipped: [] } } });
    many();
    await screen.findByText("3 ready");
    fireEvent.click(preview().getByRole("button", { name: "Another from the profile" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Send to Di" }));
    expect(screen.getByText("1 left out")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("From"), { target: { value: "sales@x.test" } });

    fireEvent.click(await ready(sendButton));
    expect(screen.getByText("2 separate emails go out now.")).toBeTruthy();
    expect(ws.callsTo("POST", "/personalized-emails")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Yes, send 2" }));
    expect(await screen.findByText("Could not send. Try again.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Yes, send 2" }));
    expect(await screen.findByText("2 queued")).toBeTruthy();
    const [first, retry] = ws.callsTo("POST", "/personalized-emails");
    expect(first.json).toEqual({
      audienceId: "au1",
      from: "sales@x.test",
      subject: "An idea for {{company.name|your team}}",
      body: "Hi {{contact.first_name|there}},\n\n{{ai.opening_line|I came across your team and wanted to reach out.}}\n\n{{offer.pitch|I think there is a way we could help your team.}}\n\nWould a 15-minute call next week be useful?\n\nTess\nPapers",
      openingLines: { ada: "Line A2" },
      excludeContactIds: ["di"],
    });
    expect(first.request.idempotencyKey).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
    expect(retry.request.idempotencyKey).toBe(first.request.idempotencyKey);
    expect(screen.getByText("10 skipped")).toBeTruthy();
    expect(screen.getByText("s7@x.test — Unsubscribed")).toBeTruthy();
    expect(screen.queryByText("s8@x.test — Unsubscribed")).toBeNull();
    expect(screen.getByText("and 2 more")).toBeTruthy();
    expect(sendButton().textContent).toBe("Sent");

    // An edit clears the result; the next send is a new one with a new key.
    fireEvent.change(subjectField(), { target: { value: "A second idea" } });
    expect(screen.queryByText("2 queued")).toBeNull();
    fireEvent.click(await ready(sendButton));
    fireEvent.click(screen.getByRole("button", { name: "Yes, send 2" }));
    await waitFor(() => expect(ws.callsTo("POST", "/personalized-emails")).toHaveLength(3));
    expect(ws.callsTo("POST", "/personalized-emails")[2].request.idempotencyKey).not.toBe(first.request.idempotencyKey);
  });

  it("tries a send answered 429 again with the same key", async () => {
    const answers = [{ status: 429, json: { message: "Slow down" }, retryAfter: "0" }];
    setUp({ "POST /personalized-emails": () => answers.shift() ?? { status: 202, json: { queued: 3, skipped: [] } } });
    many();
    await screen.findByText("3 ready");
    fireEvent.click(await ready(sendButton));
    fireEvent.click(screen.getByRole("button", { name: "Yes, send 3" }));
    expect(await screen.findByText("3 queued")).toBeTruthy();
    const keys = ws.callsTo("POST", "/personalized-emails").map((c) => c.request.idempotencyKey);
    expect(keys).toHaveLength(2);
    expect(keys[1]).toBe(keys[0]);
  });

  it("an edit also clears the confirmation, the error and the saved-template note", async () => {
    setUp({
      "POST /personalized-emails": { status: 500, json: { message: "The service is busy." } },
      "POST /templates": { status: 500, json: {} },
    });
    many();
    await screen.findByText("3 ready");
    fireEvent.click(await ready(sendButton));
    fireEvent.click(screen.getByRole("button", { name: "Yes, send 3" }));
    expect(await screen.findByText("The service is busy.")).toBeTruthy();
    fireEvent.click(await ready(() => screen.getByRole("button", { name: "Save as template" })));
    fireEvent.click(screen.getByRole("button", { name: "Save template" }));
    expect(await screen.findByText("Could not save the template. Try again.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "Hi" } });
    expect(screen.queryByText("The service is busy.")).toBeNull();
    expect(screen.queryByText("Could not save the template. Try again.")).toBeNull();
    expect(screen.queryByRole("button", { name: "Yes, send 3" })).toBeNull();
  });

  it("saves the text as a template, then publishes it, and keeps the draft when publishing fails", async () => {
    let publish: { status?: number; json: unknown } = { json: { id: "t9", status: "published" } };
    setUp({
      "POST /templates": { status: 201, json: { id: "t9", name: "x" } },
      "POST /templates/:id/publish": () => publish,
    });
    many();
    await screen.findByText("3 ready");
    fireEvent.click(await ready(() => screen.getByRole("button", { name: "Save as template" })));
    expect((screen.getByLabelText("Template name") as HTMLInputElement).value).toBe("An idea for your team");
    fireEvent.click(screen.getByRole("button", { name: "Save template" }));
    expect(
      await screen.findByText("Saved and published to Templates — it is under Use a template now.", { exact: false }),
    ).toBeTruthy();
    expect(screen.getByRole("link", { name: "Open in the designer" }).getAttribute("href")).toBe("/templates/t9");
    const made = ws.callsTo("POST", "/templates")[0].json as { name: string; subject: string; blocks: unknown[] };
    expect(made.name).toBe("An idea for your team");
    expect(made.subject).toBe("An idea for {{company.name|your team}}");
    expect(made.blocks).toEqual([
      { type: "text", text: expect.stringMatching(/^Hi \{\{contact.first_name\|there\}\},\n\n.*Papers$/s) },
    ]);
    expect(ws.callsTo("POST", "/templates/t9/publish")).toHaveLength(1);

    publish = { status: 500, json: {} };
    fireEvent.change(subjectField(), { target: { value: "Another" } });
    fireEvent.click(screen.getByRole("button", { name: "Save as template" }));
    fireEvent.click(screen.getByRole("button", { name: "Save template" }));
    expect(
      await screen.findByText("Saved to Templates as a draft (publishing failed) — publish it there to use it.", {
        exact: false,
      }),
    ).toBeTruthy();
  });

  it("writes from a published template: its subject, its HTML filled and cleaned in the frame, and the subject sent only when edited", async () => {
    setUp({
      "GET /templates": {
        json: {
          templates: [
            { id: "t1", name: "Intro", status: "published" },
            { id: "t2", name: "Unfinished", status: "draft" },
            { id: "t3", name: "Broken", status: "published" },
          ],
        },
      },
      "GET /templates/:id": (c: WsCall) => ({ json: { id: c.params.id, subject: "Hi {{contact.first_name}}" } }),
      "GET /templates/:id/html": (c: WsCall) =>
        c.params.id === "t3"
          ? { status: 500, text: "" }
          : {
              text: '<p>{{contact.role}} {{postal_address}}</p><script>window.parent.hit = 1</script><img src="x" onerror="window.parent.hit = 2">',
              contentType: "text/html",
            },
      "POST /personalized-emails": { status: 202, json: { queued: 3, skipped: [] } },
    });
    many();
    await screen.findByText("3 ready");
    fireEvent.click(screen.getByRole("radio", { name: "Use a template" }));
    const picker = (await screen.findByRole("combobox", { name: "Template" })) as HTMLSelectElement;
    expect([...picker.options].map((o) => o.text)).toEqual(["Pick a published template", "Intro", "Broken"]);
    await waitFor(() => expect(description(sendButton())).toBe("Pick a template first."));
    fireEvent.change(picker, { target: { value: "t3" } });
    expect(await screen.findByText("Could not open that template.")).toBeTruthy();
    fireEvent.change(picker, { target: { value: "t1" } });
    await waitFor(() => expect(subjectField().value).toBe("Hi {{contact.first_name}}"));
    const frame = preview().getByTitle("Template preview") as HTMLIFrameElement;
    expect(frame.getAttribute("sandbox")).toBe("allow-same-origin");
    // The document the frame loads: the role as text, no script and no handler.
    const doc = new DOMParser().parseFromString(frame.getAttribute("srcdoc") ?? "", "text/html");
    expect(doc.body.querySelector("p")?.textContent).toBe("<b>x</b> Your postal address");
    expect(doc.querySelectorAll("script, b")).toHaveLength(0);
    expect(
      [...doc.querySelectorAll("*")].filter((el) => [...el.attributes].some((a) => a.name.startsWith("on"))),
    ).toHaveLength(0);
    expect(doc.querySelector("img")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Save as template" }).getAttribute("aria-disabled")).toBe("true");

    // Only Ada has a role, which the template's HTML asks for without a fallback.
    expect(screen.getByText("1 ready")).toBeTruthy();
    fireEvent.click(await ready(sendButton));
    fireEvent.click(screen.getByRole("button", { name: "Yes, send 1" }));
    await screen.findByText("3 queued");
    fireEvent.change(subjectField(), { target: { value: "Hello {{contact.first_name}}" } });
    fireEvent.click(await ready(sendButton));
    fireEvent.click(screen.getByRole("button", { name: "Yes, send 1" }));
    await waitFor(() => expect(ws.callsTo("POST", "/personalized-emails")).toHaveLength(2));
    const [plain, edited] = ws.callsTo("POST", "/personalized-emails").map((c) => c.json);
    expect(plain).toEqual({ audienceId: "au1", from: "team@x.test", templateId: "t1" });
    expect(edited).toEqual({
      audienceId: "au1",
      from: "team@x.test",
      templateId: "t1",
      subject: "Hello {{contact.first_name}}",
    });
  });

  it("says when there is no published template", async () => {
    setUp({ "GET /templates": { json: { templates: [{ id: "t2", name: "Unfinished", status: "draft" }] } } });
    many();
    fireEvent.click(screen.getByRole("radio", { name: "Use a template" }));
    expect(
      await screen.findByText("No published templates yet. Publish one under Templates, or write the email here."),
    ).toBeTruthy();
  });

  it("asks for the templates in template mode only: leaving it cancels the read, coming back asks again", async () => {
    const held = deferred<void>();
    let asked = 0;
    setUp({
      "GET /templates": async () => {
        asked++;
        if (asked === 1) await held.promise;
        return { json: { templates: [{ id: "t1", name: "Intro", status: "published" }] } };
      },
    });
    const signals: AbortSignal[] = [];
    const inner = globalThis.fetch;
    globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      if (url.endsWith("/templates") && init?.signal) signals.push(init.signal);
      return inner(input, init);
    };
    cleanup.push(() => (globalThis.fetch = inner));
    many();
    await screen.findByText("3 ready");
    expect(asked).toBe(0);
    fireEvent.click(screen.getByRole("radio", { name: "Use a template" }));
    await waitFor(() => expect(asked).toBe(1));
    fireEvent.click(screen.getByRole("radio", { name: "Write" }));
    await waitFor(() => expect(signals[0]?.aborted).toBe(true));
    held.resolve();
    fireEvent.click(screen.getByRole("radio", { name: "Use a template" }));
    expect(await screen.findByRole("option", { name: "Intro" })).toBeTruthy();
    expect(asked).toBe(2);
    // Once the list came back it is kept while the dialog is open.
    fireEvent.click(screen.getByRole("radio", { name: "Write" }));
    fireEvent.click(screen.getByRole("radio", { name: "Use a template" }));
    await screen.findByRole("option", { name: "Intro" });
    expect(asked).toBe(2);
  });

  it("a failed read of who it goes to says so and is not tried again by itself", async () => {
    setUp({ "POST /personalized-emails/recipients": { status: 500, json: { message: "Server down" } } });
    many();
    expect((await screen.findAllByText("Server down")).length).toBeGreaterThan(0);
    window.dispatchEvent(new Event("focus"));
    window.dispatchEvent(new Event("online"));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(ws.callsTo("POST", "/personalized-emails/recipients")).toHaveLength(1);
  });

  it("writes opening lines with AI for everyone who can get one, and blocks sending until they are done", async () => {
    const held = deferred<void>();
    setUp({
      "GET /templates/ai/providers": { json: SERVER_CLAUDE },
      "POST /companies/:id/opening-line": async (c: WsCall) => {
        await held.promise;
        return { json: { line: `Written for ${(c.json as { contactId: string }).contactId}` } };
      },
    });
    many();
    await screen.findByText("3 ready");
    fireEvent.click(await screen.findByRole("button", { name: "Write them with AI" }));
    expect(await screen.findByText("Writing the opening lines…")).toBeTruthy();
    await waitFor(() => expect(description(sendButton())).toBe("Wait for the opening lines to finish."));
    await act(async () => held.resolve());
    await waitFor(() => expect(screen.queryByRole("button", { name: "Stop" })).toBeNull());
    expect(
      ws.callsTo("POST", "/companies/co1/opening-line").map((c) => (c.json as { contactId: string }).contactId),
    ).toEqual(["ada"]);
    expect(ws.callsTo("POST", "/companies/co2/opening-line")).toHaveLength(1);
    expect(preview().getByText("Opening line · written by AI")).toBeTruthy();
    expect(preview().getByRole("button", { name: "Edit the opening line: Written for ada" })).toBeTruthy();
  });

  it("without an AI offers to connect one for the opening lines, and says when no bridge answers", async () => {
    setUp();
    many();
    await screen.findByText("3 ready");
    const connect = await screen.findByRole("button", { name: "Connect an AI to write them" });
    expect(screen.queryByRole("button", { name: "Write them with AI" })).toBeNull();
    fireEvent.click(connect);
    expect(
      await screen.findByText(
        "No AI bridge answered on this computer. Start it from AI assist in any template, then press Connect again.",
      ),
    ).toBeTruthy();
  });

  it("aborts the lines still being written when it closes", async () => {
    setUp({
      "GET /templates/ai/providers": { json: SERVER_CLAUDE },
      "POST /companies/:id/opening-line": () => new Promise(() => {}),
    });
    const signals = watchSignals("/opening-line");
    const { rerender } = many();
    await screen.findByText("3 ready");
    fireEvent.click(await screen.findByRole("button", { name: "Write them with AI" }));
    await waitFor(() => expect(signals).toHaveLength(2));
    expect(signals.some((s) => s.aborted)).toBe(false);
    rerender(<></>);
    expect(signals.every((s) => s.aborted)).toBe(true);
  });

  it("lets Email AI's draft replace the text and shows a Viewer why it cannot send", async () => {
    setUp(
      {
        "GET /templates/ai/providers": { json: SERVER_CLAUDE },
        "POST /personalized-emails/ai/assist": {
          text: '{"type":"result","reply":"Here","subject":"New {{company.name}}","body":"Dear {{contact.first_name}}","model":"sonnet","durationMs":900}\n',
          contentType: "application/x-ndjson",
        },
      },
      "Viewer",
    );
    many({ selection: { contactIds: ["ada", "bo"] }, title: "2 people" });
    await screen.findByText("4 people at 2 companies");
    await waitFor(() =>
      expect(description(sendButton())).toBe("Only Owners, Admins and Developers can send email. Your role is Viewer."),
    );
    expect(description(screen.getByRole("button", { name: "Save as template" }))).toBe(
      "Only Owners, Admins and Developers can save a template. Your role is Viewer.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Write it with Email AI" }));
    expect(screen.queryByRole("region", { name: "Preview" })).toBeNull();
    fireEvent.change(screen.getByLabelText("What is this email for?"), { target: { value: "An intro" } });
    const ai = within(document.querySelector<HTMLElement>(".kw-ai-panel")!);
    await waitFor(() => expect(ai.getByRole("button", { name: "Send" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(ai.getByRole("button", { name: "Send" }));
    fireEvent.click(await screen.findByRole("button", { name: "Use this draft" }));
    expect(subjectField().value).toBe("New {{company.name}}");
    expect((screen.getByLabelText("Email") as HTMLTextAreaElement).value).toBe("Dear {{contact.first_name}}");
    expect(screen.getByRole("region", { name: "Preview" })).toBeTruthy();
    expect(ws.callsTo("POST", "/personalized-emails/ai/assist")[0].json).toMatchObject({
      contactIds: ["ada", "bo"],
      message: "An intro",
    });
  });

  it("puts a field where the cursor was and selects its fallback", async () => {
    setUp();
    many();
    const subject = subjectField();
    fireEvent.change(subject, { target: { value: "Hi " } });
    subject.setSelectionRange(3, 3);
    fireEvent.select(subject);
    fireEvent.click(screen.getByRole("button", { name: "company.city" }));
    expect(subject.value).toBe("Hi {{company.city|your city}}");
    expect(document.activeElement).toBe(subject);
    expect(subject.value.slice(subject.selectionStart!, subject.selectionEnd!)).toBe("your city");
    expect(screen.getByRole("button", { name: "contact.email" }).getAttribute("title")).toBe(
      "Inserts {{contact.email}}",
    );
  });

  it("inserts into the template's subject in template mode, where there is no body to write", async () => {
    setUp({
      "GET /templates": { json: { templates: [{ id: "t1", name: "Intro", status: "published" }] } },
      "GET /templates/:id": { json: { id: "t1", subject: "Hi" } },
      "GET /templates/:id/html": { text: "<p>Hello</p>", contentType: "text/html" },
    });
    many();
    fireEvent.click(screen.getByRole("radio", { name: "Use a template" }));
    expect(screen.queryByRole("button", { name: "company.city" })).toBeNull();
    fireEvent.change(await screen.findByRole("combobox", { name: "Template" }), { target: { value: "t1" } });
    await waitFor(() => expect(subjectField().value).toBe("Hi"));
    fireEvent.click(screen.getByRole("button", { name: "contact.first_name" }));
    expect(subjectField().value).toBe("Hi{{contact.first_name|there}}");
    fireEvent.click(screen.getByRole("radio", { name: "Write" }));
    expect((screen.getByLabelText("Email") as HTMLTextAreaElement).value).toMatch(
      /^Hi \{\{contact.first_name\|there\}\},\n\n/,
    );
  });

  it("opens from a screen's request and reads a new selection on each opening", async () => {
    setUp();
    host(<ComposeDialogs />);
    act(() => openWriteToMany({ contactIds: ["ada"] }, "1 person"));
    expect(await screen.findByRole("dialog", { name: "Write to many · 1 person" })).toBeTruthy();
    act(() => openWriteToMany({ companyIds: ["co1"] }, "1 company"));
    expect(await screen.findByRole("dialog", { name: "Write to many · 1 company" })).toBeTruthy();
    await waitFor(() =>
      expect(ws.callsTo("POST", "/personalized-emails/recipients").map((c) => c.json)).toEqual([
        { contactIds: ["ada"] },
        { companyIds: ["co1"] },
      ]),
    );
    fireEvent.click(screen.getByRole("button", { name: "Close dialog" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});

describe("the single-company composer", () => {
  const compose = (props: Partial<React.ComponentProps<typeof CompanyComposeDialog>> = {}) => {
    const fill = vi.fn();
    const close = vi.fn();
    const view = host(
      <CompanyComposeDialog
        company={PAPERMILL}
        personId={null}
        offer={null}
        fillWithAi={fill}
        onClose={close}
        {...props}
      />,
    );
    return { fill, close, view };
  };

  it("writes to the default person with a line by AI, rewrites it for another person, blocks a bounced one, and keeps its send key until an edit", async () => {
    let n = 0;
    setUp({
      "GET /templates/ai/providers": { json: SERVER_CLAUDE },
      "POST /companies/:id/opening-line": () => ({ json: { line: `Line ${++n}` } }),
      "POST /companies/:id/emails": { status: 202, json: { status: "queued" } },
    });
    compose();
    expect(screen.getByRole("dialog", { name: "Personalized email · Papermill" })).toBeTruthy();
    expect(screen.getByRole("radio", { name: "Ada Lind" }).getAttribute("aria-checked")).toBe("true");
    expect(await screen.findByText("Opening line · written by AI")).toBeTruthy();
    expect(ws.callsTo("POST", "/companies/co1/opening-line")[0].json).toEqual({
      contactId: "ada",
      offerId: "o1",
      avoid: [],
    });
    expect(screen.getByText("Matches Printing on this profile.")).toBeTruthy();
    expect(screen.getByText("Papermill’s profile was enriched but nobody has reviewed it yet.")).toBeTruthy();

    fireEvent.click(screen.getByRole("radio", { name: "Bo" }));
    await waitFor(() => expect(ws.callsTo("POST", "/companies/co1/opening-line")).toHaveLength(2));
    expect(ws.callsTo("POST", "/companies/co1/opening-line")[1].json).toMatchObject({ contactId: "bo" });
    expect(
      screen.getByText(
        "bo@papermill.test bounced earlier and is on the suppression list, so Kestrelwing will skip it.",
      ),
    ).toBeTruthy();
    await waitFor(() =>
      expect(description(screen.getByRole("button", { name: /^Send/ }))).toBe(
        "This address bounced and is suppressed.",
      ),
    );

    fireEvent.click(screen.getByRole("radio", { name: "Ada Lind" }));
    const send = await ready(() => screen.getByRole("button", { name: "Send to Ada" }));
    await waitFor(() => expect(screen.getByRole("button", { name: /^Edit the opening line: Line 3/ })).toBeTruthy());
    fireEvent.click(send);
    expect(await screen.findByText("Shows in Emails in a few seconds", { exact: false })).toBeTruthy();
    const sent = ws.callsTo("POST", "/companies/co1/emails")[0];
    expect(sent.json).toEqual({
      contactId: "ada",
      from: "team@x.test",
      subject: "An idea for {{company.name}}",
      body: expect.stringMatching(
        /^Hi \{\{contact.first_name\|there\}\},\n\n\{\{ai.opening_line\}\}\n\nI noticed .*\n\nTess\nPapers$/s,
      ),
      offerId: "o1",
      openingLine: "Line 3",
    });
    expect(sent.request.idempotencyKey).toBeTruthy();
    // Pressed again before any edit (an answer that seemed lost): the same key.
    fireEvent.click(send);
    await waitFor(() => expect(ws.callsTo("POST", "/companies/co1/emails")).toHaveLength(2));
    expect(ws.callsTo("POST", "/companies/co1/emails")[1].request.idempotencyKey).toBe(sent.request.idempotencyKey);
    // An edit makes the next send a new one, with a new key.
    fireEvent.change(subjectField(), { target: { value: "A second idea for {{company.name}}" } });
    fireEvent.click(await ready(() => screen.getByRole("button", { name: "Send to Ada" })));
    await waitFor(() => expect(ws.callsTo("POST", "/companies/co1/emails")).toHaveLength(3));
    const again = ws.callsTo("POST", "/companies/co1/emails")[2];
    expect(again.json).toMatchObject({ subject: "A second idea for {{company.name}}" });
    expect(again.request.idempotencyKey).toBeTruthy();
    expect(again.request.idempotencyKey).not.toBe(sent.request.idempotencyKey);
  });

  it("regenerates avoiding the last five lines, the current one among them", async () => {
    let n = 0;
    setUp({
      "GET /templates/ai/providers": { json: SERVER_CLAUDE },
      "POST /companies/:id/opening-line": () => ({ json: { line: `Line ${++n}` } }),
    });
    compose();
    await screen.findByRole("button", { name: "Edit the opening line: Line 1" });
    for (let i = 2; i <= 7; i++) {
      fireEvent.click(screen.getByRole("button", { name: "Regenerate" }));
      await screen.findByRole("button", { name: `Edit the opening line: Line ${i}` });
    }
    const avoids = ws.callsTo("POST", "/companies/co1/opening-line").map((c) => (c.json as { avoid: string[] }).avoid);
    expect(avoids[1]).toEqual(["Line 1"]);
    expect(avoids[6]).toEqual(["Line 2", "Line 3", "Line 4", "Line 5", "Line 6"]);
  });

  it("shows a profile line when the AI fails, and the missing-field warnings", async () => {
    setUp({
      "GET /templates/ai/providers": { json: SERVER_CLAUDE },
      "POST /companies/:id/opening-line": { status: 500, json: {} },
    });
    compose({ personId: "cy" });
    expect(await screen.findByText("The AI didn’t answer; showing a line from the profile.")).toBeTruthy();
    expect(
      screen.getByRole("button", {
        name: "Edit the opening line: One thing stood out reading up on Papermill: Opened a second site.",
      }),
    ).toBeTruthy();
    fireEvent.change(subjectField(), { target: { value: "{{company.country}} {{contact.email}}" } });
    expect(
      screen.getByText(
        "No value for {{company.country}} on this profile. Fill it in, remove the field, or give it a fallback like {{company.country|…}}.",
      ),
    ).toBeTruthy();
    expect(
      screen.getByText("{{contact.email}} is not a field. Remove it, or pick one from Insert a field."),
    ).toBeTruthy();
    await waitFor(() =>
      expect(description(screen.getByRole("button", { name: "Send to Cy" }))).toBe(
        "Fill in or remove the missing fields first.",
      ),
    );
  });

  it.each([
    ["a talking point", { talkingPoints: [] }, "talking-points", "Read the news pages."],
    ["what they do", { what: null }, "basics", "Read the about page."],
  ])("offers Fill with AI when the profile lacks %s, with the built-in prompt", async (_, change, _id, prompt) => {
    setUp({
      "GET /companies/agent-settings": {
        json: (await import("./agentFixtures")).agentAnswer({
          builtinTemplates: [
            {
              id: "talking-points",
              title: "T",
              description: "",
              prompt: "Read the news pages.",
              fields: ["talkingPoints"],
              builtin: true,
            },
            {
              id: "basics",
              title: "B",
              description: "",
              prompt: "Read the about page.",
              fields: ["what"],
              builtin: true,
            },
          ],
        }),
      },
    });
    const { fill, close } = compose({ company: { ...PAPERMILL, ...change } as Company });
    expect(
      await screen.findByText(/^To write a good opening line, add: .*\. Until then the line comes from the profile\./),
    ).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Fill with AI ›" }));
    await waitFor(() => expect(fill).toHaveBeenCalledWith(prompt));
    expect(close).toHaveBeenCalled();
  });

  it("falls back to its own prompt when the agent settings cannot be read", async () => {
    setUp({ "GET /companies/agent-settings": { status: 500, json: {} } });
    const { fill } = compose({ company: { ...PAPERMILL, talkingPoints: [] } });
    fireEvent.click(await screen.findByRole("button", { name: "Fill with AI ›" }));
    await waitFor(() => expect(fill).toHaveBeenCalledWith(FILL_FALLBACK_PROMPT));
  });

  it("offers Fill with AI only to who may edit the company", async () => {
    setUp({}, "Developer");
    compose({ company: { ...PAPERMILL, talkingPoints: [] } });
    await screen.findByText(/^To write a good opening line/);
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Send to Ada" }).getAttribute("aria-disabled")).toBeNull(),
    );
    expect(screen.queryByRole("button", { name: "Fill with AI ›" })).toBeNull();
  });

  it("without an AI takes the profile's lines and offers to connect one", async () => {
    setUp();
    compose({ company: { ...PAPERMILL, talkingPoints: [], category: null, projects: [{ name: "Almanac" }] } });
    expect(await screen.findByRole("button", { name: "Connect an AI to write this line" })).toBeTruthy();
    expect(screen.getByText("Opening line", { selector: ".kw-pm-line-label" })).toBeTruthy();
    expect(
      screen.getByRole("button", {
        name: "Edit the opening line: Saw the news about Almanac — looks like a big year for Papermill.",
      }),
    ).toBeTruthy();
    expect(description(screen.getByRole("button", { name: "Regenerate" }))).toBe(
      "There is only one line to write from this profile yet.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Connect an AI to write this line" }));
    expect(
      await screen.findByText(
        "No AI bridge answered on this computer. Start it from AI assist in any template, then press Connect again.",
        { exact: false },
      ),
    ).toBeTruthy();
    expect(screen.getByRole("link", { name: "Open Templates" }).getAttribute("href")).toBe("/templates");
  });

  it("aborts the AI's request when it closes", async () => {
    setUp({
      "GET /templates/ai/providers": { json: SERVER_CLAUDE },
      "POST /companies/:id/opening-line": () => new Promise(() => {}),
    });
    const signals = watchSignals("/opening-line");
    const { view } = compose();
    await waitFor(() => expect(signals).toHaveLength(1));
    expect(signals[0].aborted).toBe(false);
    view.rerender(<></>);
    expect(signals[0].aborted).toBe(true);
  });
});

describe("the merge-fields card", () => {
  it("shows each profile field for the default person, the first offer and the first suggested line", () => {
    render(<MergeFieldsCard company={PAPERMILL} />);
    expect(
      screen.getByText(
        "Use these in any email, broadcast or automation. Each one fills in per recipient. Values shown for Ada Lind.",
      ),
    ).toBeTruthy();
    const row = (field: string) =>
      screen.getByText(`{{${field}}}`).closest(".kw-pm-card-row")!.querySelector("dd")!.textContent;
    expect(row("contact.first_name")).toBe("Ada");
    expect(row("company.tech.main")).toBe("WordPress");
    expect(row("offer.pitch")).toBe("We print newsletters.");
    expect(row("ai.opening_line")).toBe("One thing stood out reading up on Papermill: Opened a second site.");
    expect(row("company.country")).toBe("no value yet");
    render(<MergeFieldsCard company={{ ...PAPERMILL, people: [] }} />);
    expect(screen.getByText(/Values shown for a sample contact\.$/)).toBeTruthy();
  });
});
