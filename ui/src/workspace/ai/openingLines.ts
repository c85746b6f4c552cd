// Opening lines for Write to many: written by the service's AI when it has one, else by the
// bridge's from the facts the service hands back with its 503.
import { WorkspaceApiError, workspaceApi } from "../client";
import { AiBridgeClient, BridgeError, isAbort, isLoopbackPage, readBridgeUrl, readPaired, setPaired } from "./bridge";
import { agentApi } from "../agent/settings";
import { MIN_VERSION } from "./probe";

export type WriterKind = "checking" | "server" | "bridge" | "none";

export const OPENING_TEXT = {
  old: "Your AI bridge file is from an older version. Stop it, download it again from AI assist in a template, and start it again.",
  noProvider: "The AI bridge found neither Claude Code nor Codex on this computer.",
  denied: "Not allowed. The answer in the terminal was no.",
  noBridge:
    "No AI bridge answered on this computer. Start it from AI assist in any template, then press Connect again.",
  noAi: "No AI is available.",
} as const;

export interface BridgeTarget {
  bridge: true;
  address: string;
  provider: string;
  model: string;
}

export interface OpeningRecipient {
  id: string;
  contactId: string;
  companyId: string | null;
  offerId?: string | null;
  sendable: boolean;
  leftOut: boolean;
  editedByHand: boolean;
}

export interface WriterEnv {
  serverProviders: () => Promise<{ installed: boolean }[]>;
  loopbackPage: () => boolean;
  address: () => string;
}

const defaultEnv: WriterEnv = {
  serverProviders: () => agentApi.providers(),
  loopbackPage: () => isLoopbackPage(),
  address: readBridgeUrl,
};

export const WRITE_AT_ONCE = 2;

export class OpeningLineWriter {
  kind: WriterKind = "checking";
  target: BridgeTarget | null = null;
  private readonly env: WriterEnv;
  private controller: AbortController | null = null;

  constructor(env: Partial<WriterEnv> = {}) {
    this.env = { ...defaultEnv, ...env };
  }

  /** Settles the kind: server when it has an AI, else a quiet try of the bridge where allowed. */
  async open(): Promise<WriterKind> {
    this.kind = "checking";
    const providers = await this.env.serverProviders().catch(() => []);
    if (providers.some((p) => p.installed)) return (this.kind = "server");
    if (this.env.loopbackPage() || readPaired()) {
      const target = await this.connect(true).catch(() => null);
      if (target) return (this.kind = "bridge");
    }
    return (this.kind = "none");
  }

  /** Connects the bridge; quiet attempts give up (null) where interactive ones reject with a text. */
  async connect(quiet: boolean): Promise<BridgeTarget | null> {
    const address = this.env.address();
    const client = new AiBridgeClient(address);
    try {
      const ping = await client.ping(quiet);
      if (!ping.paired) {
        if (quiet && !this.env.loopbackPage()) return null;
        await client.pair();
      }
      const facts = await client.providers();
      if (facts.bridge.version < MIN_VERSION.openingLines) {
        if (quiet) return null;
        throw new Error(OPENING_TEXT.old);
      }
      const p = facts.providers.find((x) => x.installed);
      if (!p) {
        if (quiet) return null;
        throw new Error(OPENING_TEXT.noProvider);
      }
      setPaired(true);
      this.target = {
        bridge: true,
        address: client.address,
        provider: p.id,
        model: p.defaultModel ?? p.models[0]?.id ?? "",
      };
      this.kind = "bridge";
      return this.target;
    } catch (e) {
      if (quiet) return null;
      if (e instanceof BridgeError && e.code === "denied") {
        setPaired(false);
        throw new Error(OPENING_TEXT.denied, { cause: e });
      }
      if (e instanceof BridgeError || isAbort(e) || e instanceof TypeError)
        throw new Error(OPENING_TEXT.noBridge, { cause: e });
      throw e;
    }
  }

  /** One line for one contact of one company. */
  async write(
    companyId: string,
    contactId: string,
    offerId: string | null,
    avoid: string[],
    signal?: AbortSignal,
  ): Promise<string> {
    try {
      const answer = await workspaceApi<{ line?: unknown }>(
        `/companies/${encodeURIComponent(companyId)}/opening-line`,
        { method: "POST", json: { contactId, offerId, avoid }, signal },
      );
      if (typeof answer?.line !== "string" || answer.line.trim() === "") throw new Error(OPENING_TEXT.noAi);
      return answer.line;
    } catch (e) {
      if (!(e instanceof WorkspaceApiError) || e.status !== 503) throw e;
      const facts = (e.body as { error?: { detail?: { facts?: unknown } } } | undefined)?.error?.detail?.facts;
      if (this.kind !== "bridge" || this.target === null || facts === undefined || facts === null)
        throw new Error(OPENING_TEXT.noAi, { cause: e });
      const line = await new AiBridgeClient(this.target.address).openingLine(
        { provider: this.target.provider, model: this.target.model, facts, avoid },
        signal,
      );
      return line.line;
    }
  }

  /**
   * Lines for everyone who may get one (a company, sendable, not left out, not edited by hand), two
   * at a time. A failed line is skipped; `onProgress` counts every finished recipient. Stop aborts.
   */
  async writeAll(
    recipients: OpeningRecipient[],
    avoid: string[],
    onLine: (recipientId: string, line: string) => void,
    onProgress: (done: number, total: number) => void = () => {},
  ): Promise<void> {
    const todo = recipients.filter((r) => r.companyId !== null && r.sendable && !r.leftOut && !r.editedByHand);
    const controller = new AbortController();
    this.controller = controller;
    let next = 0;
    let done = 0;
    const lane = async () => {
      while (!controller.signal.aborted && next < todo.length) {
        const r = todo[next++];
        try {
          onLine(r.id, await this.write(r.companyId!, r.contactId, r.offerId ?? null, avoid, controller.signal));
        } catch (e) {
          if (isAbort(e) || controller.signal.aborted) return;
        }
        onProgress(++done, todo.length);
      }
    };
    await Promise.all(Array.from({ length: Math.min(WRITE_AT_ONCE, todo.length) }, lane));
    if (this.controller === controller) this.controller = null;
  }

  stop(): void {
    this.controller?.abort();
  }
}
