// The message reader against the fake engine: opening and marking read, the header's actions by
// folder, the safety note's sentences, attachments (kinds, the question before a flagged file,
// the open-failure wording, the menu's keys), the selection panel, the flash's Undo, and which
// items start expanded.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appStore } from "../src/app/store";
import type {
  AttachmentSafetyView,
  MessageSummary,
  MessageView,
  MessageViewItem,
  PartCheckView,
} from "../src/engine/contract";
import { isOpenable, OPENABLE_EXTENSIONS } from "../src/files/openable";
import { ReaderPane } from "../src/mail/reader/ReaderPane";
import {
  askFor,
  bounceText,
  defaultExpanded,
  openFailure,
  pdfSentences,
  pdfStateLine,
  primaryAction,
  safetyNote,
} from "../src/mail/reader/readerRules";
import { envelope, installFakeEngine, summary as listRow } from "./fakeEngine";
import { renderScreen } from "./screenEnv";

const NOW = new Date(2026, 2, 5, 10).getTime();
const now = () => NOW;

let next = 1;
function summary(fields: Partial<MessageSummary> = {}): MessageSummary {
  const id = fields.id ?? `r${next++}`;
  return listRow({ subject: `About ${id}`, receivedAt: NOW - 3600000, ...fields, id });
}

function item(fields: Partial<MessageViewItem> = {}): MessageViewItem {
  return {
    ...{
      id: fields.id ?? "i1",
      outgoing: false,
      from: "ann@outside.test",
      fromName: "Ann Lee",
      to: "demo@kestrelwing.test",
      cc: [],
    },
    ...{
      subject: "Hello",
      occurredAt: NOW - 3600000,
      status: null,
      avatarColor: null,
      html: null,
      text: "Hi there",
      blockedImages: 0,
    },
    ...{ imagesAllowed: false, attachments: [], auth: null, bodyExpired: false, loaded: true },
    ...fields,
  };
}

const view = (row: MessageSummary, items: MessageViewItem[]): MessageView => ({
  row,
  subject: row.subject,
  items,
  replyFrom: null,
  bounced: false,
});

const page = (rows: MessageSummary[]) => ({
  rows,
  total: rows.length,
  unread: 0,
  hasMore: false,
  counts: [],
  labels: [],
});

function pdf(fields: Partial<PartCheckView> = {}): PartCheckView {
  return {
    state: "links",
    flagged: false,
    reason: null,
    linkCount: 1,
    hosts: ["a.example"],
    ipHost: null,
    fullPageLink: false,
    pictureWithLink: false,
    activeContent: [],
    pages: 1,
    pagesRead: 1,
    ...fields,
  };
}

function attachment(fields: Partial<AttachmentSafetyView> = {}): AttachmentSafetyView {
  return { id: "p1", filename: "notes.txt", contentType: "text/plain", sizeBytes: 2048, cached: false, ...fields };
}

const FLAGGED_FILE = attachment({
  filename: "photos.jpg.exe",
  contentType: "application/octet-stream",
  file: {
    flagged: true,
    finding: "double_extension",
    label: { key: "fileSafety.label.windows_program", args: {}, phrases: {} },
    sentences: [
      {
        key: "fileSafety.double.real",
        args: { ext: ".exe", runs: "" },
        phrases: { what: "fileSafety.kind.windows_program" },
      },
    ],
    note: null,
  },
});

beforeEach(() => {
  appStore.reset();
  localStorage.setItem("kw-platform", "linux");
});
afterEach(() => localStorage.clear());

function mount(
  rows: MessageSummary[],
  opened: MessageView | ((args: Record<string, unknown>) => unknown),
  answers: Parameters<typeof installFakeEngine>[0] = {},
  commands = {},
) {
  const engine = installFakeEngine(
    {
      accounts: [],
      settings: {},
      list: page(rows),
      setFlags: null,
      search: [],
      searchRemote: [],
      outbox: [],
      openMessage: opened,
      ...answers,
    },
    { commands: { "plugin:dialog|message": true, ...commands } },
  );
  const screenView = renderScreen(<ReaderPane now={now} />);
  return { engine, ...screenView };
}

