// The mail desk's formatter beside its table: the list's sync line.
import { t } from "../mail/texts";
import { relativeTime } from "./format";

/** The mail list's "updated …" line. */
export function syncLine(lastSync: number | null, offline: boolean, now: number, locale?: string): string {
  if (offline) return t("list.offline");
  if (lastSync === null) return t("list.checking");
  const seconds = Math.round((now - lastSync) / 1000);
  if (seconds < 60) return t("list.updatedJustNow");
  const minutes = Math.round(seconds / 60);
  if (minutes === 1) return t("list.updatedMinute");
  if (minutes < 60) return t("list.updatedMinutes", { minutes });
  return t("list.updatedAt", { time: relativeTime(lastSync, now, locale) });
}
