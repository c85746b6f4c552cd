// The draft behind an open composer: it loads the engine's draft, keeps the user's edits, saves
// them every 2 s while they change (and once more when the composer closes), attaches files and
// sends, with an undo window or at a chosen time. The engine keeps the draft; this keeps what is
// on screen and what still has to reach the engine.
import type { QueryClient } from "@tanstack/react-query";
import { appStore } from "../app/store";
import { mailClient, openFilesDialog } from "../engine/client";
import type { Draft, DraftInput, MailClient, OutboxItem, PickedFile } from "../engine/contract";
import { errorText } from "../engine/errors";
import { QUERY } from "../engine/names";
import { isEmptyDraft, sendErrorText } from "./rules";

export const AUTOSAVE_MS = 2000;
export const UNDO_MS = 10000;
/** After an attach starts, the attachments are read again this soon (the upload shows its chip). */
export const ATTACH_REFRESH_MS = 150;
/** A send that may be refused at once is followed in the outbox this often, for this long. */
export const OUTCOME_POLL_MS = 150;
export const OUTCOME_WAIT_MS = 4000;
/** A refusal's flash is cleared at once and again after this (the outbox event may raise it late). */
export const REFUSAL_FLASH_CLEAR_MS = 600;

export type SaveState = "idle" | "saving" | "saved";

export interface EditorState {
  d: Draft | null;
  saved: SaveState;
  error: string | null;
  sending: boolean;
}

export interface EditorDeps {
  client: MailClient;
  queryClient: QueryClient | null;
  /** The file dialog: chosen paths, none when cancelled. */
  pickFiles: (options: { images?: boolean }) => Promise<string[]>;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** What saveDraft gets: the current fields of d, with the attachments as the engine stored them. */
function saveInput(d: Draft, stored: Draft): DraftInput {
  return { ...d, attachments: stored.attachments };
}

export class DraftEditor {
  readonly id: string;
  private state: EditorState = { d: null, saved: "idle", error: null, sending: false };
  private dirty = false;
  private listeners = new Set<() => void>();
  private closed = false;
  /** Set once the engine took the draft for sending: closing leaves it alone then. */
  private handedOver = false;
  private readonly deps: EditorDeps;

  constructor(id: string, deps: Partial<EditorDeps> = {}) {
    this.id = id;
    this.deps = { client: mailClient, queryClient: null, pickFiles: openFilesDialog, ...deps };
  }

  // ---- the state screens read -----------------------------------------------------------------

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  getState = () => this.state;
  get hasUnsavedChanges() {
    return this.dirty;
  }

  private set(fields: Partial<EditorState>) {
    this.state = { ...this.state, ...fields };
    for (const l of this.listeners) l();
  }

  private get client() {
    return this.deps.client;
  }

  private invalidateList() {
    void this.deps.queryClient?.invalidateQueries({ queryKey: [QUERY.list] });
  }

  // ---- loading and editing --------------------------------------------------------------------

  /** The composer shows the draft (again, when a screen mounts it twice). */
  open(): void {
    this.closed = false;
  }