describe("opening a message", () => {
  it("marks the row's other unread members read in one call, once the message has arrived", async () => {
    const a = summary({ id: "a", threadId: "t", unread: true, receivedAt: NOW - 1000 });
    const b = summary({ id: "b", threadId: "t", unread: true, receivedAt: NOW - 2000 });
    const c = summary({ id: "c", threadId: "t", unread: true, receivedAt: NOW - 3000 });
    const { engine } = mount([a, b, c], view(a, [item({ id: "a" })]));
    act(() => appStore.get().select("a"));
    await screen.findByRole("heading", { name: "About a" });
    await waitFor(() => expect(engine.callsOf("setFlags")).toEqual([{ ids: ["b", "c"], change: { unread: false } }]));
    expect(engine.callsOf("openMessage")).toEqual([{ id: "a" }]);
  });

  it.each([
    ["no such message", "That message is gone."],
    ["offline", "You're offline."],
  ])("shows a failed open's message in place of the conversation (%s)", async (_what, message) => {
    mount([summary({ id: "x" })], () => {
      throw envelope("not_found", message);
    });
    act(() => appStore.get().select("x"));
    expect(await screen.findByText(message)).toBeTruthy();
  });
});

describe("the header", () => {
  const tools = () =>
    within(screen.getByRole("toolbar"))
      .getAllByRole("button")
      .map((b) => b.getAttribute("title") ?? b.textContent);
  it.each<[string, Partial<MessageSummary>, string[], string[]]>([
    ["inbox", { folder: "inbox" }, ["Archive", "Move to Trash", "Mark as unread", "Star", "Snooze"], []],
    ["archive", { folder: "archive", starred: true }, ["Move to Trash", "Mark as unread", "Unstar", "Snooze"], []],
    ["trash", { folder: "trash" }, ["Archive", "Mark as unread", "Star"], ["Delete forever", "Empty Trash"]],
    ["sent", { folder: "sent", outgoing: true }, ["Archive", "Move to Trash", "Star"], []],
    [
      "snoozed",
      { folder: "snoozed", snoozedUntil: NOW + 3600000 },
      ["Archive", "Move to Trash", "Mark as unread", "Star", "Unsnooze"],
      [],
    ],
  ])("in %s", async (folder, fields, shown, right) => {
    const row = summary({ id: "h", ...fields });
    mount([row, summary({ id: "h2", ...fields })], view(row, [item({ id: "h", outgoing: row.outgoing })]));
    act(() => appStore.get().set({ folder, selectedId: "h" }));
    await screen.findByRole("heading", { name: "About h" });
    expect(tools()).toEqual(shown);
    expect(screen.getByText("1 of 2")).toBeTruthy();
    for (const name of right) expect(screen.getByRole("button", { name })).toBeTruthy();
  });

  it("empties Trash once per account among the rows, asking with the number of rows", async () => {
    const rows = [
      summary({ id: "t1", folder: "trash" }),
      summary({ id: "t2", folder: "trash", accountId: "acc-2" }),
      summary({ id: "t3", folder: "trash" }),
    ];
    const { engine } = mount(rows, view(rows[0], [item()]), { emptyTrash: 0 });
    act(() => appStore.get().set({ folder: "trash" }));
    await waitFor(() => expect(engine.callsOf("list")).not.toEqual([]));
    fireEvent.click(await screen.findByRole("button", { name: "Empty Trash" }));
    await waitFor(() => expect(engine.callsOf("emptyTrash")).toEqual([{ accountId: "acc-1" }, { accountId: "acc-2" }]));
    expect(engine.commandCalls("plugin:dialog|message")[0]).toMatchObject({
      message: "Delete 3 messages forever?",
      title: "Empty Trash",
    });
  });
});

