// A button that opens a menu of times: each choice with its long date, and a last entry that turns
// the menu into a date-and-time field. Snoozing uses it in the mail list and the reader; sending
// later uses it in compose.
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Button, Icon, type IconName } from "../kit";
import { longDate } from "./list/dates";
import { earliestPick, fromLocalInput, PICK_AHEAD_MS, pickerStart, toLocalInput, type LaterChoice } from "./later";
import "./list/list.css";
import { t } from "./texts";

export interface LaterPickerProps {
  /** The button's text (and its name). */
  label: string;
  icon?: IconName;
  choices: readonly LaterChoice[];
  onPick: (at: number) => void;
  /** The confirm button of the date-and-time form ("Snooze", "Schedule send"). */
  confirmLabel: string;
  /** The menu's name for assistive technology. */
  menuLabel?: string;
  disabled?: boolean;
  /** The clock; Date.now unless a test fixes it. */
  now?: () => number;
  /** Drawn in place of the default button content. */
  children?: ReactNode;
  className?: string;
}

const MENU_MIN_WIDTH = 320;

interface Place {
  top: number;
  left: number;
}

/** Below the button unless there is more room above; left-aligned unless that runs off the right. */
function placeMenu(button: DOMRect, menu: { width: number; height: number }): Place {
  const below = window.innerHeight - button.bottom;
  const above = button.top;
  const top = below >= menu.height + 8 || below >= above ? button.bottom + 4 : button.top - menu.height - 4;
  const left = button.left + menu.width <= window.innerWidth - 8 ? button.left : Math.max(8, button.right - menu.width);
  return { top: Math.max(8, top), left };
}

export function LaterPicker({
  label,
  icon = "clock",
  choices,
  onPick,
  confirmLabel,
  menuLabel,
  disabled,
  now = Date.now,
  children,
  className,
}: LaterPickerProps) {
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState(false);
  const [value, setValue] = useState("");
  const [place, setPlace] = useState<Place | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const menuId = useId();
  const fieldId = useId();

  const close = (refocus = true) => {
    setOpen(false);
    setForm(false);
    if (refocus) button.current?.focus();
  };
  const pick = (at: number) => {
    close();
    onPick(at);
  };

  useLayoutEffect(() => {
    if (!open || !button.current || !menu.current) return;
    const m = menu.current.getBoundingClientRect();
    setPlace(
      placeMenu(button.current.getBoundingClientRect(), { width: Math.max(MENU_MIN_WIDTH, m.width), height: m.height }),
    );
  }, [open, form]);

  // The first entry (or the field) takes the focus when the menu or the form opens.
  useEffect(() => {
    if (!open) return;
    const target = menu.current?.querySelector<HTMLElement>(form ? "input" : '[role="menuitem"]');
    target?.focus();
  }, [open, form]);

  // A press outside closes the menu.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !button.current?.contains(t)) close(false);
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [open]);

  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    }
    if (form || (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Home" && e.key !== "End")) return;
    e.preventDefault();
    e.stopPropagation();
    const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    const n = items.length;
    const next = e.key === "Home" ? 0 : e.key === "End" ? n - 1 : (i + (e.key === "ArrowDown" ? 1 : -1) + n) % n;
    items[next]?.focus();
  };

  const openForm = () => {
    setValue(toLocalInput(pickerStart(now())));
    setForm(true);
  };

  const picked = fromLocalInput(value);
  const valid = picked !== null && picked - now() > PICK_AHEAD_MS;

  return (
    <span className={`kw-later${className ? ` ${className}` : ""}`}>
      <button
        ref={button}
        type="button"
        className="kw-btn kw-btn-secondary kw-later-button"
        // Named by its label even where only its icon shows (a narrow reader header).
        aria-label={children ? undefined : label}
        title={children ? undefined : label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        disabled={disabled}
        onClick={() => (open ? close() : setOpen(true))}
      >
        {children ?? (
          <>
            <Icon name={icon} size={15} />
            <span className="kw-later-label">{label}</span>
          </>
        )}
      </button>
      {open &&
        createPortal(
          <div
            ref={menu}
            id={menuId}
            role={form ? "dialog" : "menu"}
            aria-label={menuLabel ?? label}
            className="kw-later-menu"
            style={{
              minWidth: MENU_MIN_WIDTH,
              top: place?.top ?? 0,
              left: place?.left ?? 0,
              visibility: place ? "visible" : "hidden",
            }}
            onKeyDown={onMenuKey}
          >
            {form ? (
              <form
                className="kw-later-form"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (valid && picked !== null) pick(picked);
                }}
              >
                <label className="kw-field-label" htmlFor={fieldId}>
                  {t("later.pickTimeLabel")}
                </label>
                <input
                  id={fieldId}
                  className="kw-input"
                  type="datetime-local"
                  step={60}
                  min={earliestPick(now())}
                  value={value}
                  onChange={(e) => setValue(e.target.value)}
                />
                <div className="kw-later-note" aria-live="polite">
                  {valid && picked !== null ? longDate(picked) : t("later.pickFuture")}
                </div>
                <div className="kw-later-actions">
                  <Button onClick={() => setForm(false)}>{t("action.back")}</Button>
                  <Button variant="primary" type="submit" disabled={!valid}>
                    {confirmLabel}
                  </Button>
                </div>
              </form>
            ) : (
              <>
                {choices.map((c) => (
                  <button
                    key={c.label}
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
                    className="kw-later-item"
                    onClick={() => pick(c.at)}
                  >
                    <span>{c.label}</span>
                    <span className="kw-later-when">{longDate(c.at)}</span>
                  </button>
                ))}
                <button type="button" role="menuitem" tabIndex={-1} className="kw-later-item" onClick={openForm}>
                  <span>{t("later.pickTime")}</span>
                </button>
              </>
            )}
          </div>,
          document.body,
        )}
    </span>
  );
}
