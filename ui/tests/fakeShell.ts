import { vi } from "vitest";
import type { ShellBridge } from "../src/engine/bridge";

/** A recording stand-in for the shell's window.__KW__. */
export function installFakeShell(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const shell: ShellBridge = {
    platform: "linux",
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    }),
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  window.__KW__ = shell;
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  return { shell, calls, emit, listeners };
}
