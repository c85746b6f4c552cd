// The companies and offers routes of the workspace API.
import { workspaceApi } from "../client";
import type { Company, Offer } from "./model";

const seg = (s: string) => encodeURIComponent(s);

export interface CompanyList {
  items: Company[];
  total: number;
}

export interface PeopleAnswer extends Company {
  added?: { personId: string; outcome: string; filled?: string[] }[];
  skippedNoEmail?: number;
}

export interface ImportColumn {
  index: number;
  header: string;
  samples: string[];
  target: string;
}

export interface ImportPreview {
  columns: ImportColumn[];
  totalRows: number;
  hasHeader: boolean;
  sampleRows: string[][];
  counts: { new: number; existing: number; refused: number };
}

export interface ImportResult {
  imported: number;
  updated: number;
  skipped: number;
  refused: { line: number; website: string | null; reason: string }[];
  enrichQueued: number;
  enrichNotQueued: number;
  enrichMax: number;
}

export interface NewCompany {
  website: string;
  name?: string;
  enrich: boolean;
  sources?: string[];
  country?: string;
}

export const companiesApi = {
  list: (q: string, signal?: AbortSignal) =>
    workspaceApi<CompanyList>(`/companies${q.trim() ? `?q=${encodeURIComponent(q.trim())}` : ""}`, { signal }),
  create: (body: NewCompany) =>
    workspaceApi<{ company: Company; existing: boolean }>("/companies", { method: "POST", json: body }),
  get: (id: string, signal?: AbortSignal) => workspaceApi<Company>(`/companies/${seg(id)}`, { signal }),
  patch: (id: string, body: unknown) => workspaceApi<Company>(`/companies/${seg(id)}`, { method: "PATCH", json: body }),
  remove: (id: string) => workspaceApi<void>(`/companies/${seg(id)}`, { method: "DELETE" }),
  enrich: (id: string) => workspaceApi<Company>(`/companies/${seg(id)}/enrich`, { method: "POST" }),
  review: (id: string) => workspaceApi<Company>(`/companies/${seg(id)}/review`, { method: "POST" }),
  addFound: (id: string, personId: string, audienceId: string | null) =>
    workspaceApi<PeopleAnswer>(`/companies/${seg(id)}/people-found/${seg(personId)}/add`, {
      method: "POST",
      json: { audienceId },
    }),
  dismissFound: (id: string, personId: string) =>
    workspaceApi<PeopleAnswer>(`/companies/${seg(id)}/people-found/${seg(personId)}/dismiss`, { method: "POST" }),
  addAllFound: (id: string, audienceId: string | null) =>
    workspaceApi<PeopleAnswer>(`/companies/${seg(id)}/people-found/add-all`, { method: "POST", json: { audienceId } }),
  preview: (file: Blob, mapping: Record<string, string> | null, signal?: AbortSignal) => {
    const form = new FormData();
    if (mapping) form.append("mapping", JSON.stringify(mapping));
    form.append("file", file, "companies.csv");
    return workspaceApi<ImportPreview>("/companies/import/preview", { method: "POST", body: form, signal });
  },
  import: (file: Blob, mapping: Record<string, string>, onDuplicate: "skip" | "update", enrich: boolean) => {
    const form = new FormData();
    form.append("mapping", JSON.stringify(mapping));
    form.append("onDuplicate", onDuplicate);
    form.append("enrich", enrich ? "true" : "false");
    form.append("file", file, "companies.csv");
    return workspaceApi<ImportResult>("/companies/import", { method: "POST", body: form });
  },
  offers: (signal?: AbortSignal) => workspaceApi<{ items: Offer[] }>("/company-offers", { signal }),
  createOffer: (body: Omit<Offer, "id">) => workspaceApi<Offer>("/company-offers", { method: "POST", json: body }),
  updateOffer: (id: string, body: Omit<Offer, "id">) =>
    workspaceApi<Offer>(`/company-offers/${seg(id)}`, { method: "PATCH", json: body }),
  removeOffer: (id: string) => workspaceApi<void>(`/company-offers/${seg(id)}`, { method: "DELETE" }),
  uploadLogo: (id: string, body: { base64: string; mimeType: string; name: string }) =>
    workspaceApi<Company>(`/companies/${seg(id)}/logo`, { method: "POST", json: body }),
  logoFromUrl: (id: string, url: string) =>
    workspaceApi<Company>(`/companies/${seg(id)}/logo/url`, { method: "POST", json: { url } }),
  removeLogo: (id: string) => workspaceApi<Company>(`/companies/${seg(id)}/logo`, { method: "DELETE" }),
  audiences: () => workspaceApi<{ audiences: { id: string; name: string }[] }>("/audiences"),
  addContact: (body: { name: string; email: string; role?: string }) =>
    workspaceApi<unknown>("/contacts", { method: "POST", json: body }),
};

/** The message the service gave a failed request, else the fallback (the client's own "Request failed (500)" is no message). */
export function messageOf(error: unknown, fallback: string): string {
  if (
    error instanceof Error &&
    error.name === "ApiError" &&
    error.message &&
    !/^Request failed \(\d+\)$/.test(error.message)
  )
    return error.message;
  return fallback;
}

export const statusOf = (error: unknown) =>
  error instanceof Error && "status" in error ? Number((error as { status: unknown }).status) : 0;