describe("the safety note", () => {
  const links = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      href: `https://t${i}.example/`,
      key: `https://t${i}.example/`,
      shown: `s${i}.example`,
      target: `t${i}.example`,
      capped: false,
    }));
  it.each<[string, number, number, string, string[]]>([
    [
      "one link",
      1,
      0,
      "A link in this message shows one site and opens another.",
      ["Shows s0.example, opens t0.example"],
    ],
    [
      "three links",
      3,
      0,
      "3 links in this message show one site and open another.",
      [
        "Shows s0.example, opens t0.example",
        "Shows s1.example, opens t1.example",
        "Shows s2.example, opens t2.example",
      ],
    ],
    [
      "five links",
      5,
      0,
      "5 links in this message show one site and open another.",
      [
        "Shows s0.example, opens t0.example",
        "Shows s1.example, opens t1.example",
        "Shows s2.example, opens t2.example",
        "and 2 more",
      ],
    ],
    [
      "three listed and more behind",
      3,
      4,
      "7 links in this message show one site and open another.",
      [
        "Shows s0.example, opens t0.example",
        "Shows s1.example, opens t1.example",
        "Shows s2.example, opens t2.example",
        "and 4 more",
      ],
    ],
  ])("%s", (_what, n, more, heading, lines) => {
    expect(safetyNote(item({ safety: { level: "warning", links: links(n), moreLinks: more } }))?.links).toEqual({
      heading,
      lines,
    });
  });

  it("heads flagged attachments by the file verdict when any has one, and closes with the note", () => {
    const flaggedPdf = attachment({
      id: "p2",
      filename: "Invoice.pdf",
      contentType: "application/pdf",
      safety: pdf({ state: "flagged", flagged: true, hosts: ["evil.example"], fullPageLink: true }),
    });
    expect(safetyNote(item({ attachments: [flaggedPdf] }))?.files).toEqual({
      heading: "Check the attached PDF before you open it.",
      lines: [
        "Invoice.pdf — Most of its page is one link, so pressing almost anywhere follows it. The link opens evil.example.",
      ],
      closing: null,
    });
    const both = safetyNote(item({ attachments: [flaggedPdf, FLAGGED_FILE] }))!.files!;
    expect(both.heading).toBe("Check 2 attached files before you open them.");
    expect(both.lines[1]).toBe("photos.jpg.exe — It really is a Windows program (.exe). ");
    expect(both.closing).toBe("Nothing has been opened or run. You are asked before the file leaves the app.");
    expect(safetyNote(item({ outgoing: true, attachments: [FLAGGED_FILE] }))).toBeNull();
    expect(safetyNote(item({ attachments: [attachment()] }))).toBeNull();
  });

  it.each<[string, Partial<PartCheckView>, string[]]>([
    [
      "a picture with a link to a number address",
      { pictureWithLink: true, hosts: ["10.0.0.5"], ipHost: "10.0.0.5" },
      ["It is a picture with a link laid over it.", "The link opens 10.0.0.5 (a number address, not a named site)."],
    ],
    [
      "a second host by number",
      { hosts: ["a.example", "10.0.0.5"], ipHost: "10.0.0.5" },
      ["The link opens a.example.", "Another link in it opens 10.0.0.5 (a number address, not a named site)."],
    ],
    [
      "active content, each text once",
      { hosts: [], activeContent: ["javascript", "launch", "rich_media", "sound", "javascript"] },
      [
        "It contains scripts that can run when it is opened.",
        "It can ask to start a program on your computer.",
        "It contains something that can run.",
      ],
    ],
  ])("PDF sentences: %s", (_what, fields, sentences) => {
    expect(pdfSentences(pdf(fields))).toEqual(sentences);
  });

  it.each<[Partial<PartCheckView>, string]>([
    [{ state: "unchecked", reason: "encrypted" }, "Links not checked. The PDF is locked with a password."],
    [{ state: "unchecked", reason: null }, "Links not checked. The PDF could not be read."],
    [{ state: "unchecked", reason: "cosmic_rays" }, "Links not checked. The PDF could not be read."],
    [{ state: "partial", pages: 40, pagesRead: 10 }, "Only the first 10 of 40 pages were checked."],
    [{ state: "links", linkCount: 1, hosts: ["a.example"] }, "Contains 1 link: a.example"],
    [
      {
        state: "links",
        linkCount: 5,
        hosts: ["a.example", "b.example", "c.example", "d.example"],
        pages: 9,
        pagesRead: 3,
      },
      "Contains 5 links: a.example, b.example and 2 more Only the first 3 of 9 pages were checked.",
    ],
  ])("the PDF's line under its chip: %j", (fields, line) => {
    expect(pdfStateLine(pdf(fields))).toBe(line);
  });
});

