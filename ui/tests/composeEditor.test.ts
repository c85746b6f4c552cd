// The draft behind a composer against the fake engine, with fake timers: loading, saving and its
// failures, attaching, sending with and without the undo window, and the entry points that start
// drafts.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../src/app/store";
import { runDeskAction } from "../src/app/deskActions";
import { DraftEditor } from "../src/compose/draftEditor";
import { continueDraft, newMessage, openMailto, startFromMessage } from "../src/compose/entry";
import type { Draft } from "../src/engine/contract";
import { WINDOW_EVENT } from "../src/engine/names";
import { attachmentOf, draftOf, outboxItemOf } from "./composeFixtures";
import { envelope, installFakeEngine, type FakeEngine } from "./fakeEngine";

const file = attachmentOf;
const outboxItem = outboxItemOf;

type Args = Record<string, unknown>;

let engine: FakeEngine;
let stored: Draft;

function fake(answers: Parameters<typeof installFakeEngine>[0] = {}) {
  engine = installFakeEngine({
    draft: () => stored,
    saveDraft: ({ draft }: Args) => ({ ...(draft as Draft), attachments: stored.attachments }),
    deleteDraft: null,
    settings: { undo_send: "on" },
    send: outboxItem(),
    outbox: [],
    cancelSend: true,
    ...answers,
  });
  return engine;
}

async function loaded(fields: Partial<Draft> = {}) {
  stored = draftOf({ to: ["ann@x.test"], subject: "Hi", body: "stored", ...fields });
  const editor = new DraftEditor("d1");
  editor.open();
  await editor.load();
  return editor;
}

