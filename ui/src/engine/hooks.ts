import { useEffect, useEffectEvent } from "react";
import { listenEvent } from "./client";
import type { EngineEventOf, EngineEventType, ShellEvents } from "./contract";
import { isClientError } from "./errors";
import { isEngineEvent } from "./events";
import { EVENT, type EventName } from "./names";

/**
 * Hears a shell event while the calling component is mounted, always with the newest handler.
 * The subscription resolves later than the mount; a component gone by then still ends it, so no
 * handler outlives its screen.
 */
export function useShellEvent<N extends EventName>(name: N, handler: (payload: ShellEvents[N]) => void): void {
  const onEvent = useEffectEvent(handler);
  useEffect(() => {
    let live = true;
    const off = listenEvent(name, (payload) => {
      if (live) onEvent(payload);
    });
    off.catch((e: unknown) => {
      // A page without its bridge says so once, at its root; anything else is worth a trace.
      if (!isClientError(e, "bridge_missing")) console.error(e);
    });
    return () => {
      live = false;
      off.then(
        (unsubscribe) => unsubscribe(),
        () => {},
      );
    };
  }, [name]);
}

/** Hears engine events of the given types (the "core-event" payloads), typed by their type. */
export function useEngineEvent<T extends EngineEventType>(
  types: T | readonly T[],
  handler: (event: EngineEventOf<T>) => void,
): void {
  const wanted: readonly string[] = typeof types === "string" ? [types] : types;
  useShellEvent(EVENT.coreEvent, (event: unknown) => {
    if (isEngineEvent(event) && wanted.includes(event.type)) handler(event as EngineEventOf<T>);
  });
}