describe("attachments", () => {
  it("shares the openable set with the shell: 46 extensions, by the last dot, in any case", () => {
    expect(OPENABLE_EXTENSIONS.size).toBe(46);
    expect([
      isOpenable("Report.PDF"),
      isOpenable("archive.tar.gz"),
      isOpenable(".pdf"),
      isOpenable("clip.mkv"),
    ]).toEqual([true, false, false, true]);
  });

  it.each<[Partial<AttachmentSafetyView>, string]>([
    [{ filename: "cat.png", contentType: "image/png" }, "Preview"],
    [{ filename: "cat.heic", contentType: "image/heic" }, "Open"],
    [{ filename: "config.yaml", contentType: "application/octet-stream" }, "Open"],
    [{ filename: "tool.bin", contentType: "application/octet-stream" }, "Show in folder"],
  ])("the first entry for %j", (fields, label) => {
    expect(primaryAction(attachment(fields)).label).toBe(label);
  });

  it.each<[string, string]>([
    ["No application is registered for this file", "No app on this device opens a.docx. Save it or share it instead."],
    ["Handler NOT FOUND", "No app on this device opens a.docx. Save it or share it instead."],
    ["There is no app for it", "No app on this device opens a.docx. Save it or share it instead."],
    ["Permission denied", "a.docx could not be opened: Permission denied"],
  ])("an open failure %j", (message, flash) => {
    expect(openFailure("a.docx", message)).toBe(flash);
  });

  it.each<[string, AttachmentSafetyView, "open" | "download" | "share" | "reveal", string, string]>([
    ["a flagged file opened", FLAGGED_FILE, "open", "Open this file?", "Open anyway"],
    ["a flagged file shown in its folder", FLAGGED_FILE, "reveal", "Show this file in its folder?", "Show in folder"],
    [
      "a flagged PDF shown in its folder",
      attachment({ safety: pdf({ flagged: true }) }),
      "reveal",
      "Open this PDF?",
      "Open anyway",
    ],
    [
      "a flagged PDF shared",
      attachment({ safety: pdf({ flagged: true }) }),
      "share",
      "Share this PDF?",
      "Share anyway",
    ],
  ])("asks first for %s", (_what, a, action, title, button) => {
    expect(askFor(a, action)).toMatchObject({ title, action: button });
  });

  async function openChip(a: AttachmentSafetyView, commands = {}) {
    const row = summary({ id: "m" });
    const mounted = mount([row], view(row, [item({ id: "m", attachments: [a] })]), {}, commands);
    act(() => appStore.get().select("m"));
    const chip = await screen.findByRole("button", { name: new RegExp(a.filename.replace(".", "\\.")) });
    fireEvent.click(chip);
    return { ...mounted, chip };
  }

  it("asks before a flagged PDF is opened, with Cancel focused; an unflagged one opens at once", async () => {
    const flagged = attachment({
      filename: "Invoice.pdf",
      contentType: "application/pdf",
      safety: pdf({ state: "flagged", flagged: true }),
    });
    const { engine } = await openChip(flagged, { open_attachment: null });
    fireEvent.click(screen.getByRole("menuitem", { name: "Open" }));
    const ask = await screen.findByRole("dialog", { name: "Open this PDF?" });
    expect(
      within(ask).getByText("Once the file is opened, its links work. Kestrelwing has not opened the link."),
    ).toBeTruthy();
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Cancel"));
    fireEvent.click(within(ask).getByRole("button", { name: "Open anyway" }));
    await waitFor(() => expect(engine.commandCalls("open_attachment")).toEqual([{ messageId: "m", partId: "p1" }]));
  });

  it("moves through the menu with the arrow keys and closes it with Escape, back on the chip", async () => {
    const { chip } = await openChip(attachment({ filename: "report.pdf", contentType: "application/pdf" }), {
      save_attachment: true,
    });
    const menu = screen.getByRole("menu", { name: "Attachment actions" });
    await waitFor(() => expect(document.activeElement).toBe(within(menu).getByRole("menuitem", { name: "Open" })));
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(within(menu).getByRole("menuitem", { name: "Download" }));
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(within(menu).getByRole("menuitem", { name: "Open" }));
    fireEvent.keyDown(menu, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(chip);
  });

  it("opens a text-like file that is not openable as a preview of its first megabyte", async () => {
    const big = new Uint8Array(1048576 + 10).fill(0x61);
    await openChip(attachment({ filename: "server.conf", contentType: "application/octet-stream" }), {
      attachment_bytes: { bytesToken: "t" },
    });
    // The bytes come through the page's origin under the shell's token.
    globalThis.fetch = (async () => new Response(big)) as typeof fetch;
    fireEvent.click(screen.getByRole("menuitem", { name: "Open" }));
    const dialog = await screen.findByRole("dialog", { name: "server.conf" });
    expect(within(dialog).getByText("Showing the first megabyte. Save the file to read all of it.")).toBeTruthy();
    expect(dialog.querySelector("pre")!.textContent).toHaveLength(1048576);
  });
});

describe("the thread", () => {
  it.each<[string, number[], string[]]>([
    ["newest first: only the first", [3, 2, 1], ["i0"]],
    ["oldest first: the last and the opened row's", [1, 2, 3], ["i2", "row"]],
    ["one item", [1], ["i0", "row"]],
  ])("%s", (_what, times, open) => {
    const items = times.map((t, i) =>
      item({ id: i === 1 && times.length === 3 && times[0] < times[2] ? "row" : `i${i}`, occurredAt: t }),
    );
    expect([...defaultExpanded(items, "row")].sort()).toEqual([...open].sort());
  });

  it.each([
    [
      "ann@nowhere.example",
      "nowhere.example doesn’t accept mail, so nothing reached ann@nowhere.example. Check the address and send again.",
    ],
    ["ann", "The receiving server doesn’t accept mail, so nothing reached ann. Check the address and send again."],
  ])("a bounce to %s", (to, text) => {
    expect(bounceText(item({ outgoing: true, status: "bounced", to }))).toBe(text);
  });

  it("loads blocked images for the sender for good: allowImages, then the message again without the bar", async () => {
    const row = summary({ id: "n", from: "letters@bakery.test" });
    let allowed = false;
    const newsletter = () =>
      view(row, [
        item({ id: "n", from: "letters@bakery.test", html: "<img>", blockedImages: 3, imagesAllowed: allowed }),
      ]);
    const { engine } = mount([row], newsletter, {
      allowImages: () => {
        allowed = true;
        return null;
      },
    });
    act(() => appStore.get().select("n"));
    expect(await screen.findByText("3 images not loaded")).toBeTruthy();
    expect((screen.getByTitle("Message body") as HTMLIFrameElement).srcdoc).not.toContain("https: http:");
    fireEvent.click(screen.getByRole("button", { name: "Always for letters@bakery.test" }));
    await waitFor(() => expect(screen.queryByText("3 images not loaded")).toBeNull());
    expect(engine.callsOf("allowImages")).toEqual([{ id: "n", alwaysForSender: true }]);
    expect(engine.callsOf("openMessage")).toHaveLength(2);
    expect((screen.getByTitle("Message body") as HTMLIFrameElement).srcdoc).toContain("https: http:");
  });

  it("shows the sender check: verified, a failure's chip, or unverified", async () => {
    const row = summary({ id: "s" });
    mount(
      [row],
      view(row, [
        item({
          id: "s1",
          occurredAt: 1,
          auth: {
            summary: "",
            ok: false,
            failChip: "DMARC failed",
            note: "The sender's domain says this did not come from it.",
          },
        }),
        item({ id: "s", occurredAt: 2, auth: { summary: "", ok: true, failChip: null, note: "" } }),
      ]),
    );
    act(() => appStore.get().select("s"));
    expect(await screen.findByText("Verified sender")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Ann Lee/ }));
    expect(await screen.findByText("DMARC failed")).toBeTruthy();
  });
});