  /** Reads the draft; an error handed over by the entry point shows at once. */
  async load(): Promise<void> {
    const waiting = appStore.get().composeError;
    if (waiting !== null) {
      appStore.get().set({ composeError: null });
      this.set({ error: waiting });
    }
    try {
      const d = await this.client.draft(this.id);
      if (!this.closed) this.set({ d });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  /** The engine replaced the stored draft (another device's copy won): read it again unless edits wait. */
  replaced(): void {
    if (!this.dirty) void this.load();
  }

  update(patch: Partial<Draft>): void {
    if (!this.state.d) return;
    this.dirty = true;
    this.set({ d: { ...this.state.d, ...patch }, ...("to" in patch ? { error: null } : {}) });
  }

  /**
   * Stores the current fields. A failed save marks the draft dirty again and puts the save state
   * back, so the next autosave (or the close-time save) sends the edits again; it rejects.
   */
  async saveOrThrow(): Promise<void> {
    const d = this.state.d;
    if (!d || !this.dirty) return;
    const before = this.state.saved;
    this.dirty = false;
    this.set({ saved: "saving" });
    let stored: Draft = d;
    try {
      stored = await this.client.draft(this.id);
    } catch {
      // the current draft's attachments stand in for the stored ones
    }
    try {
      const answer = await this.client.saveDraft(saveInput(this.state.d ?? d, stored));
      this.set({
        saved: "saved",
        d: this.state.d ? { ...this.state.d, attachments: answer.attachments } : this.state.d,
      });
    } catch (e) {
      this.dirty = true;
      this.set({ saved: before });
      throw e;
    }
  }

  /** The autosave's save: failures wait for the next one. */
  async save(): Promise<void> {
    try {
      await this.saveOrThrow();
    } catch {
      // kept dirty: the next save sends it
    }
  }

  /** The composer leaves the screen: an empty draft is deleted, anything else saved once more. */
  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    const d = this.state.d;
    if (!d || this.handedOver) return;
    if (isEmptyDraft(d)) {
      this.dirty = false;
      await this.client.deleteDraft(this.id).catch(() => {});
    } else {
      await this.save();
    }
    this.invalidateList();
  }

  // ---- attachments ------------------------------------------------------------------------------

  async refresh(): Promise<void> {
    try {
      const stored = await this.client.draft(this.id);
      if (this.state.d) this.set({ d: { ...this.state.d, attachments: stored.attachments } });
    } catch {
      // the chips stay as they were
    }
  }

  /** Files from the file dialog, one after another; each upload shows its chip while it runs. */
  async attach(imagesOnly = false): Promise<void> {
    let paths: string[];
    try {
      paths = await this.deps.pickFiles({ images: imagesOnly });
    } catch (e) {
      this.set({ error: errorText(e) });
      return;
    }
    for (const path of paths) {
      await this.save();
      const call = this.client.attach(this.id, path);
      const early = sleep(ATTACH_REFRESH_MS).then(() => this.refresh());
      try {
        await call;
      } catch (e) {
        this.set({ error: errorText(e) });
      }
      await early;
      await this.refresh();
    }
  }

  /** Rejects with the engine's failure, after the refresh, so the dialog that asked can show it. */
  async attachFromFiles(files: PickedFile[]): Promise<void> {
    await this.save();
    try {
      await this.client.attachFromFiles(
        this.id,
        files.map((f) => ({ id: f.id, filename: f.filename, contentType: f.contentType, sizeBytes: f.sizeBytes })),
      );
    } finally {
      await this.refresh();
    }
  }

  async removeAttachment(index: number): Promise<void> {
    try {
      await this.client.removeAttachment(this.id, index);
    } catch (e) {
      this.set({ error: errorText(e) });
    }
    await this.refresh();
  }

  // ---- templates and discarding -------------------------------------------------------------------

  async chooseTemplate(templateId: string | null): Promise<void> {
    this.set({ error: null });
    await this.save();
    try {
      const d = await this.client.setDraftTemplate(this.id, templateId);
      this.dirty = false;
      this.set({ d });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  async discard(): Promise<void> {
    this.dirty = false;
    this.handedOver = true;
    await this.client.deleteDraft(this.id).catch(() => {});
    this.invalidateList();
  }

  // ---- sending ------------------------------------------------------------------------------------

  /**
   * Saves and sends. With undo send on (and no time given) the engine holds the message 10 s and the
   * reader offers Undo; a template or scheduled send without that window is followed in the outbox
   * for up to 4 s, so a refusal shows here with the draft still open. A draft already on its way
   * is not queued again: the engine answers the entry that carries it, and `onSent` (like the Undo
   * offer) goes by that entry, not by what this call asked for.
   */
  async send(onSent: (item: OutboxItem, from: string) => void, sendAt: number | null = null): Promise<void> {
    const d = this.state.d;
    if (!d) return;
    this.set({ sending: true, error: null });
    try {
      this.dirty = true;
      // A save that fails stops the send: the stored draft is older than what is on screen.
      await this.saveOrThrow();
      let undoMs = 0;
      if (sendAt === null) undoMs = (await this.client.settings()).undo_send === "on" ? UNDO_MS : 0;
      const item = await this.client.send(this.id, undoMs, sendAt);
      this.handedOver = true;
      this.invalidateList();
      if (undoMs === 0 && (d.templateId !== null || sendAt !== null)) {
        const refused = await this.awaitOutcome(item.id);
        if (refused) {
          this.handedOver = false;
          await this.client.cancelSend(item.id).catch(() => {});
          const message = refused.errorMessage ?? "";
          this.set({ error: message });
          const clearFlash = () => {
            if (appStore.get().flash === `!${message}`) appStore.get().set({ flash: null });
          };
          clearFlash();
          setTimeout(clearFlash, REFUSAL_FLASH_CLEAR_MS);
          this.invalidateList();
          return;
        }
      }
      onSent(item, d.fromAddress ?? "");
      if (undoMs > 0 && item.state === "queued" && item.attempts === 0) {
        appStore.get().set({ undo: item.id });
        setTimeout(() => {
          if (appStore.get().undo === item.id) appStore.get().set({ undo: null });
        }, UNDO_MS);
      }
    } catch (e) {
      this.set({ error: sendErrorText(e) });
    } finally {
      this.set({ sending: false });
    }
  }

  /** Follows the entry until it is gone, sent or refused; the refused entry, else null. */
  private async awaitOutcome(outboxId: string): Promise<OutboxItem | null> {
    for (let waited = 0; waited < OUTCOME_WAIT_MS; waited += OUTCOME_POLL_MS) {
      await sleep(OUTCOME_POLL_MS);
      let entry: OutboxItem | undefined;
      try {
        entry = (await this.client.outbox()).find((e) => e.id === outboxId);
      } catch {
        continue;
      }
      if (!entry || entry.state === "sent") return null;
      if (entry.state === "refused") return entry;
    }
    return null;
  }
}
