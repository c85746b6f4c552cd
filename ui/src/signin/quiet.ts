// Engine calls of the sign-in screens: they show their own errors in place, never as the flash,
// and the cache follows each success as it does for every action.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { runEngineAction, type ActionResult } from "../engine/actions";
import type { EngineMember, EngineMembers, EngineResult } from "../engine/contract";

export function useQuietAction() {
  const queryClient = useQueryClient();
  return useCallback(
    <M extends EngineMember>(
      member: M,
      ...args: Parameters<EngineMembers[M]>
    ): Promise<ActionResult<EngineResult<M>>> =>
      runEngineAction({ queryClient, flash: () => {} }, member, args, { silent: () => true }),
    [queryClient],
  );
}

export function codeOf(error: unknown): string | null {
  return typeof error === "object" && error !== null && typeof (error as { code?: unknown }).code === "string"
    ? (error as { code: string }).code
    : null;
}
