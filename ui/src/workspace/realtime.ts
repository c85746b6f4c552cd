// The workspace's real-time socket, one per page: open while someone listens, authenticated by the
// token cookie, watched by a silence timer and reconnected with back-off. The desktop page has no
// token cookie and its policy admits no socket, so there it stays unconnected.
import { WORKSPACE_API_BASE, workspaceToken } from "./client";

export const NO_TOKEN_RETRY_MS = 60000;
export const REFUSED_RETRY_MS = 60000;
export const DEFAULT_HEARTBEAT_MS = 25000;
export const SILENCE_FACTOR = 2.5;
export const LAST_SUBSCRIBER_CLOSE_MS = 2000;
/** Close codes after which the service does not want the socket back soon. */
export const REFUSED_CLOSE_CODES: readonly number[] = [4000, 4001, 4401];

export type RealtimeMessage = Record<string, unknown> & { type?: unknown };
export type MessageListener = (message: RealtimeMessage) => void;
export type StatusListener = (connected: boolean) => void;

/** What the socket needs of its page; tests hand in fakes. */
export interface RealtimeEnv {
  createSocket(url: string): WebSocket;
  token(): string | null;
  random(): number;
  /** Registers the "online" and "visible" wakes; called once. */
  onWake(wake: () => void): void;
}

const browserEnv: RealtimeEnv = {
  createSocket: (url) => new WebSocket(url),
  token: () => workspaceToken(),
  random: Math.random,
  onWake(wake) {
    window.addEventListener("online", wake);
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") wake();
    });
  },
};

/** "{base}/v1/realtime" with the scheme turned to ws or wss. */
export function realtimeUrl(base: string): string {
  return `${base.replace(/\/+$/, "").replace(/^http/i, "ws")}/v1/realtime`;
}

interface Subscriber {
  onMessage: MessageListener;
  onStatus?: StatusListener;
}

export class RealtimeSocket {
  private readonly env: RealtimeEnv;
  private readonly url: string;
  private subscribers = new Set<Subscriber>();
  private socket: WebSocket | null = null;
  private attempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private silenceTimer: ReturnType<typeof setTimeout> | null = null;
  private closeTimer: ReturnType<typeof setTimeout> | null = null;
  private heartbeatMs = DEFAULT_HEARTBEAT_MS;
  private connected = false;
  private flags = { inbox: false, sandboxes: false, mailbox: false };
  private wakesRegistered = false;

  constructor(base: string = WORKSPACE_API_BASE, env: RealtimeEnv = browserEnv) {
    this.url = realtimeUrl(base);
    this.env = env;
  }

  isConnected = () => this.connected;
  isInboxLive = () => this.connected && this.flags.inbox;
  isSandboxesLive = () => this.connected && this.flags.sandboxes;
  isMailboxLive = () => this.connected && this.flags.mailbox;

  subscribe(onMessage: MessageListener, onStatus?: StatusListener): () => void {
    const sub: Subscriber = { onMessage, onStatus };
    this.subscribers.add(sub);
    if (this.closeTimer !== null) {
      clearTimeout(this.closeTimer);
      this.closeTimer = null;
    }
    if (onStatus && this.connected) {
      queueMicrotask(() => {
        if (this.subscribers.has(sub) && this.connected) onStatus(true);
      });
    }
    if (!this.wakesRegistered) {
      this.wakesRegistered = true;
      this.env.onWake(() => {
        if (this.socket !== null || this.subscribers.size === 0) return;
        this.clearRetry();
        this.attempt = 0;
        this.connect();
      });
    }
    if (this.socket === null && this.retryTimer === null) this.connect();
    return () => {
      if (!this.subscribers.delete(sub) || this.subscribers.size > 0) return;
      this.closeTimer = setTimeout(() => {
        this.closeTimer = null;
        if (this.subscribers.size > 0) return;
        this.clearRetry();
        const s = this.socket;
        if (s) s.close(1000);
      }, LAST_SUBSCRIBER_CLOSE_MS);
    };
  }

  private clearRetry() {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private retryIn(ms: number) {
    this.clearRetry();
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.subscribers.size > 0 && this.socket === null) this.connect();
    }, ms);
  }

  /** The back-off's next delay: e = min(30000, 1000 × 2^attempt), then a delay within [e/2, e]. */
  private backoffMs(): number {
    const e = Math.min(30000, 1000 * 2 ** this.attempt);
    this.attempt++;
    return Math.round(e / 2 + (e / 2) * this.env.random());
  }

  private connect() {
    const token = this.env.token();
    if (token === null) {
      this.retryIn(NO_TOKEN_RETRY_MS);
      return;
    }
    let socket: WebSocket;
    try {
      socket = this.env.createSocket(this.url);
    } catch {
      this.retryIn(this.backoffMs());
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket === socket) socket.send(JSON.stringify({ type: "auth", token }));
    };
    socket.onmessage = (e: MessageEvent) => {
      if (this.socket === socket) this.receive(e.data);
    };
    socket.onclose = (e: CloseEvent) => {
      if (this.socket === socket) this.closed(e.code);
    };
  }

  private armSilence() {
    if (this.silenceTimer !== null) clearTimeout(this.silenceTimer);
    const socket = this.socket;
    this.silenceTimer = setTimeout(() => {
      this.silenceTimer = null;
      if (socket !== null && this.socket === socket) socket.close();
    }, this.heartbeatMs * SILENCE_FACTOR);
  }

  private receive(data: unknown) {
    let message: RealtimeMessage;
    try {
      const parsed: unknown = JSON.parse(String(data));
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return;
      message = parsed as RealtimeMessage;
    } catch {
      return;
    }
    if (message.type === "ready") {
      this.attempt = 0;
      this.flags = {
        inbox: message.inbox === true,
        sandboxes: message.sandboxes === true,
        mailbox: message.mailbox === true,
      };
      const hb = message.heartbeatMs;
      this.heartbeatMs = typeof hb === "number" && hb > 0 ? hb : DEFAULT_HEARTBEAT_MS;
      this.armSilence();
      this.setConnected(true);
    } else if (this.connected) {
      this.armSilence();
    }
    // A copy, so a listener may unsubscribe while it is called.
    for (const sub of [...this.subscribers]) {
      try {
        sub.onMessage(message);
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  private setConnected(on: boolean) {
    const changed = this.connected !== on;
    this.connected = on;
    if (!on) this.flags = { inbox: false, sandboxes: false, mailbox: false };
    if (!changed && on) return;
    for (const sub of [...this.subscribers]) {
      try {
        sub.onStatus?.(on);
      } catch {
        // as above
      }
    }
  }

  private closed(code: number) {
    if (this.silenceTimer !== null) clearTimeout(this.silenceTimer);
    this.silenceTimer = null;
    this.socket = null;
    this.setConnected(false);
    if (this.subscribers.size === 0) return;
    this.retryIn(REFUSED_CLOSE_CODES.includes(code) ? REFUSED_RETRY_MS : this.backoffMs());
  }
}

let pageSocket: RealtimeSocket | null = null;

/** The page's one socket. */
export function realtimeSocket(): RealtimeSocket {
  pageSocket ??= new RealtimeSocket();
  return pageSocket;
}
