// The composers on screen against the fake engine: focus, the tools and their pop-overs, chips,
// the error line, the From picker, templates with their variables and preview, autosave, the
// draftReplaced event, and what Send and Discard leave behind.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../src/app/store";
import { Composer } from "../src/compose/entry";
import type { Draft, FromOption } from "../src/engine/contract";
import { longDate } from "../src/mail/list/dates";
import { attachmentOf, draftOf, outboxItemOf } from "./composeFixtures";
import { envelope, installFakeEngine, type FakeEngine } from "./fakeEngine";
import { renderScreen } from "./screenEnv";

type Args = Record<string, unknown>;

const NOW = new Date(2026, 2, 4, 10).getTime();
const FROM: FromOption[] = [
  { accountId: "acc-1", address: "demo@kestrelwing.test", displayName: "Demo", aliasId: null },
  { accountId: "acc-1", address: "hello@kestrelwing.test", displayName: "Demo", aliasId: "al-hello" },
  { accountId: "acc-2", address: "ops@other.test", displayName: "Ops", aliasId: null },
];

let engine: FakeEngine;
let stored: Draft;

function mount(
  fields: Partial<Draft> = {},
  { inline = false, answers = {} as Parameters<typeof installFakeEngine>[0] } = {},
) {
  stored = draftOf({ to: ["ann@x.test"], subject: "Hi", body: "Hello", ...fields });
  engine = installFakeEngine({
    draft: () => stored,
    saveDraft: ({ draft }: Args) => (stored = { ...(draft as Draft), attachments: stored.attachments }),
    deleteDraft: null,
    settings: { undo_send: "on" },
    send: ({ sendAt }: Args) => outboxItemOf({ sendAt: (sendAt as number | null | undefined) ?? null }),
    outbox: [],
    fromOptions: FROM,
    signaturePreview: null,
    removeAttachment: null,
    setDraftTemplate: ({ templateId }: Args) =>
      (stored = { ...stored, templateId: templateId as string | null, templateName: templateId ? "Welcome" : null }),
    templates: [
      { id: "tpl-1", publicId: "welcome-2026", name: "Welcome", updatedAt: null, madeBy: "ana@kestrelwing.test" },
    ],
    template: {
      id: "tpl-1",
      publicId: "welcome-2026",
      name: "Welcome",
      subject: "Welcome {{ first_name }}",
      sourceHtml: '<a href="{{cta}}">Go</a> {{team|  The team }}',
      required: [],
      optional: [],
    },
    templatePreview: ({ variables }: Args) => ({
      html: `<p>${JSON.stringify(variables)}</p>`,
      subject: "Welcome",
      missing: [],
    }),
    ...answers,
  });
  const view = renderScreen(<Composer key="d1" draftId="d1" inline={inline} now={() => NOW} />);
  return view;
}

const body = () => screen.getByRole("textbox", { name: /Write your/ }) as HTMLTextAreaElement;

