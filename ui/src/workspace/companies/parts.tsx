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

export function CompanyLogo({ company, size }: { company: Pick<Company, "logo" | "color" | "mono" | "name">; size: number }) {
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
    <span className="kw-co-logo kw-co-logo-mono" style={{ ...box, background: company.color, fontSize: Math.round(size * 0.42) }} aria-hidden>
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
  hub: number;
}

export const RADAR_WIDE: RadarLayout = { width: 520, height: 330, radius: 118, hub: 0.16 };
export const RADAR_NARROW: RadarLayout = { width: 340, height: 300, radius: 96, hub: 0.16 };
export const radarMini = (size = 120): RadarLayout => ({ width: size, height: size, radius: size / 2 - 6, hub: 0 });

const round1 = (v: number) => Math.round(v * 10) / 10;

/** The point of each of the eight spokes (the first up, then clockwise) for the scores. */
export function radarPoints(scores: Partial<Record<CategoryId, number>>, layout: RadarLayout, max?: number): { id: CategoryId; x: number; y: number; value: number }[] {
  const values = CATEGORY_IDS.map((id) => scores[id] ?? 0);
  const scale = Math.max(1, max ?? Math.max(...values));
  const cx = layout.width / 2;
  const cy = layout.height / 2;
  return CATEGORY_IDS.map((id, i) => {
    const v = Math.min(1, Math.max(0, (scores[id] ?? 0) / scale));
    const r = layout.radius * (layout.hub + (1 - layout.hub) * v);
    const angle = (i * 2 * Math.PI) / CATEGORY_IDS.length;
    return { id, x: round1(cx + r * Math.sin(angle)), y: round1(cy - r * Math.cos(angle)), value: scores[id] ?? 0 };
  });
}

export function CategoryRadar({ scores, layout = RADAR_NARROW, max, mini = false }: { scores: Partial<Record<CategoryId, number>>; layout?: RadarLayout; max?: number; mini?: boolean }) {
  const points = radarPoints(scores, layout, max);
  const cx = layout.width / 2;
  const cy = layout.height / 2;
  const ring = (f: number) => CATEGORY_IDS.map((_, i) => {
    const a = (i * 2 * Math.PI) / CATEGORY_IDS.length;
    return `${round1(cx + layout.radius * f * Math.sin(a))},${round1(cy - layout.radius * f * Math.cos(a))}`;
  }).join(" ");
  const label = (id: CategoryId) => (layout === RADAR_WIDE ? CATEGORIES[id].label : CATEGORIES[id].short);
  return (
    <div className="kw-co-radar">
      <svg width={layout.width} height={layout.height} viewBox={`0 0 ${layout.width} ${layout.height}`} role="img" aria-label={t("radar.label")}>
        {[0.25, 0.5, 0.75, 1].map((f) => (
          <polygon key={f} points={ring(f)} className="kw-co-radar-ring" />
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
            const a = (i * 2 * Math.PI) / CATEGORY_IDS.length;
            const x = round1(cx + (layout.radius + 16) * Math.sin(a));
            const y = round1(cy - (layout.radius + 16) * Math.cos(a));
            return (
              <text key={id} x={x} y={y} textAnchor={Math.abs(x - cx) < 1 ? "middle" : x > cx ? "start" : "end"} className="kw-co-radar-label">
                <title>{`${CATEGORIES[id].label}: ${scores[id] ?? 0}`}</title>
                {label(id)}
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

export function TagsInput({ value, onChange, max, maxLength, label, placeholder }: { value: string[]; onChange: (v: string[]) => void; max: number; maxLength: number; label: string; placeholder?: string }) {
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
          <button type="button" aria-label={t("tags.remove", { tag })} onClick={() => onChange(value.filter((_, j) => j !== i))}>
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
