// Writes of Settings' controls. Each control writes at once; while its write runs it shows the
// value asked for, and afterwards whatever is stored: the refetched value after a success, the old
// one after a failure.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import type { ActionResult } from "../engine/actions";
import { mailClient } from "../engine/client";
import type { SettingKey } from "../engine/contract";
import { AFTER_ACTION, engineQueries, type AfterAction } from "../engine/queries";

/** Values being written, by key, each with the write that set it (a newer write wins). */
function usePending<K extends string, V>() {
  const [pending, setPending] = useState<Partial<Record<K, { value: V; write: number }>>>({});
  const writes = useRef(0);
  const start = (key: K, value: V) => {
    const write = ++writes.current;
    setPending((p) => ({ ...p, [key]: { value, write } }));
    return () =>
      setPending((p) => {
        if (p[key]?.write !== write) return p;
        const rest = { ...p };
        delete rest[key];
        return rest;
      });
  };
  return { pending, start };
}

/** Runs a write, then waits for the reads it makes stale to come back before the display lets go. */
async function settle(call: () => Promise<unknown>, after: () => Promise<unknown>): Promise<ActionResult<null>> {
  try {
    await call();
  } catch (error) {
    return { ok: false, error };
  }
  await after();
  return { ok: true, value: null };
}

export function useSettings() {
  const queryClient = useQueryClient();
  const settings = useQuery(engineQueries.settings());
  const { pending, start } = usePending<SettingKey, string>();
  return {
    /** The value shown: the one being written, else the stored one, else the page's default. */
    value: (key: SettingKey, fallback: string): string => pending[key]?.value ?? settings.data?.[key] ?? fallback,
    async write(key: SettingKey, value: string): Promise<ActionResult<null>> {
      const done = start(key, value);
      const result = await settle(
        () => mailClient.setSetting(key, value),
        () => AFTER_ACTION.setSetting!(queryClient, [key, value], null),
      );
      done();
      return result;
    },
  };
}

type AccountSwitch = "setNotify" | "setAskPassword";

/** A per-account switch (notify, ask for the password): the same pattern over ["accounts"]. */
export function useAccountSwitch(member: AccountSwitch) {
  const queryClient = useQueryClient();
  const { pending, start } = usePending<string, boolean>();
  return {
    value: (accountId: string, stored: boolean): boolean => pending[accountId]?.value ?? stored,
    async write(accountId: string, on: boolean): Promise<void> {
      const done = start(accountId, on);
      const after = AFTER_ACTION[member] as AfterAction<AccountSwitch>;
      await settle(
        () => mailClient[member](accountId, on),
        () => after(queryClient, [accountId, on], null),
      );
      done();
    },
  };
}
