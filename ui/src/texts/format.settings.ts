// The Settings dialog's formatter beside its table: when a device was last used.
import { t as translate } from "../settings/texts";
import { clockTime, relativeTime, startOfDay } from "./format";

/** When a signed-in device was last used. */
export function lastUsed(t: number, now: number, locale?: string): string {
  const minutes = Math.floor((now - t) / 60000);
  if (minutes < 5) return translate("devices.activeNow");
  if (minutes < 60) return translate("devices.lastUsedMinutes", { count: minutes });
  if (t >= startOfDay(now)) return translate("devices.lastUsedToday", { time: clockTime(t, locale) });
  if (t >= startOfDay(now, 1)) return translate("devices.lastUsedYesterday");
  return translate("devices.lastUsedOn", { date: relativeTime(t, now, locale) });
}