describe("the actions under the items", () => {
  it.each<[string, Partial<MessageSummary>, string[]]>([
    ["incoming mail", { folder: "inbox" }, ["Reply", "Reply all", "Forward"]],
    ["sent mail", { folder: "sent", outgoing: true }, ["Forward"]],
    ["a draft", { folder: "drafts", outgoing: true }, ["Continue editing", "Discard draft"]],
    [
      "a scheduled send",
      { folder: "scheduled", outgoing: true, scheduledAt: NOW + 86400000 },
      ["Forward", "Edit", "Cancel sending"],
    ],
    ["spam", { folder: "spam" }, ["Not spam — move to Inbox"]],
    ["trash", { folder: "trash" }, []],
  ])("for %s", async (_what, fields, buttons) => {
    const row = summary({ id: "a1", ...fields });
    mount([row], view(row, [item({ id: row.id, outgoing: row.outgoing })]));
    act(() => appStore.get().set({ folder: row.folder, selectedId: row.id }));
    const heading = await screen.findByRole("heading", { name: "About a1" });
    const actions = heading.closest("article")!.querySelector(".kw-thread-actions");
    expect([...(actions?.querySelectorAll("button") ?? [])].map((b) => b.textContent)).toEqual(buttons);
  });

  it.each<[string, unknown, string]>([
    ["cancelled", { ...summary({ id: "draft:d9" }) }, "Scheduled send cancelled — it's in Drafts."],
    [
      "refused",
      () => Promise.reject(envelope("already_sent", "It went out a minute ago.")),
      "!It went out a minute ago.",
    ],
  ])("Cancel sending of a scheduled send, %s", async (_what, answer, flash) => {
    const row = summary({ id: "s9", folder: "scheduled", outgoing: true, scheduledAt: NOW + 86400000 });
    const { engine } = mount([row], view(row, [item({ id: "s9", outgoing: true })]), { cancelScheduled: answer });
    act(() => appStore.get().set({ folder: "scheduled", selectedId: "s9" }));
    fireEvent.click(await screen.findByRole("button", { name: "Cancel sending" }));
    await waitFor(() => expect(appStore.get().flash).toBe(flash));
    expect(engine.callsOf("cancelScheduled")).toEqual([{ messageId: "s9" }]);
  });
});