beforeEach(() => {
  appStore.reset();
  localStorage.setItem("kw-platform", "linux");
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe("focus and the error line", () => {
  it("the full composer focuses the body when To is set, and the To field when it is empty", async () => {
    const view = mount();
    await waitFor(() => expect(document.activeElement).toBe(body()));
    view.rerender(<></>);
    mount({ to: [] });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("To")));
  });

  it("the inline composer puts the caret at the end of the greeting", async () => {
    mount({ body: "Hi Ann — " }, { inline: true });
    await waitFor(() => expect(document.activeElement).toBe(body()));
    expect([body().selectionStart, body().selectionEnd]).toEqual([9, 9]);
    expect(screen.getByText("Reply to ann@x.test")).toBeTruthy();
  });

  it("shows a load failure as an alert scrolled into view", async () => {
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    mount();
    engine.answer("draft", () => {
      throw envelope("not_found", "Gone.");
    });
    const view = renderScreen(<Composer key="d9" draftId="d9" />);
    expect((await screen.findByRole("alert")).textContent).toBe("Gone.");
    expect(scrolled).toHaveBeenCalled();
    view.rerender(<></>);
  });

  it("an error waiting from the entry point shows under To until To is edited", async () => {
    appStore.get().set({ composeError: "This address bounced — check the domain before sending." });
    mount();
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("This address bounced — check the domain before sending.");
    fireEvent.change(screen.getByLabelText("Subject"), { target: { value: "Again" } });
    expect(screen.getByRole("alert")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("To"), { target: { value: "ann@x.example" } });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("Cc and Bcc show once asked for, or when the draft has them", async () => {
    const view = mount();
    await waitFor(() => body());
    expect(screen.queryByLabelText("Cc")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Cc / Bcc" }));
    expect(screen.getByLabelText("Bcc")).toBeTruthy();
    view.rerender(<></>);
    mount({ bcc: ["x@x.test"] });
    expect(((await screen.findByLabelText("Bcc")) as HTMLInputElement).value).toBe("x@x.test");
  });

  it("an address field splits at every edit and keeps what is typed", async () => {
    mount();
    await waitFor(() => body());
    const to = screen.getByLabelText("To") as HTMLInputElement;
    fireEvent.focus(to);
    fireEvent.change(to, { target: { value: "ann@x.test, bob@x.test; " } });
    expect(to.value).toBe("ann@x.test, bob@x.test; ");
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(engine.callsOf("saveDraft").at(-1)?.draft).toMatchObject({ to: ["ann@x.test", "bob@x.test"] });
    fireEvent.blur(to);
    expect(to.value).toBe("ann@x.test, bob@x.test");
  });
});

describe("tools", () => {
  const select = (start: number, end: number) => body().setSelectionRange(start, end);

  it("bold and italic wrap the selection or insert their placeholder; Ctrl+B and Ctrl+I do the same", async () => {
    mount({ body: "say hello" });
    await waitFor(() => body());
    select(4, 9);
    fireEvent.click(screen.getByRole("button", { name: "Bold" }));
    expect(body().value).toBe("say **hello**");
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(body().value.slice(body().selectionStart, body().selectionEnd)).toBe("hello");
    select(0, 0);
    fireEvent.keyDown(body(), { key: "i", ctrlKey: true });
    expect(body().value).toBe("_italic text_say **hello**");
    select(0, 0);
    fireEvent.keyDown(body(), { key: "b", ctrlKey: true, altKey: true });
    expect(body().value).toBe("_italic text_say **hello**");
    fireEvent.keyDown(body(), { key: "B", ctrlKey: true });
    expect(body().value.startsWith("**bold text**")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Bulleted list" }));
    expect(body().value.startsWith("- ")).toBe(true);
  });

  it("the link pop-over takes the selected text, refuses other schemes and inserts at the cursor", async () => {
    mount({ body: "see the [docs] now" });
    await waitFor(() => body());
    select(8, 14);
    fireEvent.click(screen.getByRole("button", { name: "Insert a link" }));
    const pop = screen.getByRole("dialog", { name: "Insert a link" });
    expect((within(pop).getByLabelText("Text to show") as HTMLInputElement).value).toBe("[docs]");
    const address = within(pop).getByLabelText("Web address");
    fireEvent.change(address, { target: { value: "javascript:alert(1)" } });
    expect(within(pop).getByText("Use a web address (https://…) or an email address.")).toBeTruthy();
    expect((within(pop).getByRole("button", { name: "Insert" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(address, { target: { value: "docs.example.test" } });
    fireEvent.click(within(pop).getByRole("button", { name: "Insert" }));
    expect(body().value).toBe("see the [ docs ](https://docs.example.test) now");
    expect(screen.queryByRole("dialog", { name: "Insert a link" })).toBeNull();
  });

  it("pop-overs close on Escape and on a press outside; an emoji goes in and the grid stays", async () => {
    mount({ body: "" });
    await waitFor(() => body());
    fireEvent.click(screen.getByRole("button", { name: "Insert an emoji" }));
    const grid = screen.getByRole("dialog", { name: "Insert an emoji" });
    expect(
      within(grid)
        .getAllByRole("button")
        .map((b) => b.textContent)
        .slice(0, 3),
    ).toEqual(["😀", "😃", "😄"]);
    fireEvent.click(within(grid).getByRole("button", { name: "🚀" }));
    expect(body().value).toBe("🚀");
    expect(screen.getByRole("dialog", { name: "Insert an emoji" })).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Insert an emoji" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Insert a link" }));
    fireEvent.mouseDown(body());
    expect(screen.queryByRole("dialog", { name: "Insert a link" })).toBeNull();
  });

  it("chips show size, failure or upload, and their removers are named for the file", async () => {
    const failed = { ...attachmentOf("big.iso", "failed"), error: "Over 25 MB." };
    mount({
      attachments: [
        attachmentOf("notes.txt"),
        failed,
        attachmentOf("up.bin", "uploading"),
        { ...attachmentOf("from-files.pdf", "file:f1"), sizeBytes: 2048 },
      ],
    });
    await waitFor(() => body());
    const chips = screen.getAllByRole("listitem");
    expect(chips.map((c) => c.textContent)).toEqual([
      "notes.txt10 B",
      "big.isoOver 25 MB.",
      "up.binUploading…",
      "from-files.pdf2 KB",
    ]);
    expect(chips[1].title).toBe("Over 25 MB.");
    fireEvent.click(screen.getByRole("button", { name: "Remove big.iso" }));
    await waitFor(() => expect(engine.callsOf("removeAttachment")).toEqual([{ draftId: "d1", index: 1 }]));
  });

  it("Files shows only while the account's files are attachable, marks the draft's files and attaches the picked ones", async () => {
    const fileRow = (id: string, filename: string) => ({
      id,
      filename,
      contentType: "application/pdf",
      sizeBytes: 10,
      kind: "pdf",
      direction: "received",
      occurredAt: "2026-03-01T10:00:00Z",
      counterpart: { address: "bo@b.co", name: null },
      message: { id: `m-${id}`, subject: "", folder: "inbox", mailboxId: null },
    });
    const list = {
      data: [fileRow("f1", "held.pdf"), fileRow("f2", "new.pdf")],
      page: { cursor: null, hasMore: false },
      attachable: true,
    };
    const view = mount(
      { attachments: [{ ...attachmentOf("held.pdf", "file:f1") }] },
      { answers: { filesAttachable: { attachable: false }, filesList: list, attachFromFiles: null } },
    );
    await waitFor(() => body());
    await waitFor(() => expect(engine.callsOf("filesAttachable")).toEqual([{ accountId: stored.accountId }]));
    expect(screen.queryByRole("button", { name: "Files" })).toBeNull();
    view.rerender(<></>);
    mount(
      { attachments: [{ ...attachmentOf("held.pdf", "file:f1") }] },
      { answers: { filesAttachable: { attachable: true }, filesList: list, attachFromFiles: null } },
    );
    fireEvent.click(await screen.findByRole("button", { name: "Files" }));
    const dialog = await screen.findByRole("dialog", { name: "Attach from Files" });
    const options = await within(within(dialog).getByRole("listbox")).findAllByRole("option");
    expect(options[0].getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(options[1]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Attach" }));
    await waitFor(() =>
      expect(engine.callsOf("attachFromFiles")).toEqual([
        { draftId: "d1", files: [{ id: "f2", filename: "new.pdf", contentType: "application/pdf", sizeBytes: 10 }] },
      ]),
    );
  });
});

describe("From, templates and the signature", () => {
  it("the signature of the From address shows above its frame", async () => {
    mount({}, { answers: { signaturePreview: { name: "Work", html: "<p>Demo</p>" } } });
    expect(await screen.findByText("Signature · Work")).toBeTruthy();
    expect(screen.getByText("added under your message when you send")).toBeTruthy();
    expect(engine.callsOf("signaturePreview")).toEqual([{ accountId: "acc-1", address: "demo@kestrelwing.test" }]);
  });

  it("picking an alias keeps the template; another account's address drops it", async () => {
    mount({ templateId: "tpl-1", templateName: "Welcome" });
    const from = (await screen.findByRole("combobox", { name: "From" })) as HTMLSelectElement;
    await waitFor(() => expect(from.options.length).toBe(3));
    fireEvent.change(from, { target: { value: "al-hello" } });
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(engine.callsOf("setDraftTemplate")).toEqual([]);
    fireEvent.change(from, { target: { value: "ops@other.test" } });
    await waitFor(() => expect(engine.callsOf("setDraftTemplate")).toEqual([{ draftId: "d1", templateId: null }]));
    expect(engine.callsOf("saveDraft").at(-1)?.draft).toMatchObject({
      accountId: "acc-2",
      fromAddress: "ops@other.test",
      fromAliasId: null,
    });
  });

  it("the picker lists templates; the panel's variables follow the template; the preview follows 250 ms after the last change", async () => {
    mount();
    await waitFor(() => body());
    fireEvent.click(screen.getByRole("button", { name: "Use a template" }));
    const picker = await screen.findByRole("dialog", { name: "Choose a template" });
    expect(within(picker).getByText("welcome-2026 · Made by ana@kestrelwing.test")).toBeTruthy();
    fireEvent.click(within(picker).getByText("Welcome"));
    await waitFor(() => expect(engine.callsOf("setDraftTemplate")).toEqual([{ draftId: "d1", templateId: "tpl-1" }]));
    const panel = await screen.findByRole("group", { name: "Template fields" });
    expect(screen.queryByRole("button", { name: "Bold" })).toBeNull();
    // The draft's own subject ("Hi") names no variable: the template's is not read then.
    const cta = (await within(panel).findByLabelText(/cta/)) as HTMLInputElement;
    expect(cta.type).toBe("url");
    expect(cta.placeholder).toBe("https://…");
    const team = within(panel).getByLabelText(/team/) as HTMLInputElement;
    expect(team.placeholder).toBe("Default: The team");
    expect(within(panel).getByText("required")).toBeTruthy();
    await waitFor(() => expect(engine.callsOf("templatePreview")).toHaveLength(1));
    fireEvent.change(cta, { target: { value: "x.test/go" } });
    expect(within(panel).getByText(/This is a link\./)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(100));
    fireEvent.change(cta, { target: { value: "x.test/go2" } });
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(engine.callsOf("templatePreview")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(60));
    await waitFor(() =>
      expect(engine.callsOf("templatePreview").at(-1)).toEqual({
        accountId: "acc-1",
        id: "tpl-1",
        variables: { cta: "x.test/go2" },
        subject: "Hi",
      }),
    );
    fireEvent.blur(cta);
    expect(cta.value).toBe("https://x.test/go2");
    fireEvent.click(within(panel).getByRole("button", { name: "Write my own message" }));
    await waitFor(() => expect(engine.callsOf("setDraftTemplate").at(-1)).toEqual({ draftId: "d1", templateId: null }));
    await waitFor(() => body());
  });

  it.each([
    ["no templates", [], "No templates are offered on demo@kestrelwing.test yet."],
    ["a failure", () => Promise.reject(envelope("offline", "No network.", "Network")), "No network."],
  ])("the picker with %s says so", async (_what, answer, text) => {
    mount({}, { answers: { templates: answer } });
    await waitFor(() => body());
    fireEvent.click(screen.getByRole("button", { name: "Use a template" }));
    expect(await screen.findByText(new RegExp(text.replace(/[.]/g, "\\.")))).toBeTruthy();
  });
});

describe("saving, sending and leaving", () => {
  it("saves every 2 s while edits come, and reloads on draftReplaced only without unsaved changes", async () => {
    mount();
    await waitFor(() => body());
    fireEvent.change(body(), { target: { value: "typed" } });
    stored = { ...stored, body: "other device" };
    act(() => engine.core({ type: "draftReplaced", draftId: "d1" }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(body().value).toBe("typed");
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(engine.callsOf("saveDraft")).toHaveLength(1);
    expect(screen.getByText("Draft saved")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(engine.callsOf("saveDraft")).toHaveLength(1);
    stored = { ...stored, body: "other device" };
    act(() => engine.core({ type: "draftReplaced", draftId: "d1" }));
    await waitFor(() => expect(body().value).toBe("other device"));
  });

  it("Send in the full composer closes it with the sent flash and the undo offer", async () => {
    appStore.get().set({ mode: "compose", draftId: "d1", selectedId: "draft:d1" });
    mount();
    await waitFor(() => body());
    fireEvent.keyDown(body(), { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(appStore.get().flash).toBe("Sent to ann@x.test from demo@kestrelwing.test."));
    expect(appStore.get()).toMatchObject({ mode: "read", draftId: null, selectedId: null, undo: "ob-1" });
  });

  it("Send later schedules for the picked morning with its flash", async () => {
    mount();
    await waitFor(() => body());
    fireEvent.click(screen.getByRole("button", { name: "Send later" }));
    fireEvent.click(within(screen.getByRole("menu", { name: "Send later options" })).getByText("Tomorrow morning"));
    await act(() => vi.advanceTimersByTimeAsync(200));
    const at = new Date(2026, 2, 5, 8).getTime();
    await waitFor(() => expect(engine.callsOf("send")).toEqual([{ draftId: "d1", undoMs: 0, sendAt: at }]));
    await waitFor(() => expect(appStore.get().flash).toMatch(/^Scheduled to ann@x\.test for /));
    expect(appStore.get().undo).toBeNull();
  });

  it("Send for a draft already on its way flashes what the engine answered, not what was asked", async () => {
    const scheduledAt = new Date(2026, 2, 6, 9).getTime();
    const cases = [
      // Send now, answered with the entry already going out: no scheduled text, no Undo.
      {
        inline: false,
        later: false,
        entry: { state: "sending" as const, sendAt: null },
        flash: "Sent to ann@x.test from demo@kestrelwing.test.",
      },
      // Send later, answered with an entry scheduled before: its time, not the one picked now.
      {
        inline: false,
        later: true,
        entry: { state: "queued" as const, sendAt: scheduledAt },
        flash: `Scheduled to ann@x.test for ${longDate(scheduledAt)}.`,
      },
      // Send later of a reply already sent: the reply's flash.
      {
        inline: true,
        later: true,
        entry: { state: "sent" as const, sendAt: null },
        flash: "Reply sent from demo@kestrelwing.test. Delivery status shows in Sent.",
      },
    ];
    for (const c of cases) {
      appStore.reset();
      const view = mount({}, { inline: c.inline, answers: { send: outboxItemOf(c.entry) } });
      await waitFor(() => body());
      if (c.later) {
        fireEvent.click(screen.getByRole("button", { name: "Send later" }));
        fireEvent.click(within(screen.getByRole("menu", { name: "Send later options" })).getByText("Tomorrow morning"));
      } else {
        fireEvent.keyDown(body(), { key: "Enter", ctrlKey: true });
      }
      await act(() => vi.advanceTimersByTimeAsync(4500));
      await waitFor(() => expect(appStore.get().flash).toBe(c.flash));
      expect(appStore.get().undo).toBeNull();
      view.rerender(<></>);
    }
  });

  it("Discard deletes the draft and flashes; the inline reply's Send waits for more than the greeting", async () => {
    const view = mount();
    await waitFor(() => body());
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await waitFor(() => expect(appStore.get().flash).toBe("Draft discarded."));
    expect(engine.callsOf("deleteDraft")).toEqual([{ id: "d1" }]);
    view.rerender(<></>);

    appStore.reset();
    mount({ body: "Hi Ann — " }, { inline: true });
    await waitFor(() => body());
    const send = screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    fireEvent.change(body(), { target: { value: "Hi Ann — see you" } });
    expect(send.disabled).toBe(false);
    fireEvent.click(send);
    await waitFor(() =>
      expect(appStore.get().flash).toBe("Reply sent from demo@kestrelwing.test. Delivery status shows in Sent."),
    );
  });

  it("leaving an empty reply deletes it; leaving one with text saves it", async () => {
    const view = mount({ body: "Hi Ann — ", to: [], subject: "" }, { inline: true });
    await waitFor(() => body());
    view.rerender(<></>);
    await waitFor(() => expect(engine.callsOf("deleteDraft")).toEqual([{ id: "d1" }]));

    const second = mount({ body: "Hi Ann — " }, { inline: true });
    await waitFor(() => body());
    fireEvent.change(body(), { target: { value: "Hi Ann — later" } });
    second.rerender(<></>);
    await waitFor(() => expect(engine.callsOf("saveDraft").at(-1)?.draft).toMatchObject({ body: "Hi Ann — later" }));
    expect(engine.callsOf("deleteDraft")).toEqual([]);
  });
});
