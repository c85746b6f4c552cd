// Choice controls: the segmented control (a radio group of buttons) and the switch (a check box
// with the switch role). Kept apart from the components the first screen needs, so they load
// with the screens that use them.
import { useId, useRef, type KeyboardEvent, type ReactNode } from "react";
import "./controls.css";

export interface SegmentedOption<V extends string> {
  value: V;
  label: string;
}

/** Arrow keys step through the options (wrapping), Home and End go to the ends. */
const STEPS: Readonly<Record<string, number>> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export function nextOption(key: string, index: number, count: number): number | null {
  if (key in STEPS) return (index + STEPS[key] + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

/**
 * A radio group of buttons in an inset track. Only the checked button is in the tab order; an
 * arrow key checks the next value and moves focus to it.
 */
export function Segmented<V extends string>({
  label,
  options,
  value,
  onChange,
  large = false,
  disabled = false,
}: {
  label: string;
  options: readonly SegmentedOption<V>[];
  value: V;
  onChange: (value: V) => void;
  /** Buttons at least 44 px high and 64 px wide, for a choice made now and then. */
  large?: boolean;
  disabled?: boolean;
}) {
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const checked = Math.max(
    0,
    options.findIndex((o) => o.value === value),
  );
  const onKeyDown = (e: KeyboardEvent, index: number) => {
    const next = nextOption(e.key, index, options.length);
    if (next === null) return;
    e.preventDefault();
    buttons.current[next]?.focus();
    if (options[next].value !== value) onChange(options[next].value);
  };
  return (
    <div
      role="radiogroup"
      aria-label={label}
      aria-disabled={disabled || undefined}
      className={`kw-segmented${large ? " kw-segmented-large" : ""}`}
    >
      {options.map((o, i) => (
        <button
          key={o.value}
          ref={(el) => {
            buttons.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          tabIndex={i === checked ? 0 : -1}
          disabled={disabled}
          className="kw-segment"
          onClick={() => o.value !== value && onChange(o.value)}
          onKeyDown={(e) => onKeyDown(e, i)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

/**
 * A switch beside its label, with an optional hint (its description) and further lines under the
 * hint.
 */
export function Switch({
  label,
  hint,
  checked,
  onChange,
  disabled = false,
  mono = false,
  children,
}: {
  label: ReactNode;
  hint?: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** The label is an address or a name in the monospace face. */
  mono?: boolean;
  children?: ReactNode;
}) {
  const id = useId();
  const hintId = `${id}-hint`;
  return (
    <div className="kw-switch-row">
      <div className="kw-switch-text">
        <label htmlFor={id} className={`kw-switch-label${mono ? " kw-mono" : ""}`}>
          {label}
        </label>
        {hint && (
          <div id={hintId} className="kw-switch-hint">
            {hint}
          </div>
        )}
        {children}
      </div>
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="kw-switch"
        checked={checked}
        disabled={disabled}
        aria-describedby={hint ? hintId : undefined}
        onChange={(e) => onChange(e.target.checked)}
      />
    </div>
  );
}