describe("the selection panel and the flash", () => {
  it("archives three checked rows, one a day group of two, and counts the member ids", async () => {
    const rows = [
      summary({ id: "d1", threadId: "day", receivedAt: NOW - 1000 }),
      summary({ id: "d2", threadId: "day", receivedAt: NOW - 2000 }),
      summary({ id: "w1", threadId: "whole", threadHasMe: true }),
      summary({ id: "s1" }),
    ];
    const { engine } = mount(rows, view(rows[0], [item()]));
    await waitFor(() => expect(engine.callsOf("list")).not.toEqual([]));
    act(() => appStore.get().set({ checked: ["d1", "w1", "s1"] }));
    fireEvent.click(await screen.findByRole("button", { name: "Archive" }));
    await waitFor(() => expect(appStore.get().flash).toBe("Moved 4 to Archive."));
    expect(engine.callsOf("setFlags")).toEqual([
      { ids: ["w1", "s1"], change: { folder: "archive", conversation: true } },
      { ids: ["d1", "d2"], change: { folder: "archive" } },
    ]);
    expect(appStore.get().checked).toEqual([]);
  });

  it.each<[string, unknown, Partial<ReturnType<typeof appStore.get>>]>([
    ["cancelled in time: the draft opens", true, { mode: "compose", draftId: "dr-1", undo: null, flash: null }],
    ["already gone out", false, { mode: "read", undo: null, flash: "!It has already gone out." }],
  ])("Undo after a send, %s", async (_what, cancelled, after) => {
    const outbox = [
      {
        id: "ob-1",
        draftId: "dr-1",
        accountId: "acc-1",
        state: "queued",
        subject: "",
        to: [],
        errorMessage: null,
        sendAt: 0,
        createdAt: 0,
      },
    ];
    const { engine } = mount([], view(summary(), []), { outbox, cancelSend: cancelled });
    act(() => appStore.get().set({ flash: "Sending…", undo: "ob-1" }));
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await waitFor(() => expect(appStore.get()).toMatchObject(after));
    expect(engine.callsOf("cancelSend")).toEqual([{ outboxId: "ob-1" }]);
  });
});
