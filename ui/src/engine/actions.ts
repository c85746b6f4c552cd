// The action helper of the screens: runs an engine call (or any call of the client), applies what
// the action changes in the query cache, and on failure shows the error as the flash the screens
// share: "!" followed by its errorText.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useMemo } from "react";
import { mailClient } from "./client";
import type { EngineMember, EngineMembers, EngineResult } from "./contract";
import { errorText, isEngineError } from "./errors";
import { AFTER_ACTION, type AfterAction } from "./queries";

export interface ActionEnv {
  queryClient: QueryClient;
  /** Sets the page's flash line; a text beginning with "!" is an error. */
  flash: (text: string) => void;
}

export type ActionResult<T> = { ok: true; value: T } | { ok: false; error: unknown };

export interface ActionOptions {
  /** Failures the screen handles itself (a cancelled sign-in, a code step): no flash. */
  silent?: (error: unknown) => boolean;
}

/** Failures that say the same thing every time: flashed once per page, not after every action. */
const ONCE_PER_PAGE = new Set(["bridge_missing"]);
const shownOnce = new Set<string>();

/** The flash for a failure, or null when it has been shown already. */
export function failureFlash(error: unknown): string | null {
  if (isEngineError(error) && ONCE_PER_PAGE.has(error.code)) {
    if (shownOnce.has(error.code)) return null;
    shownOnce.add(error.code);
  }
  return `!${errorText(error)}`;
}

export async function runAction<T>(
  env: ActionEnv,
  call: () => Promise<T>,
  options: ActionOptions = {},
): Promise<ActionResult<T>> {
  try {
    return { ok: true, value: await call() };
  } catch (error) {
    if (!options.silent?.(error)) {
      const text = failureFlash(error);
      if (text !== null) env.flash(text);
    }
    return { ok: false, error };
  }
}

type Member<M extends EngineMember> = (...args: Parameters<EngineMembers[M]>) => Promise<EngineResult<M>>;

/** Runs one engine member; on success the cache follows (AFTER_ACTION), on failure the flash shows. */
export function runEngineAction<M extends EngineMember>(
  env: ActionEnv,
  member: M,
  args: Parameters<EngineMembers[M]>,
  options: ActionOptions = {},
): Promise<ActionResult<EngineResult<M>>> {
  return runAction<EngineResult<M>>(
    env,
    async (): Promise<EngineResult<M>> => {
      const value: EngineResult<M> = await (mailClient[member] as unknown as Member<M>)(...args);
      const after = AFTER_ACTION[member] as AfterAction<M> | undefined;
      // Marks the queries stale at once; their refetch runs on its own.
      void after?.(env.queryClient, args, value);
      return value;
    },
    options,
  );
}

/** The flash setter of the page (AppStore's, once it exists); screens get it through this context. */
export const FlashContext = createContext<((text: string) => void) | null>(null);

export function useActionEnv(): ActionEnv {
  const queryClient = useQueryClient();
  const flash = useContext(FlashContext);
  if (!flash) throw new Error("useActionEnv needs a FlashContext provider");
  return useMemo(() => ({ queryClient, flash }), [queryClient, flash]);
}

/** A screen's handle on one engine action: call it with the member's arguments. */
export function useEngineAction<M extends EngineMember>(member: M, options: ActionOptions = {}) {
  const env = useActionEnv();
  const { silent } = options;
  return useCallback(
    (...args: Parameters<EngineMembers[M]>) => runEngineAction(env, member, args, { silent }),
    [env, member, silent],
  );
}

/** Runs any call of the client (a shell command, a dialog) with the same failure flash. */
export function useAction() {
  const env = useActionEnv();
  return useCallback(<T>(call: () => Promise<T>, options: ActionOptions = {}) => runAction(env, call, options), [env]);
}
