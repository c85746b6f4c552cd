// Drafts and outbox entries as the engine answers them, for the composer's tests.
import type { Draft, DraftAttachment, OutboxItem } from "../src/engine/contract";

export function draftOf(fields: Partial<Draft> = {}): Draft {
  return {
    ...{
      id: "d1",
      accountId: "acc-1",
      fromAliasId: null,
      fromAddress: "demo@kestrelwing.test",
      to: [],
      cc: [],
      bcc: [],
      subject: "",
      body: "",
    },
    ...{
      html: null,
      replyToId: null,
      serverDraftId: null,
      attachments: [],
      mode: "new",
      templateId: null,
      templateName: null,
      variables: {},
    },
    ...{ updatedAt: 0, sync: null },
    ...fields,
  };
}

export const attachmentOf = (filename: string, state = "ready"): DraftAttachment => ({
  id: null,
  filename,
  contentType: "text/plain",
  sizeBytes: 10,
  localPath: null,
  uploadedAt: null,
  state,
  error: null,
});

export const outboxItemOf = (fields: Partial<OutboxItem> = {}): OutboxItem => ({
  ...{
    id: "ob-1",
    accountId: "acc-1",
    draftId: "d1",
    to: "ann@x.test",
    subject: "Hi",
    state: "queued" as const,
    attempts: 0,
  },
  ...{ sendAfter: 0, sendAt: null, errorCode: null, errorMessage: null, errorFields: [] },
  ...fields,
});
