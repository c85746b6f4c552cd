// Where drafts start: a new message, a draft continued, a reply, reply-all or forward, a resend of a
// bounced message, and the composer the reader shows in compose mode. The composer fills these in;
// until it lands they are its signatures, and compose mode shows nothing but its heading.
import type { MessageSummary } from "../engine/contract";

export type ReplyMode = "reply" | "replyAll" | "forward";

/** Opens a new, empty draft from the account (or the default address) in compose. */
export async function newMessage(_accountId: string | null): Promise<void> {}

/** Opens a stored draft in compose. */
export async function continueDraft(_draftId: string): Promise<void> {}

/** Starts a reply, reply-all or forward of the row, shown inline or in compose. */
export async function startReply(_row: MessageSummary, _mode: ReplyMode): Promise<void> {}

/** Starts a new draft from a bounced message, to correct its address and send it again. */
export async function startResend(_row: MessageSummary): Promise<void> {}

/** The composer of a draft; null until the composer exists. */
export function Composer(_props: { draftId: string | null; inline?: boolean }): null {
  return null;
}
