// "Enrich from website" through the bridge: the service hands out the company's context and a
// token, the bridge's AI reads the site, and the service stores what it found under that token.
import { workspaceApi } from "../client";
import { AiBridgeClient, readBridgeUrl } from "./bridge";
import type { Selection } from "./probe";
import { webAddress } from "./profileFields";
import { readAssistStream, workspaceStream, type AssistEvent, type AssistResult } from "./stream";

export const ENRICH_MESSAGE = "Enrich from website";
export const SAVING_STATUS = "Saving what it found";

const segment = (id: string) => encodeURIComponent(id);
const objectOr = (v: unknown): Record<string, unknown> | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** The apply body for a bridge answer. */
export function enrichApplyBody(token: string, answer: AssistResult, selection: Selection): Record<string, unknown> {
  const body: Record<string, unknown> = {
    token,
    patch: objectOr(answer.patch) ?? {},
    provider: typeof answer.provider === "string" && answer.provider !== "" ? answer.provider : selection.provider,
  };
  if (typeof answer.model === "string" && answer.model !== "") body.model = answer.model;
  body.reply = typeof answer.reply === "string" ? answer.reply : "";
  body.durationMs =
    typeof answer.durationMs === "number" && Number.isFinite(answer.durationMs) ? Math.round(answer.durationMs) : 0;
  if (answer.sources !== undefined) body.sources = answer.sources;
  if (Object.hasOwn(answer, "logo")) {
    body.logo = webAddress(objectOr(answer.logo)?.url);
  }
  if (Array.isArray(answer.people) && answer.people.length > 0) body.people = answer.people;
  if (Array.isArray(answer.social) && answer.socialPartial !== true) {
    body.social = answer.social.map((s) => objectOr(s)?.id).filter((id): id is string => typeof id === "string");
  }
  if (answer.categories !== undefined) body.categories = answer.categories;
  return body;
}

export interface EnrichOptions {
  onEvent?: (event: AssistEvent) => void;
  /** Gets the AI's answer before it is stored. */
  onAnswer?: (answer: AssistResult) => void;
  signal?: AbortSignal;
  bridge?: AiBridgeClient;
}

/** Runs the enrichment on the bridge and gives the updated company. */
export async function enrichViaBridge(
  company: { id: string },
  selection: Selection,
  options: EnrichOptions = {},
): Promise<unknown> {
  const onEvent = options.onEvent ?? (() => {});
  const ctx = await workspaceStream(
    `/companies/${segment(company.id)}/ai/context`,
    { message: ENRICH_MESSAGE, mode: "enrich" },
    onEvent,
    options.signal,
  );
  const token = typeof ctx.token === "string" ? ctx.token : "";
  const message = typeof ctx.message === "string" ? ctx.message : ENRICH_MESSAGE;
  const bridge = options.bridge ?? new AiBridgeClient(readBridgeUrl());
  const answer = await readAssistStream(
    await bridge.companyAssist(
      { provider: selection.provider, model: selection.model, message, context: ctx.context },
      options.signal,
    ),
    onEvent,
  );
  options.onAnswer?.(answer);
  onEvent({ type: "status", text: SAVING_STATUS });
  return workspaceApi(`/companies/${segment(company.id)}/enrich/apply`, {
    method: "POST",
    json: enrichApplyBody(token, answer, selection),
    signal: options.signal,
  });
}
