// Small pieces the companies screens share: the logo tile, the category radar, the tags input,
// and a link that opens only web addresses.
import { useState, type KeyboardEvent } from "react";
import { openUrl } from "../../engine/client";
import { CATEGORIES, CATEGORY_IDS, type CategoryId, type Company } from "./model";
import { openableUrl } from "./social";
import { t } from "./texts";

/** The tile's padding and corner radius for a logo image of that size. */
export function logoTile(size: number): { padding: number; radius: number } {
  return { padding: Math.max(1, Math.round(size * 0.1)), radius: size >= 40 ? 11 : size >= 26 ? 7 : 5 };
}

export function CompanyLogo({
  company,
  size,
}: {
  company: Pick<Company, "logo" | "color" | "mono" | "name">;
  size: number;
}) {
  const [failed, setFailed] = useState<string | null>(null);
  const { padding, radius } = logoTile(size);
  const url = company.logo?.url ?? null;
  const box = { width: size, height: size, borderRadius: radius, flex: "none" as const };
  if (url && failed !== url) {
    // Every logo, SVG included, is shown as an image only: it runs nothing.
    return (
      <span className="kw-co-logo" style={{ ...box, padding, background: "#fff" }}>
        <img src={url} alt="" width={size - 2 * padding} height={size - 2 * padding} onError={() => setFailed(url)} />
      </span>
    );
  }
  return (
    <span
      className="kw-co-logo kw-co-logo-mono"
      style={{ ...box, background: company.color, fontSize: Math.round(size * 0.42) }}
      aria-hidden
    >
      {company.mono}
    </span>
  );
}

/** A web address from the service as a link the browser opens; anything else as plain text. */
export function WebLink({ href, children }: { href: string | null | undefined; children: React.ReactNode }) {
  const url = openableUrl(href);
  if (!url) return <span>{children}</span>;
  return (
    <a
      href={url}
      onClick={(e) => {
        e.preventDefault();
        void openUrl(url).catch(() => {});
      }}
    >
      {children}
    </a>
  );
}

export interface RadarLayout {
  width: number;
  height: number;
  radius: number;
  /** The inner hub as a share of the radius: a value v is drawn at hub + (1 − hub) × v. */
  hub: number;
  /** Axis labels: the full ones split at " & " (wide), the short ones, or none (mini). */
  labels: "split" | "short" | "none";
}

export const RADAR_WIDE: RadarLayout = { width: 520, height: 330, radius: 118, hub: 0.16, labels: "split" };
export const RADAR_NARROW: RadarLayout = { width: 340, height: 300, radius: 96, hub: 0.16, labels: "short" };
export const radarMini = (size = 120): RadarLayout => ({
  width: size,
  height: size,
  radius: size / 2 - 6,
  hub: 0,
  labels: "none",
});

const round1 = (v: number) => Math.round(v * 10) / 10;
const SPOKES = CATEGORY_IDS.length;
const TICKS = [0, 0.25, 0.5, 0.75, 1] as const;

/** The scores' scale: the given maximum, else the largest score, never below 1. */
const radarScale = (scores: Partial<Record<CategoryId, number>>, max?: number) =>
  Math.max(1, max ?? Math.max(...CATEGORY_IDS.map((id) => scores[id] ?? 0)));

/** Where a share (0..1) of the scale lies on spoke i, rounded to one decimal. */
function spokeAt(layout: RadarLayout, i: number, share: number): { x: number; y: number } {
  const r = layout.radius * (layout.hub + (1 - layout.hub) * share);
  const angle = (i * 2 * Math.PI) / SPOKES;
  return { x: round1(layout.width / 2 + r * Math.sin(angle)), y: round1(layout.height / 2 - r * Math.cos(angle)) };
}

/** The point of each of the eight spokes (the first up, then clockwise) for the scores. */
export function radarPoints(
  scores: Partial<Record<CategoryId, number>>,
  layout: RadarLayout,
  max?: number,
): { id: CategoryId; x: number; y: number; value: number }[] {
  const scale = radarScale(scores, max);
  return CATEGORY_IDS.map((id, i) => ({
    id,
    ...spokeAt(layout, i, Math.min(1, Math.max(0, (scores[id] ?? 0) / scale))),
    value: scores[id] ?? 0,
  }));
}

/** The scale's ticks along the first spoke: 0, 25, 50, 75 and 100 per cent of the scale. */
export function radarTicks(layout: RadarLayout, scale: number): { text: string; x: number; y: number }[] {
  return TICKS.map((share) => ({ text: String(round1(scale * share)), ...spokeAt(layout, 0, share) }));
}

/** An axis label's lines: the full label split after each " & " for the wide chart. */
export function radarLabelLines(id: CategoryId, layout: RadarLayout): string[] {
  if (layout.labels === "short") return [CATEGORIES[id].short];
  if (layout.labels === "none") return [];
  const parts = CATEGORIES[id].label.split(" & ");
  return parts.map((p, i) => (i < parts.length - 1 ? `${p} &` : p));
}

