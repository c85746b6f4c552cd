// A small calendar card for a send time: the month on top, the day under it, both in the send's
// zone (the local one when the zone is not known); with a caption, the weekday and the time.
import { dateFormat } from "../texts/intl";
import { knownZone } from "./schedule";
import { t } from "./texts";

export type TileTone = "active" | "draft" | "paused" | "ended" | "plain";

/** The formatting options for the zone: with its name when known, else the local zone's. */
export const inZone = (
  zone: string | null | undefined,
  options: Intl.DateTimeFormatOptions,
): Intl.DateTimeFormatOptions => (zone && knownZone(zone) ? { ...options, timeZone: zone } : options);

export function tileFaces(t: number, zone: string | null | undefined, locale?: string) {
  return {
    month: dateFormat(locale, inZone(zone, { month: "short" }))
      .format(t)
      .toUpperCase(),
    day: dateFormat(locale, inZone(zone, { day: "numeric" })).format(t),
    weekday: dateFormat(locale, inZone(zone, { weekday: "short" })).format(t),
    time: dateFormat(locale, inZone(zone, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" })).format(t),
    full: dateFormat(locale, inZone(zone, { dateStyle: "full", timeStyle: "short" })).format(t),
  };
}

export function DateTile({
  at,
  zone,
  size = 48,
  tone = "plain",
  caption = false,
}: {
  at: number | null;
  zone: string | null | undefined;
  size?: number;
  tone?: TileTone;
  caption?: boolean;
}) {
  const faces = at === null ? null : tileFaces(at, zone);
  const tint = tone === "active" || tone === "draft" ? " kw-tile-accent" : tone === "paused" ? " kw-tile-paused" : "";
  return (
    <div className="kw-tile-wrap" style={{ width: size }}>
      <div
        className={`kw-tile${tint}`}
        title={faces ? faces.full : t("recurring.noNext")}
        style={{
          width: size,
          height: size,
          borderRadius: Math.round(0.2 * size),
          opacity: tone === "ended" ? 0.75 : 1,
        }}
      >
        <span className="kw-tile-month" style={{ fontSize: Math.max(8, Math.round(size * 0.18)) }}>
          {faces ? faces.month : "—"}
        </span>
        <span className="kw-tile-day" style={{ fontSize: Math.round(size * 0.4) }}>
          {faces ? faces.day : "·"}
        </span>
      </div>
      {caption && faces && (
        <div className="kw-tile-caption">
          <span>{faces.weekday}</span>
          <span className="kw-mono">{faces.time}</span>
        </div>
      )}
    </div>
  );
}
