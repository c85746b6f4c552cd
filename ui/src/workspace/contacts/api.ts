// The contacts screens' requests: the workspace routes of contacts, audiences, import and export,
// all through the workspace client (and so, in the desktop, through the engine's sign-in).
import { checkSession, failureMessage, workspaceApi, workspaceApiUrl, workspaceToken } from "../client";
import type { CompanyLink } from "./rules";
import { datedExportName, dispositionFileName } from "./rules";

export type ContactStatus = "subscribed" | "unsubscribed" | "bounced";

export interface ContactCompany {
  id: string;
  name: string;
  domain: string;
  color?: string | null;
  mono?: string | null;
  logoUrl?: string | null;
  category?: string | null;
  city?: string | null;
  status?: string | null;
}

export interface Contact {
  id: string;
  name: string;
  email: string;
  role: string | null;
  phone: string | null;
  status: string;
  createdAt: string | null;
  audiences: { id: string; name: string }[];
  company: ContactCompany | null;
  companyLink: CompanyLink;
  heldOutOfMarketing?: boolean;
}

export interface ContactsPage {
  items: Contact[];
  total: number;
  page: number;
  totalPages: number;
  totalAll: number;
  linkedAll: number;
  linkCounts: { all: number; linked: number; unlinked: number };
}

export interface Audience {
  id: string;
  name: string;
  color: string;
  count: number;
}

export interface AudienceList {
  audiences: Audience[];
  totalContacts: number;
}

export interface PreviewColumn {
  index: number;
  header: string;
  samples: string[];
  target: string;
}

export interface RestorePreview {
  columns: PreviewColumn[];
  fileAudiences: string[];
  source: string;
  sourceLabel: string;
  format: "csv" | "vcf";
  totalRows: number;
  hasHeader: boolean;
}

export interface SkippedRow {
  line: number;
  email: string | null;
  reason: string;
}

export interface ImportResult {
  created: number;
  updated: number;
  skipped: number;
  invalid: number;
  total: number;
  headerDetected?: boolean;
  reasons: { reason: string; count: number }[];
  skippedRows: SkippedRow[];
  newAudiences: string[];
}

export type LinkFilter = "linked" | "unlinked";

export interface ContactsQuery {
  audienceId?: string | null;
  q?: string | null;
  companyLink?: LinkFilter | null;
  page: number;
  pageSize: number;
}

const enc = encodeURIComponent;

/** The list's query: only the set members, q trimmed. */
export function contactsPath(query: ContactsQuery): string {
  const p = new URLSearchParams();
  if (query.audienceId) p.set("audienceId", query.audienceId);
  const q = query.q?.trim();
  if (q) p.set("q", q);
  if (query.companyLink) p.set("companyLink", query.companyLink);
  p.set("page", String(query.page));
  p.set("pageSize", String(query.pageSize));
  return `/contacts?${p.toString()}`;
}

/** The import's form: only the set fields, the file last. */
export interface ImportFields {
  mapping?: Record<string, string>;
  audienceId?: string | null;
  newAudience?: string | null;
  createAudiences?: boolean;
  onDuplicate?: "skip" | "update";
}

export function importForm(file: Blob, name: string, fields: ImportFields = {}): FormData {
  const form = new FormData();
  if (fields.mapping !== undefined) form.set("mapping", JSON.stringify(fields.mapping));
  if (fields.audienceId) form.set("audienceId", fields.audienceId);
  if (fields.newAudience) form.set("newAudience", fields.newAudience);
  if (fields.createAudiences !== undefined) form.set("createAudiences", fields.createAudiences ? "true" : "false");
  if (fields.onDuplicate) form.set("onDuplicate", fields.onDuplicate);
  form.set("file", file, name);
  return form;
}

const fileForm = (file: Blob, name: string) => {
  const form = new FormData();
  form.set("file", file, name);
  return form;
};

