// The page's road to the native side. Inside the webview the shell's user script defines
// `window.__KW__` before any page script runs. Outside it only a test build (the development
// server, the test pages, the unit tests) talks to the DevBridge test server; the product page
// never does: without the shell it has no road at all, and every call fails with "bridge_missing".
import { devBridge, type DevBridge } from "./devbridge";

/** What the shell's user script places on the window. */
export interface ShellBridge {
  /** Runs a shell command; resolves with its "ok" value, rejects with its "err" value. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a shell event; the returned function unsubscribes. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** The shell's OS facts word ("linux" here). */
  platform: string;
}

declare global {
  interface Window {
    __KW__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KW__;
}

export type Road = { kind: "shell"; shell: ShellBridge } | { kind: "dev"; dev: DevBridge } | { kind: "none" };

export function road(): Road {
  const shell = shellBridge();
  if (shell) return { kind: "shell", shell };
  // A constant of the build: in the product build this branch, and DevBridge with it, is gone.
  if (__KW_DEV_BRIDGE__) return { kind: "dev", dev: devBridge() };
  return { kind: "none" };
}
