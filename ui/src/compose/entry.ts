// Where drafts start: a new message (optionally pre-filled), a draft continued, a reply, reply-all
// or forward, a resend of a bounced message, a mailto: link; and the composer the reader shows in
// compose mode (full) or under a conversation (inline). Every entry point shows its failure as the
// flash's error line.
import { registerDeskActions } from "../app/deskActions";
import { appStore } from "../app/store";
import { mailClient } from "../engine/client";
import type { DraftMode, MessageSummary } from "../engine/contract";
import { errorText } from "../engine/errors";
import { WINDOW_EVENT } from "../engine/names";
import { parseMailto, type Prefill } from "./mailto";
import { t } from "./texts";

export { Composer } from "./Composer";
export type { Prefill } from "./mailto";

export type ReplyMode = "reply" | "replyAll" | "forward";

const failed = (e: unknown) => appStore.get().setFlash(`!${errorText(e)}`);

/** Opens a new draft from the account (or the default address) in compose, filled in from `prefill`. */
export async function newMessage(accountId: string | null, prefill?: Prefill): Promise<void> {
  try {
    let draft = await mailClient.newDraft(accountId, "new", null);
    if (prefill) draft = await mailClient.saveDraft({ ...draft, ...prefill, attachments: draft.attachments });
    appStore.get().set({ tab: "mail", mode: "compose", draftId: draft.id, selectedId: null, flash: null });
  } catch (e) {
    failed(e);
  }
}

/**
 * Opens a stored draft in compose: a drafts-folder message or a cancelled scheduled send by its
 * message id, or a draft of this device by its own id.
 */
export async function continueDraft(draftId: string): Promise<void> {
  try {
    let draft;
    try {
      draft = await mailClient.continueDraft(draftId);
    } catch (e) {
      draft = await mailClient.draft(draftId).catch(() => Promise.reject(e));
    }
    appStore
      .get()
      .set({ tab: "mail", mode: "compose", draftId: draft.id, selectedId: `draft:${draft.id}`, flash: null });
  } catch (e) {
    failed(e);
  }
}

/**
 * Starts a draft of the given mode from a message: replies open inline under the conversation,
 * forwards and resends in compose. A resend of a draft continues it; one of a bounced message
 * opens with the bounce's warning.
 */
export async function startFromMessage(messageId: string, mode: Exclude<DraftMode, "new">): Promise<void> {
  const store = appStore.get();
  try {
    const { row, bounced } = await mailClient.openMessage(messageId);
    if (mode === "resend" && row.folder === "drafts") return await continueDraft(messageId);
    const draft = await mailClient.newDraft(null, mode, messageId);
    if (mode === "reply" || mode === "replyAll") {
      store.set({ mode: "reply", draftId: draft.id });
      return;
    }
    if (mode === "resend" && (row.status === "bounced" || bounced))
      store.set({ composeError: t("compose.bounceHint") });
    store.set({ tab: "mail", mode: "compose", draftId: draft.id, selectedId: messageId });
  } catch (e) {
    failed(e);
  }
}

/** Starts a reply, reply-all or forward of the row, shown inline or in compose. */
export async function startReply(row: MessageSummary, mode: ReplyMode): Promise<void> {
  await startFromMessage(row.id, mode);
}

/** Starts a new draft from a bounced message, to correct its address and send it again. */
export async function startResend(row: MessageSummary): Promise<void> {
  await startFromMessage(row.id, "resend");
}

/** A mailto: URL becomes a new message with its fields; anything else does nothing. */
export async function openMailto(url: string): Promise<void> {
  const prefill = parseMailto(url);
  if (prefill) await newMessage(appStore.get().accountId, prefill);
}

// The desk's new-message and mailto actions (c, the menu, the title bars' buttons, links opened from
// outside) and the page's own mailto links: available on every tab, under any screen's actions.
registerDeskActions({
  newMessage: () => void newMessage(appStore.get().accountId),
  openMailto: (url) => void openMailto(url),
});
if (typeof window !== "undefined") {
  window.addEventListener(WINDOW_EVENT.mailto, (e) => {
    const url = (e as CustomEvent<unknown>).detail;
    if (typeof url === "string") void openMailto(url);
  });
}
