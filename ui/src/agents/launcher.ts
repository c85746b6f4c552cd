// Pollenroom's launcher status as the page knows it: one value for the whole page with listeners,
// fed by the shell's "pollenroom" event and one status question, and the start. Pollenroom itself
// is a separate local tool the shell runs and lays over the agents pane; the page only starts it,
// follows its status and tells the shell where to show it. Every shell call here may fail: a
// failure changes nothing.
import { createContext, useContext, useSyncExternalStore } from "react";
import { road } from "../engine/bridge";
import { invokeCommand, listenEvent } from "../engine/client";
import type { PollenroomStatus } from "../engine/contract";
import { COMMAND, EVENT } from "../engine/names";

/** The launcher's state: idle until started, then starting, open or error as the shell reports. */
export type LauncherStatus = { state: "idle" } | PollenroomStatus;

const IDLE: LauncherStatus = { state: "idle" };

function isText(v: unknown): v is string {
  return typeof v === "string";
}

/** A status as the shell sends it, or null for anything else (the page keeps what it has). */
export function readStatus(value: unknown): LauncherStatus | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  switch (v.state) {
    case "idle":
    case "starting":
    case "open":
      return { state: v.state };
    case "error": {
      if (!isText(v.title) || !isText(v.body)) return null;
      const status: LauncherStatus = { state: "error", title: v.title, body: v.body };
      const link = v.link as Record<string, unknown> | null | undefined;
      if (link && isText(link.label) && isText(link.url)) status.link = { label: link.label, url: link.url };
      if (isText(v.log)) status.log = v.log;
      return status;
    }
    default:
      return null;
  }
}

export interface Launcher {
  status(): LauncherStatus;
  set(next: LauncherStatus): void;
  /** Calls `listener` on every change; gives the function that stops it. */
  subscribe(listener: () => void): () => void;
  /** Subscribes to the shell's status feed once, then starts unless starting or open already. */
  start(): void;
  /** From an error: idle again, then start. */
  retry(): void;
  /** The placement last sent, as its JSON text ("" before the first). */
  placed: { text: string };
}

export function makeLauncher(): Launcher {
  let current: LauncherStatus = IDLE;
  let fed = false;
  const listeners = new Set<() => void>();

  const set = (next: LauncherStatus) => {
    current = next;
    for (const listener of [...listeners]) listener();
  };

  const feed = () => {
    if (fed) return;
    fed = true;
    void listenEvent(EVENT.pollenroom, (payload) => {
      const next = readStatus(payload);
      if (next) set(next);
    }).catch(() => {});
    void invokeCommand(COMMAND.pollenroomStatus)
      .then((answer) => {
        const next = readStatus(answer);
        if (next && current.state === "idle") set(next);
      })
      .catch(() => {});
  };

  const start = () => {
    feed();
    if (current.state === "starting" || current.state === "open") return;
    set({ state: "starting" });
    void invokeCommand(COMMAND.pollenroomStart).catch(() => {});
    // Outside the webview nothing will ever start.
    if (road().kind !== "shell") set(IDLE);
  };

  return {
    status: () => current,
    set,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    start,
    retry() {
      set(IDLE);
      start();
    },
    placed: { text: "" },
  };
}

/** The page's launcher; tests give the screens one of their own through the context. */
export const pageLauncher = makeLauncher();
export const LauncherContext = createContext<Launcher>(pageLauncher);

export function useLauncher(): Launcher {
  return useContext(LauncherContext);
}

export function useLauncherStatus(launcher: Launcher): LauncherStatus {
  return useSyncExternalStore(launcher.subscribe, launcher.status, launcher.status);
}
