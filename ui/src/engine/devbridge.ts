// How the page talks to an engine when it runs in an ordinary browser, outside the shell's webview:
// `mail` calls go to a local test server, the other shell commands answer with harmless constants.
// Test tooling only: the product build leaves this module out (bridge.ts).
import { clientError } from "./errors";
import { COMMAND, EVENT } from "./names";

export const DEV_BRIDGE_BASE = "http://127.0.0.1:1430";

/** What DevBridge needs from the browser, so tests can hand in fakes. */
export interface DevBridgeEnv {
  fetch: typeof fetch;
  EventSource: { new (url: string): Pick<EventSource, "onmessage" | "close"> };
  storage: Pick<Storage, "getItem"> | undefined;
  target: Pick<Window, "addEventListener" | "removeEventListener">;
  confirm: (message: string) => boolean;
  open: (url: string, target: string, features: string) => unknown;
}

const DEFAULT_UPDATE_STATUS = {
  support: { mode: "off", install: "dev" },
  currentVersion: "0.1.0",
  state: { state: "idle" },
};

const NOTIFICATION_STATUS = { state: "unknown", banners: true, sound: true, error: null };

/** Developers set this local-storage key to try update states without a shell. */
export const UPDATE_OVERRIDE_KEY = "kw-update";

type Handler = (payload: unknown) => void;

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export class DevBridge {
  private readonly coreListeners = new Set<Handler>();
  private coreSource: Pick<EventSource, "onmessage" | "close"> | null = null;

  constructor(
    private readonly env: DevBridgeEnv,
    readonly base: string = DEV_BRIDGE_BASE,
  ) {}

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    switch (cmd) {
      case COMMAND.mail:
        return this.call(args);
      case COMMAND.fileBytes:
        return this.fileBytes(args);
      case COMMAND.saveFile:
        return Promise.resolve(false);
      case COMMAND.apiOrigin:
        return Promise.resolve("http://localhost:4000/v1");
      case COMMAND.updateStatus:
      case COMMAND.updateCheck:
        return Promise.resolve(this.updateStatus());
      case COMMAND.notificationStatus:
      case COMMAND.notificationTest:
        return Promise.resolve({ ...NOTIFICATION_STATUS });
      default:
        return Promise.resolve(null);
    }
  }

  listen(event: string, handler: Handler): () => void {
    if (event === EVENT.coreEvent) return this.listenCore(handler);
    if (event === EVENT.updateState) return () => {};
    if (event === EVENT.focusChanged) {
      const focus = () => handler(true);
      const blur = () => handler(false);
      this.env.target.addEventListener("focus", focus);
      this.env.target.addEventListener("blur", blur);
      return () => {
        this.env.target.removeEventListener("focus", focus);
        this.env.target.removeEventListener("blur", blur);
      };
    }
    const name = `kw-host:${event}`;
    const wrapped = (e: Event) => handler((e as CustomEvent).detail);
    this.env.target.addEventListener(name, wrapped);
    return () => this.env.target.removeEventListener(name, wrapped);
  }

  ask(message: string): Promise<boolean> {
    return Promise.resolve(this.env.confirm(message));
  }

  openUrl(url: string): Promise<void> {
    this.env.open(url, "_blank", "noopener");
    return Promise.resolve();
  }

  partUrlBase(): string {
    return `${this.base}/part/`;
  }

  private async call(body: Record<string, unknown>): Promise<unknown> {
    let text: string;
    try {
      text = JSON.stringify(body);
    } catch (e) {
      throw clientError("bad_arguments", e instanceof Error ? e.message : String(e));
    }
    const res = await this.env.fetch(`${this.base}/call`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: text,
    });
    const answer: unknown = await res.json();
    if (isPlainObject(answer) && "err" in answer) throw answer.err;
    if (res.status !== 200) throw answer;
    return isPlainObject(answer) ? answer.ok : undefined;
  }

  private async fileBytes(args: Record<string, unknown>): Promise<Uint8Array> {
    const part = (v: unknown) => encodeURIComponent(String(v));
    const url = `${this.base}/file/${part(args.accountId)}/${part(args.partId)}?filename=${part(args.filename)}`;
    const res = await this.env.fetch(url);
    if (!res.ok) {
      const text = await res.text();
      let body: unknown;
      try {
        body = JSON.parse(text);
      } catch {
        throw { code: "network", message: `The file could not be read (${res.status}).` };
      }
      throw body;
    }
    return new Uint8Array(await res.arrayBuffer());
  }

  private updateStatus(): Record<string, unknown> {
    let override: unknown;
    try {
      override = JSON.parse(this.env.storage?.getItem(UPDATE_OVERRIDE_KEY) ?? "null");
    } catch {
      override = null; // unreadable JSON gives the default
    }
    return { ...structuredClone(DEFAULT_UPDATE_STATUS), ...(isPlainObject(override) ? override : {}) };
  }

  private listenCore(handler: Handler): () => void {
    this.coreListeners.add(handler);
    if (!this.coreSource) {
      const source = new this.env.EventSource(`${this.base}/events`);
      source.onmessage = (e: MessageEvent) => {
        let payload: unknown;
        try {
          payload = JSON.parse(String(e.data));
        } catch {
          return; // a broken line from a test server is not an event
        }
        // One listener that throws must not keep the event from the others.
        for (const l of [...this.coreListeners]) {
          try {
            l(payload);
          } catch (err) {
            console.error(err);
          }
        }
      };
      this.coreSource = source;
    }
    return () => {
      this.coreListeners.delete(handler);
    };
  }
}

let defaultBridge: DevBridge | null = null;

/** The page's DevBridge on the real browser globals, made on first use. */
export function devBridge(): DevBridge {
  defaultBridge ??= new DevBridge({
    fetch: (...a) => globalThis.fetch(...a),
    EventSource: globalThis.EventSource,
    storage: globalThis.localStorage,
    target: window,
    confirm: (m) => window.confirm(m),
    open: (u, t, f) => window.open(u, t, f),
  });
  return defaultBridge;
}
