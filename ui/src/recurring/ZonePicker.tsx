// The time-zone field: shows the zone, and while focused takes a search and lists what matches.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { matchZones, zoneLabel, zoneList } from "./rules";
import { t } from "./texts";

export const CLOSE_AFTER_BLUR_MS = 120;

export function ZonePicker({
  value,
  onChange,
  id,
  zones: given,
}: {
  value: string;
  onChange: (zone: string) => void;
  id?: string;
  zones?: readonly string[];
}) {
  const zones = useMemo(() => given ?? zoneList(), [given]);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [highlight, setHighlight] = useState(0);
  const closing = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (closing.current && clearTimeout(closing.current)), []);
  const matches = open ? matchZones(zones, search) : [];
  const pick = (zone: string) => {
    onChange(zone);
    setOpen(false);
    setSearch("");
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!open) setOpen(true);
      const n = Math.max(1, matches.length);
      setHighlight((h) => (e.key === "ArrowDown" ? (h + 1) % n : (h - 1 + n) % n));
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (open && matches[highlight]) pick(matches[highlight]);
    } else if (e.key === "Escape") {
      setOpen(false);
      setSearch("");
    }
  };
  return (
    <div className="kw-zone">
      <input
        id={id}
        className="kw-input"
        role="combobox"
        aria-expanded={open}
        aria-label={t("recurring.timezone")}
        placeholder={open ? t("recurring.desktop.tzSearch") : undefined}
        value={open ? search : zoneLabel(value)}
        onFocus={() => {
          if (closing.current) clearTimeout(closing.current);
          setOpen(true);
          setHighlight(0);
        }}
        onBlur={() => {
          closing.current = setTimeout(() => {
            setOpen(false);
            setSearch("");
          }, CLOSE_AFTER_BLUR_MS);
        }}
        onChange={(e) => {
          setSearch(e.target.value);
          setHighlight(0);
        }}
        onKeyDown={onKey}
      />
      {open && (
        <ul role="listbox" className="kw-zone-list">
          {matches.length === 0 ? (
            <li className="kw-zone-none">—</li>
          ) : (
            matches.map((z, i) => (
              <li
                key={z}
                role="option"
                aria-selected={i === highlight}
                className={i === highlight ? "kw-active" : undefined}
                onMouseDown={(e) => (e.preventDefault(), pick(z))}
              >
                {zoneLabel(z)}
              </li>
            ))
          )}
        </ul>
      )}
    </div>
  );
}
