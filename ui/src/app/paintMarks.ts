// The moments of the start a person sees, as performance marks the start-up benchmark reads
// (bench/startup_bench.cpp): each is set once per page, after the frame that shows it is painted.
import { useEffect } from "react";

/** The mail list shows its first answer: rows, or the empty state of the folder. */
export const FIRST_ROWS_MARK = "kw-first-rows";
/** The first screen other than the blank start: the slides with their picture, or the sign-in. */
export const FIRST_SCREEN_MARK = "kw-first-screen";

const set = new Set<string>();

/**
 * Marks `name` once: a frame is asked for now, and the mark is set from a task queued in it, so
 * it falls after that frame's paint.
 */
export function markPainted(name: string): void {
  if (set.has(name)) return;
  set.add(name);
  requestAnimationFrame(() => setTimeout(() => performance.mark(name), 0));
}

/** Marks `name` once `ready` holds, after what was committed with it is painted. */
export function usePaintedMark(name: string, ready: boolean): void {
  useEffect(() => {
    if (ready) markPainted(name);
  }, [name, ready]);
}
