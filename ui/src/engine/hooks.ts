import { useEffect, useRef } from "react";
import { listenEvent } from "./client";

/**
 * Hears a shell event while the calling component is mounted. The subscription resolves later
 * than the mount; a component gone by then still ends it, so no handler outlives its screen.
 */
export function useShellEvent<T = unknown>(name: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let live = true;
    const off = listenEvent<T>(name, (payload) => live && latest.current(payload));
    return () => {
      live = false;
      void off.then((unsubscribe) => unsubscribe());
    };
  }, [name]);
}