export const contactsApi = {
  audiences: (signal?: AbortSignal) => workspaceApi<AudienceList>("/audiences", { signal }),
  list: (query: ContactsQuery, signal?: AbortSignal) => workspaceApi<ContactsPage>(contactsPath(query), { signal }),
  create: (body: { name: string; email: string; role?: string; audienceIds: string[] }) =>
    workspaceApi<Contact>("/contacts", { method: "POST", json: body }),
  patch: (id: string, body: { role: string | null } | { phone: string | null }) =>
    workspaceApi<Contact>(`/contacts/${enc(id)}`, { method: "PATCH", json: body }),
  link: (id: string, body: { companyId: string | null } | { mode: "auto" }) =>
    workspaceApi<Contact>(`/contacts/${enc(id)}/company`, { method: "PATCH", json: body }),
  remove: (id: string) => workspaceApi<void>(`/contacts/${enc(id)}`, { method: "DELETE" }),
  removeMany: (ids: string[]) =>
    workspaceApi<{ deleted: number }>("/contacts/delete", { method: "POST", json: { ids } }),
  createAudience: (body: { name: string; color: string }) =>
    workspaceApi<Audience>("/audiences", { method: "POST", json: body }),
  saveAudience: (id: string, body: { name: string; color: string }) =>
    workspaceApi<Audience>(`/audiences/${enc(id)}`, { method: "PATCH", json: body }),
  deleteAudience: (id: string) => workspaceApi<void>(`/audiences/${enc(id)}`, { method: "DELETE" }),
  addMembers: (id: string, contactIds: string[]) =>
    workspaceApi<{ added: number }>(`/audiences/${enc(id)}/members`, { method: "POST", json: { contactIds } }),
  removeMembers: (id: string, contactIds: string[]) =>
    workspaceApi<{ removed: number }>(`/audiences/${enc(id)}/members/remove`, { method: "POST", json: { contactIds } }),
  preview: (file: Blob, name: string) =>
    workspaceApi<RestorePreview>("/contacts/import/preview", { method: "POST", body: fileForm(file, name) }),
  import: (file: Blob, name: string, fields?: ImportFields) =>
    workspaceApi<ImportResult>("/contacts/import", {
      method: "POST",
      body: fields ? importForm(file, name, fields) : fileForm(file, name),
    }),
  companies: (signal?: AbortSignal) =>
    workspaceApi<{ items: ContactCompany[]; total: number }>("/companies", { signal }),
};

export const SESSION_ENDED_DOWNLOAD = "Your session has ended. Sign in again to download.";

/** The failure of an export, with the message the page shows. */
export class ExportError extends Error {}

/** Hands bytes to the page's download handling: a hidden link with the name, released after 1 s. */
export function downloadBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/** Downloads every contact (or one audience's) as CSV or vCard; resolves with the file name. */
export async function exportContacts(format: "csv" | "vcf", audienceId?: string | null): Promise<string> {
  const p = new URLSearchParams({ format });
  if (audienceId) p.set("audience", audienceId);
  const headers: Record<string, string> = {};
  const token = workspaceToken();
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  const answer = await fetch(workspaceApiUrl(`/contacts/export?${p.toString()}`), { headers });
  if (!answer.ok) {
    let body: unknown;
    try {
      body = await answer.json();
    } catch {
      body = undefined;
    }
    if (checkSession(answer.status, body) !== null) throw new ExportError(SESSION_ENDED_DOWNLOAD);
    const message =
      typeof body === "object" && body !== null && typeof (body as { message?: unknown }).message === "string"
        ? failureMessage(answer.status, body)
        : null;
    throw new ExportError(message ?? `Could not download your contacts (${answer.status}). Try again in a moment.`);
  }
  const name = dispositionFileName(answer.headers.get("Content-Disposition")) ?? datedExportName(format);
  downloadBlob(await answer.blob(), name);
  return name;
}

/** The message a failure shows: the client error's own, else the fixed text. */
export const messageOr = (e: unknown, fallback: string) =>
  e instanceof Error && e.message && e.name !== "AbortError" ? e.message : fallback;
