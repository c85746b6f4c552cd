// The desktop update state as the page shows it: its texts, whether the bar shows, and the shared
// query kept current with the shell's "update-state" events.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { invokeCommand } from "../engine/client";
import type { UpdateStatus } from "../engine/contract";
import { isClientError } from "../engine/errors";
import { subscribeUpdateState } from "../engine/events";
import { COMMAND } from "../engine/names";
import { engineQueries } from "../engine/queries";
import { queryKeys } from "../engine/query";
import { clockTime } from "../texts/format";
import { builtKeyText } from "../texts/translate";
import { t } from "./texts";

export type UpdateState = UpdateStatus["state"];

/** The line under the channel: what the updater is doing. */
export function updateStateText(state: UpdateState, locale?: string): string {
  switch (state.state) {
    case "idle":
      return t("update.idle");
    case "checking":
      return t("update.checking");
    case "upToDate":
      return t("update.upToDate", { time: clockTime(state.checkedAt, locale) });
    case "downloading":
      return typeof state.total === "number" && state.total > 0
        ? t("update.downloadingPct", {
            version: state.version,
            pct: Math.min(100, Math.round((state.received / state.total) * 100)),
          })
        : t("update.downloading", { version: state.version });
    case "ready":
      return t("update.ready", { version: state.version });
    case "refused":
      return t("update.refused", { version: state.version });
    case "failed":
      return t("update.failed");
    default:
      return "";
  }
}

/** The line of an install that a package manager or store keeps up to date. */
export function managedText(install: string): string {
  return builtKeyText("update.managed.", install) ?? t("update.managed.unknown");
}

/** The version the bar offers, or null when it stays hidden. */
export function readyVersion(status: UpdateStatus | undefined, later: readonly string[]): string | null {
  if (status?.support?.mode !== "inApp" || status.state?.state !== "ready") return null;
  return later.includes(status.state.version) ? null : status.state.version;
}

/** The bar's second sentence: system packages ask for the computer's password to install. */
export function readyBodyKey(install: string) {
  return install === "deb" || install === "rpm" ? "update.readyBodyPackage" : "update.readyBody";
}

/** ["update"], kept in step with the states the shell pushes while the caller is mounted. */
export function useUpdateStatus() {
  const queryClient = useQueryClient();
  useEffect(() => {
    const off = subscribeUpdateState(queryClient);
    off.catch((e: unknown) => {
      if (!isClientError(e, "bridge_missing")) console.error(e);
    });
    return () => {
      off.then(
        (end) => end(),
        () => {},
      );
    };
  }, [queryClient]);
  return useQuery(engineQueries.update());
}

/** Checks now; the answer replaces ["update"]. */
export async function checkForUpdate(queryClient: QueryClient): Promise<void> {
  const status = await invokeCommand(COMMAND.updateCheck);
  queryClient.setQueryData(queryKeys.update(), status);
}

export const restartForUpdate = () => invokeCommand(COMMAND.updateRestart);
