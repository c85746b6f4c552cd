// The routes of personalised e-mails: who a selection reaches, the two sends, the workspace's
// mailboxes and postal address, and its templates.
import { workspaceApi, workspaceApiUrl, workspaceToken } from "../client";
import type { WriteSelection } from "../composeTypes";
import type { TextBlock } from "./merge";

const seg = (s: string) => encodeURIComponent(s);

export interface RecipientCompany {
  id: string;
  name: string | null;
  color?: string | null;
  mono?: string | null;
  logoUrl?: string | null;
}

export interface Recipient {
  contactId: string;
  name: string | null;
  email: string | null;
  sendable: boolean;
  /** Why the copy cannot be sent. */
  reason?: string | null;
  company: RecipientCompany | null;
  /** Each field's value for this person, as the service fills them. */
  values: Record<string, string | null>;
  /** Opening lines written from the company's profile. */
  openingLines?: string[];
}

export interface RecipientsAnswer {
  recipients: Recipient[];
  sendable: number;
}

export interface Mailbox {
  address: string;
  archived?: boolean;
  canSend?: boolean;
}

export interface WorkspaceInfo {
  name: string | null;
  postalAddress: string | null;
}

export interface TemplateSummary {
  id: string;
  name: string;
  status: string;
}

export type ManySend = WriteSelection & {
  from: string;
  templateId?: string;
  subject?: string;
  body?: string;
  openingLines?: Record<string, string>;
  excludeContactIds?: string[];
};

export interface ManySent {
  queued: number;
  skipped: { contactId: string; email: string; message: string }[];
}

export interface CompanySend {
  contactId: string;
  from: string;
  subject: string;
  body: string;
  offerId: string | null;
  openingLine: string | null;
}

/** A fresh version-4 UUID from the page's random source (the page may not be a secure context). */
export function newIdempotencyKey(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const keyed = (key: string) => ({ "Idempotency-Key": key });

export const personalizedApi = {
  recipients: (selection: WriteSelection, signal?: AbortSignal) =>
    workspaceApi<RecipientsAnswer>("/personalized-emails/recipients", { method: "POST", json: selection, signal }),
  /** The same key repeats a send whose answer was lost: the service answers it without sending again. */
  send: (body: ManySend, key: string, signal?: AbortSignal) =>
    workspaceApi<ManySent>("/personalized-emails", { method: "POST", json: body, headers: keyed(key), signal }),
  sendToCompany: (companyId: string, body: CompanySend, key: string, signal?: AbortSignal) =>
    workspaceApi<unknown>(`/companies/${seg(companyId)}/emails`, {
      method: "POST",
      json: body,
      headers: keyed(key),
      signal,
    }),
  mailboxes: (signal?: AbortSignal) =>
    workspaceApi<{ mailboxes?: Mailbox[] }>("/mailboxes", { signal }).then((a) =>
      Array.isArray(a?.mailboxes) ? a.mailboxes : [],
    ),
  workspace: (signal?: AbortSignal) =>
    workspaceApi<{ name?: unknown; postalAddress?: unknown }>("/workspace", { signal }).then((w): WorkspaceInfo => ({
      name: typeof w?.name === "string" ? w.name : null,
      postalAddress: typeof w?.postalAddress === "string" ? w.postalAddress : null,
    })),
  templates: (signal?: AbortSignal) =>
    workspaceApi<{ templates?: TemplateSummary[] } | TemplateSummary[]>("/templates", { signal }).then((a) =>
      Array.isArray(a) ? a : Array.isArray(a?.templates) ? a.templates : [],
    ),
  template: (id: string, signal?: AbortSignal) =>
    workspaceApi<{ id: string; subject?: string | null }>(`/templates/${seg(id)}`, { signal }),
  /** The template's HTML, fetched as text (the fetch hook takes it to the engine). */
  templateHtml: async (id: string, signal?: AbortSignal): Promise<string> => {
    const token = workspaceToken();
    const answer = await fetch(workspaceApiUrl(`/templates/${seg(id)}/html`), {
      headers: token ? { Authorization: `Bearer ${token}` } : {},
      signal,
    });
    if (!answer.ok) throw new Error(`Export failed (${answer.status})`);
    return answer.text();
  },
  createTemplate: (body: { name: string; subject: string; blocks: TextBlock[] }) =>
    workspaceApi<{ id: string; name: string }>("/templates", { method: "POST", json: body }),
  publish: (id: string) => workspaceApi<unknown>(`/templates/${seg(id)}/publish`, { method: "POST" }),
};

/** Creates the template, then publishes it; a failed publish still keeps the draft. */
export async function saveTemplate(body: {
  name: string;
  subject: string;
  blocks: TextBlock[];
}): Promise<{ id: string; published: boolean }> {
  const made = await personalizedApi.createTemplate(body);
  try {
    await personalizedApi.publish(made.id);
    return { id: made.id, published: true };
  } catch {
    return { id: made.id, published: false };
  }
}