export function CategoryRadar({
  scores,
  layout = RADAR_NARROW,
  max,
  ticks = false,
}: {
  scores: Partial<Record<CategoryId, number>>;
  layout?: RadarLayout;
  max?: number;
  ticks?: boolean;
}) {
  const points = radarPoints(scores, layout, max);
  const scale = radarScale(scores, max);
  const cx = layout.width / 2;
  const mini = layout.labels === "none";
  const ring = (share: number) =>
    CATEGORY_IDS.map((_, i) => {
      const p = spokeAt(layout, i, share);
      return `${p.x},${p.y}`;
    }).join(" ");
  const labelOut = layout.radius + 16;
  return (
    <div className="kw-co-radar">
      <svg
        width={layout.width}
        height={layout.height}
        viewBox={`0 0 ${layout.width} ${layout.height}`}
        role="img"
        aria-label={t("radar.label")}
      >
        {layout.hub > 0 && <polygon points={ring(0)} className="kw-co-radar-ring kw-co-radar-hub" />}
        {[0.25, 0.5, 0.75, 1].map((f) => (
          <polygon key={f} points={ring(f)} className="kw-co-radar-ring" />
        ))}
        {ticks &&
          radarTicks(layout, scale).map((tick) => (
            <text key={tick.text} x={tick.x + 4} y={tick.y} className="kw-co-radar-tick" dominantBaseline="middle">
              {tick.text}
            </text>
          ))}
        <polygon points={points.map((p) => `${p.x},${p.y}`).join(" ")} className="kw-co-radar-area" />
        {points.map((p, i) =>
          mini && p.value === 0 ? null : (
            <circle key={p.id} cx={p.x} cy={p.y} r={mini ? 2.5 : 3.5} className="kw-co-radar-dot" data-index={i}>
              <title>{`${CATEGORIES[p.id].label}: ${p.value}`}</title>
            </circle>
          ),
        )}
        {!mini &&
          CATEGORY_IDS.map((id, i) => {
            const a = (i * 2 * Math.PI) / SPOKES;
            const x = round1(cx + labelOut * Math.sin(a));
            const y = round1(layout.height / 2 - labelOut * Math.cos(a));
            const lines = radarLabelLines(id, layout);
            // Labels above the centre grow upwards, so their last line stays by the spoke.
            const first =
              Math.cos(a) > 0.1 ? -(lines.length - 1) * 1.1 : Math.cos(a) < -0.1 ? 0 : -((lines.length - 1) * 1.1) / 2;
            return (
              <text
                key={id}
                x={x}
                y={y}
                textAnchor={Math.abs(x - cx) < 1 ? "middle" : x > cx ? "start" : "end"}
                dominantBaseline="middle"
                className="kw-co-radar-label"
              >
                <title>{`${CATEGORIES[id].label}: ${scores[id] ?? 0}`}</title>
                {lines.map((line, j) => (
                  <tspan key={j} x={x} dy={j === 0 ? `${round1(first)}em` : "1.1em"}>
                    {line}
                  </tspan>
                ))}
              </text>
            );
          })}
      </svg>
      <table className="kw-sr-only">
        <thead>
          <tr>
            <th>{t("radar.category")}</th>
            <th>{t("radar.value")}</th>
          </tr>
        </thead>
        <tbody>
          {CATEGORY_IDS.map((id) => (
            <tr key={id}>
              <td>{CATEGORIES[id].label}</td>
              <td>{scores[id] ?? 0}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** Adds the typed text's tags to the list: split at commas, trimmed, repeats (any case) skipped, cut to the limits. */
export function addTags(tags: readonly string[], typed: string, max: number, maxLength: number): string[] {
  const out = [...tags];
  for (const raw of typed.split(",")) {
    const tag = raw.trim().slice(0, maxLength);
    if (tag === "" || out.length >= max) continue;
    if (out.some((t) => t.toLowerCase() === tag.toLowerCase())) continue;
    out.push(tag);
  }
  return out;
}

export function TagsInput({
  value,
  onChange,
  max,
  maxLength,
  label,
  placeholder,
}: {
  value: string[];
  onChange: (v: string[]) => void;
  max: number;
  maxLength: number;
  label: string;
  placeholder?: string;
}) {
  const [text, setText] = useState("");
  const full = value.length >= max;
  const commit = (typed: string) => {
    const next = addTags(value, typed, max, maxLength);
    if (next.length !== value.length) onChange(next);
    setText("");
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      commit(text);
    } else if (e.key === "Backspace" && text === "" && value.length > 0) {
      onChange(value.slice(0, -1));
    }
  };
  return (
    <div className="kw-co-tags">
      {value.map((tag, i) => (
        <span key={`${tag}-${i}`} className="kw-co-tag">
          {tag}
          <button
            type="button"
            aria-label={t("tags.remove", { tag })}
            onClick={() => onChange(value.filter((_, j) => j !== i))}
          >
            ×
          </button>
        </span>
      ))}
      <input
        aria-label={label}
        value={text}
        disabled={full}
        placeholder={full ? t("tags.full", { max }) : placeholder}
        onChange={(e) => {
          const v = e.target.value;
          if (v.includes(",")) commit(v);
          else setText(v);
        }}
        onKeyDown={onKey}
        onBlur={() => text.trim() !== "" && commit(text)}
      />
    </div>
  );
}