beforeEach(() => {
  appStore.reset();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("the draft editor", () => {
  it("takes the error an entry point left and clears it there; a failed load shows its message", async () => {
    fake();
    appStore.get().set({ composeError: "This address bounced — check the domain before sending." });
    const editor = await loaded();
    expect(editor.getState().error).toBe("This address bounced — check the domain before sending.");
    expect(appStore.get().composeError).toBeNull();
    expect(editor.getState().d?.body).toBe("stored");

    engine.answer("draft", () => {
      throw envelope("not_found", "This draft is gone.");
    });
    const other = new DraftEditor("d2");
    await other.load();
    expect(other.getState()).toMatchObject({ d: null, error: "This draft is gone." });
  });

  it("a replaced draft reloads only while nothing waits to be saved", async () => {
    fake();
    const editor = await loaded();
    stored = { ...stored, body: "from the other device" };
    editor.update({ body: "typing" });
    editor.replaced();
    await vi.advanceTimersByTimeAsync(0);
    expect(editor.getState().d?.body).toBe("typing");
    await editor.save();
    editor.replaced();
    await vi.advanceTimersByTimeAsync(0);
    expect(editor.getState().d?.body).toBe("from the other device");
  });

  it("a save reads the stored draft and sends the current fields with the stored attachments", async () => {
    fake();
    const editor = await loaded({ attachments: [file("old.txt")] });
    stored = { ...stored, attachments: [file("old.txt"), file("uploaded.txt")] };
    editor.update({ subject: "New subject", to: ["bob@x.test"] });
    const states: string[] = [];
    editor.subscribe(() => states.push(editor.getState().saved));
    await editor.save();
    const [sent] = engine.callsOf("saveDraft");
    expect(sent.draft).toMatchObject({
      id: "d1",
      subject: "New subject",
      to: ["bob@x.test"],
      attachments: [file("old.txt"), file("uploaded.txt")],
    });
    expect(editor.getState().d?.attachments.map((a) => a.filename)).toEqual(["old.txt", "uploaded.txt"]);
    expect(states[0]).toBe("saving");
    expect(editor.getState().saved).toBe("saved");
    await editor.save();
    expect(engine.callsOf("saveDraft")).toHaveLength(1);
  });

  it("an edit whose save fails is sent by the next save, and the save state goes back", async () => {
    fake();
    const editor = await loaded();
    let fail = true;
    engine.answer("saveDraft", ({ draft }: Args) => {
      if (fail) throw envelope("offline", "No network.", "Network");
      return draft;
    });
    editor.update({ body: "keep me" });
    await editor.save();
    expect(editor.getState().saved).toBe("idle");
    expect(editor.hasUnsavedChanges).toBe(true);
    fail = false;
    await editor.save();
    expect(engine.callsOf("saveDraft").map((c) => (c.draft as Draft).body)).toEqual(["keep me", "keep me"]);
    expect(editor.getState().saved).toBe("saved");
  });

  it("the close-time save after a failed autosave still sends the edit; an empty draft is deleted instead", async () => {
    fake();
    const editor = await loaded();
    let fail = true;
    engine.answer("saveDraft", ({ draft }: Args) => {
      if (fail) throw envelope("offline", "No network.", "Network");
      return draft;
    });
    editor.update({ body: "last words" });
    await editor.save();
    fail = false;
    await editor.close();
    expect(engine.callsOf("saveDraft").map((c) => (c.draft as Draft).body)).toEqual(["last words", "last words"]);
    expect(engine.callsOf("deleteDraft")).toEqual([]);

    const greeting = await loaded({ to: [], subject: "", body: "Hi Ann — " });
    await greeting.close();
    expect(engine.callsOf("deleteDraft")).toEqual([{ id: "d1" }]);
    const withFile = await loaded({ to: [], subject: "", body: "Hi Ann — ", attachments: [file("a.txt")] });
    await withFile.close();
    expect(engine.callsOf("deleteDraft")).toHaveLength(1);
  });

  it("attach saves, starts the upload, reads the chips after 150 ms and again after the call", async () => {
    fake();
    stored = draftOf({ to: ["ann@x.test"], body: "x" });
    let finish!: () => void;
    engine.answer("attach", () => new Promise((r) => (finish = () => r(stored))));
    const editor = new DraftEditor("d1", { pickFiles: async () => ["/home/me/a.txt"] });
    await editor.load();
    editor.update({ body: "before attaching" });
    const drafts = () => engine.callsOf("draft").length;
    const attaching = editor.attach(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.callsOf("saveDraft")).toHaveLength(1);
    expect(engine.callsOf("attach")).toEqual([{ draftId: "d1", path: "/home/me/a.txt" }]);
    const before = drafts();
    stored = { ...stored, attachments: [file("a.txt", "uploading")] };
    await vi.advanceTimersByTimeAsync(149);
    expect(drafts()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(drafts()).toBe(before + 1);
    expect(editor.getState().d?.attachments[0].state).toBe("uploading");
    stored = { ...stored, attachments: [file("a.txt", "ready")] };
    finish();
    await attaching;
    expect(drafts()).toBe(before + 2);
    expect(editor.getState().d?.attachments[0].state).toBe("ready");
  });

  it("a failed attach or remove shows its message; files from the files view are refreshed whatever happens", async () => {
    fake({
      attach: () => {
        throw envelope("too_large", "This file is over 25 MB.");
      },
      removeAttachment: () => {
        throw envelope("not_found", "No such attachment.");
      },
      attachFromFiles: () => {
        throw envelope("gone", "That file is gone.");
      },
    });
    stored = draftOf({ body: "x" });
    const editor = new DraftEditor("d1", { pickFiles: async () => ["/a"] });
    await editor.load();
    const attaching = editor.attach(true);
    await vi.advanceTimersByTimeAsync(200);
    await attaching;
    expect(editor.getState().error).toBe("This file is over 25 MB.");
    await editor.removeAttachment(0);
    expect(engine.callsOf("removeAttachment")).toEqual([{ draftId: "d1", index: 0 }]);
    expect(editor.getState().error).toBe("No such attachment.");
    const reads = engine.callsOf("draft").length;
    // The dialog that asked shows the failure, so it comes back to it.
    await expect(
      editor.attachFromFiles([
        { id: "f1", filename: "a.pdf", contentType: "application/pdf", sizeBytes: 5, extra: 1 } as never,
      ]),
    ).rejects.toMatchObject({ code: "gone" });
    expect(engine.callsOf("attachFromFiles")).toEqual([
      { draftId: "d1", files: [{ id: "f1", filename: "a.pdf", contentType: "application/pdf", sizeBytes: 5 }] },
    ]);
    expect(engine.callsOf("draft").length).toBe(reads + 1);
  });

  it("choosing a template saves first, takes the engine's draft and leaves nothing unsaved", async () => {
    fake({ setDraftTemplate: ({ templateId }: Args) => ({ ...stored, templateId, templateName: "Welcome" }) });
    const editor = await loaded();
    editor.update({ body: "mine" });
    await editor.chooseTemplate("tpl-1");
    expect(engine.callsOf("saveDraft")).toHaveLength(1);
    expect(editor.getState().d).toMatchObject({ templateId: "tpl-1", templateName: "Welcome" });
    expect(editor.hasUnsavedChanges).toBe(false);
  });
});

describe("sending", () => {
  const sent = vi.fn();
  beforeEach(() => sent.mockReset());

  interface Case {
    what: string;
    undo: string;
    sendAt: number | null;
    templateId: string | null;
    undoMs: number;
    polls: boolean;
  }
  const cases: Case[] = [
    {
      what: "undo on, no time: a 10 s window, no outbox polling",
      undo: "on",
      sendAt: null,
      templateId: "tpl-1",
      undoMs: 10000,
      polls: false,
    },
    {
      what: "a scheduled send has no window whatever the setting",
      undo: "on",
      sendAt: 1900000000000,
      templateId: null,
      undoMs: 0,
      polls: true,
    },
    {
      what: "a template send without undo follows the outbox",
      undo: "off",
      sendAt: null,
      templateId: "tpl-1",
      undoMs: 0,
      polls: true,
    },
    {
      what: "a plain send without undo goes at once",
      undo: "off",
      sendAt: null,
      templateId: null,
      undoMs: 0,
      polls: false,
    },
  ];
  it.each(cases)("$what", async ({ undo, sendAt, templateId, undoMs, polls }) => {
    fake({ settings: { undo_send: undo } });
    const editor = await loaded({ templateId });
    const sending = editor.send(sent, sendAt);
    await vi.advanceTimersByTimeAsync(4500);
    await sending;
    expect(engine.callsOf("send")).toEqual([{ draftId: "d1", undoMs, sendAt }]);
    expect(engine.callsOf("saveDraft")).toHaveLength(1);
    expect(engine.callsOf("outbox").length > 0).toBe(polls);
    expect(sent).toHaveBeenCalledWith(
      expect.objectContaining({ id: "ob-1", to: "ann@x.test" }),
      "demo@kestrelwing.test",
    );
    expect(appStore.get().undo).toBe(undoMs > 0 ? "ob-1" : null);
    expect(editor.getState().sending).toBe(false);
  });

  it.each([
    ["one still in its undo window keeps the offer", { state: "queued" as const, attempts: 0 }, "ob-7"],
    ["one that failed once and waits to go again has none", { state: "queued" as const, attempts: 1 }, null],
    ["one on its way has none", { state: "sending" as const, attempts: 0 }, null],
    ["one already sent has none", { state: "sent" as const, attempts: 0 }, null],
  ])("Send answered with the draft's entry already in the outbox: %s", async (_what, fields, undo) => {
    fake({ send: outboxItem({ id: "ob-7", ...fields }) });
    const editor = await loaded();
    await editor.send(sent);
    expect(sent).toHaveBeenCalledWith(expect.objectContaining({ id: "ob-7", ...fields }), "demo@kestrelwing.test");
    expect(appStore.get().undo).toBe(undo);
  });

  it("the undo offer ends after 10 s unless another send took its place", async () => {
    fake();
    const editor = await loaded();
    await editor.send(sent);
    expect(appStore.get().undo).toBe("ob-1");
    await vi.advanceTimersByTimeAsync(9999);
    expect(appStore.get().undo).toBe("ob-1");
    await vi.advanceTimersByTimeAsync(1);
    expect(appStore.get().undo).toBeNull();

    await editor.send(sent);
    appStore.get().set({ undo: "ob-2" });
    await vi.advanceTimersByTimeAsync(10000);
    expect(appStore.get().undo).toBe("ob-2");
  });

  it("polls every 150 ms for up to 4 s and stops once the entry is sent", async () => {
    let reads = 0;
    fake({
      settings: { undo_send: "off" },
      outbox: () => (++reads < 3 ? [outboxItem({ state: "sending" })] : [outboxItem({ state: "sent" })]),
    });
    const editor = await loaded({ templateId: "tpl-1" });
    const sending = editor.send(sent);
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toBe(0);
    await vi.advanceTimersByTimeAsync(150);
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(300);
    await sending;
    expect(reads).toBe(3);
    expect(sent).toHaveBeenCalled();

    reads = -1000;
    const waiting = editor.send(sent);
    await vi.advanceTimersByTimeAsync(10000);
    await waiting;
    expect(reads).toBe(-1000 + Math.ceil(4000 / 150));
  });

  it("a refused entry is cancelled, its message stays in the composer and its flash is cleared now and after 600 ms", async () => {
    fake({
      settings: { undo_send: "off" },
      outbox: [outboxItem({ state: "refused", errorMessage: "The template needs first_name." })],
    });
    const editor = await loaded({ templateId: "tpl-1" });
    appStore.get().set({ flash: "!The template needs first_name." });
    const sending = editor.send(sent);
    await vi.advanceTimersByTimeAsync(150);
    await sending;
    expect(engine.callsOf("cancelSend")).toEqual([{ outboxId: "ob-1" }]);
    expect(editor.getState().error).toBe("The template needs first_name.");
    expect(appStore.get().flash).toBeNull();
    appStore.get().set({ flash: "!The template needs first_name." });
    await vi.advanceTimersByTimeAsync(600);
    expect(appStore.get().flash).toBeNull();
    expect(sent).not.toHaveBeenCalled();
    // the draft is the user's again: leaving saves it rather than leaving it to the outbox
    editor.update({ body: "fixed" });
    await editor.close();
    expect(engine.callsOf("saveDraft").at(-1)?.draft).toMatchObject({ body: "fixed" });
  });

  it.each([
    [
      "an envelope with fields",
      { ...envelope("invalid_recipients", "Check the addresses."), fields: ["to", "cc"] },
      "to cc",
    ],
    ["an envelope without", envelope("rate_limited", "Too many sends.", "RateLimited"), "Too many sends."],
  ])("a failed send with %s shows %j", async (_what, error, line) => {
    fake({
      send: () => {
        throw error;
      },
    });
    const editor = await loaded();
    await editor.send(sent);
    expect(editor.getState()).toMatchObject({ error: line, sending: false });
    expect(sent).not.toHaveBeenCalled();
  });

  it("a send whose save fails makes no send and shows the save's error", async () => {
    fake({
      saveDraft: () => {
        throw envelope("offline", "No network.", "Network");
      },
    });
    const editor = await loaded();
    await editor.send(sent);
    expect(engine.callsOf("send")).toEqual([]);
    expect(editor.getState().error).toBe("No network.");
    expect(editor.hasUnsavedChanges).toBe(true);
  });

  it("nothing happens before the draft has loaded", async () => {
    fake();
    await new DraftEditor("d1").send(sent);
    expect(engine.callsOf("send")).toEqual([]);
  });
});

describe("entry points", () => {
  const view = (fields: Record<string, unknown>, bounced = false) => ({
    row: { id: "m1", folder: "inbox", status: null, ...fields },
    subject: "",
    items: [],
    replyFrom: null,
    bounced,
  });

  it.each([
    ["reply", "inbox", null, { mode: "reply", draftId: "new-1", selectedId: "m1" }, "reply"],
    ["replyAll", "inbox", null, { mode: "reply", draftId: "new-1", selectedId: "m1" }, "replyAll"],
    ["forward", "inbox", null, { mode: "compose", draftId: "new-1", selectedId: "m1" }, "forward"],
    [
      "resend",
      "sent",
      "delivered",
      { mode: "compose", draftId: "new-1", selectedId: "m1", composeError: null },
      "resend",
    ],
    [
      "resend",
      "sent",
      "bounced",
      { mode: "compose", draftId: "new-1", composeError: "This address bounced — check the domain before sending." },
      "resend",
    ],
  ] as const)("%s of a message in %s (%s)", async (mode, folder, status, state, sentMode) => {
    fake({ openMessage: view({ folder, status }), newDraft: draftOf({ id: "new-1" }) });
    appStore.get().set({ selectedId: "m1", accountId: "acc-9" });
    await startFromMessage("m1", mode);
    expect(engine.callsOf("openMessage")).toEqual([{ id: "m1" }]);
    expect(engine.callsOf("newDraft")).toEqual([{ accountId: null, mode: sentMode, sourceId: "m1" }]);
    expect(appStore.get()).toMatchObject(state);
  });

  it("a resend of a drafts-folder message continues it", async () => {
    fake({ openMessage: view({ folder: "drafts" }), continueDraft: draftOf({ id: "local-7" }) });
    await startFromMessage("m1", "resend");
    expect(engine.callsOf("newDraft")).toEqual([]);
    expect(engine.callsOf("continueDraft")).toEqual([{ id: "m1" }]);
    expect(appStore.get()).toMatchObject({ mode: "compose", draftId: "local-7", selectedId: "draft:local-7" });
  });

  it("failures flash the message as an error", async () => {
    fake({
      openMessage: () => {
        throw envelope("not_found", "This message is gone.");
      },
      newDraft: () => {
        throw envelope("locked", "Unlock the address first.");
      },
      continueDraft: () => {
        throw envelope("draft_not_found", "This draft was sent or discarded on another device.");
      },
      draft: () => {
        throw envelope("not_found", "Not here.");
      },
    });
    await startFromMessage("m1", "reply");
    expect(appStore.get().flash).toBe("!This message is gone.");
    await newMessage(null);
    expect(appStore.get().flash).toBe("!Unlock the address first.");
    await continueDraft("m2");
    expect(appStore.get().flash).toBe("!This draft was sent or discarded on another device.");
    expect(appStore.get().mode).toBe("read");
  });

  it("a new message comes from the chosen address and, pre-filled, is saved with its fields", async () => {
    fake({ newDraft: draftOf({ id: "new-2" }) });
    appStore.get().set({ tab: "contacts", selectedId: "m1", flash: "x", accountId: "acc-3" });
    await newMessage("acc-3");
    expect(engine.callsOf("newDraft")).toEqual([{ accountId: "acc-3", mode: "new", sourceId: null }]);
    expect(engine.callsOf("saveDraft")).toEqual([]);
    expect(appStore.get()).toMatchObject({
      tab: "mail",
      mode: "compose",
      draftId: "new-2",
      selectedId: null,
      flash: null,
    });

    await openMailto("mailto:ann@x.test?subject=Hello&body=Hi");
    expect(engine.callsOf("saveDraft")[0].draft).toMatchObject({
      id: "new-2",
      to: ["ann@x.test"],
      subject: "Hello",
      body: "Hi",
    });
    await openMailto("https://x.test");
    expect(engine.callsOf("newDraft")).toHaveLength(2);
  });

  it("the desk's new message, its mailto action and the page's kw-mailto event start drafts", async () => {
    fake({ newDraft: draftOf({ id: "new-3" }) });
    appStore.get().set({ accountId: "acc-5" });
    expect(runDeskAction("newMessage")).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.callsOf("newDraft")).toEqual([{ accountId: "acc-5", mode: "new", sourceId: null }]);
    runDeskAction("openMailto", "mailto:bob@x.test");
    window.dispatchEvent(new CustomEvent(WINDOW_EVENT.mailto, { detail: "mailto:cy@x.test?cc=dee@x.test" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.callsOf("saveDraft").map((c) => [(c.draft as Draft).to, (c.draft as Draft).cc])).toEqual([
      [["bob@x.test"], []],
      [["cy@x.test"], ["dee@x.test"]],
    ]);
  });
});
