// What an assistant did while it answered, as a list of steps built from the stream's events.
import type { AssistEvent } from "./stream";

export type StepKind = "status" | "thinking" | "tool" | "log";

export interface ActivityStep {
  id: string;
  kind: StepKind;
  text: string;
  detail: string;
  /** Tools only: undefined while running. */
  ok?: boolean;
}

export interface Activity {
  steps: ActivityStep[];
  chars: number | null;
}

export const EMPTY_ACTIVITY: Activity = { steps: [], chars: null };

const THINKING_ID = "thinking";
const str = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));

/**
 * The activity after one event. `lastOpenTool`: a tool_end whose id matches no step marks the most
 * recent unfinished tool and appends "→ {note}" to its detail (the Company AI panel's way).
 */
export function applyEvent(activity: Activity, event: AssistEvent, lastOpenTool = false): Activity {
  const steps = activity.steps;
  const n = steps.length;
  switch (event.type) {
    case "status":
    case "log":
      return { ...activity, steps: [...steps, { id: `s${n}`, kind: event.type, text: str(event.text), detail: "" }] };
    case "thinking": {
      const text = `Thinking · ~${Number(event.tokens) || 0} tokens`;
      const at = steps.findIndex((s) => s.id === THINKING_ID);
      if (at < 0) return { ...activity, steps: [...steps, { id: THINKING_ID, kind: "thinking", text, detail: "" }] };
      return { ...activity, steps: steps.map((s, i) => (i === at ? { ...s, text } : s)) };
    }
    case "tool":
      return {
        ...activity,
        steps: [
          ...steps,
          { id: `tool:${str(event.id) || n}`, kind: "tool", text: str(event.name), detail: str(event.input) },
        ],
      };
    case "tool_end": {
      let at = steps.findIndex((s) => s.kind === "tool" && s.id === `tool:${str(event.id)}`);
      const byId = at >= 0;
      if (!byId && lastOpenTool)
        for (let i = n - 1; i >= 0 && at < 0; i--) if (steps[i].kind === "tool" && steps[i].ok === undefined) at = i;
      if (at < 0) return activity;
      const note = str(event.note);
      return {
        ...activity,
        steps: steps.map((s, i) =>
          i === at
            ? {
                ...s,
                ok: event.ok !== false,
                detail: lastOpenTool && note !== "" ? `${s.detail}${s.detail ? " " : ""}→ ${note}` : s.detail,
              }
            : s,
        ),
      };
    }
    case "progress":
      return { ...activity, chars: Number(event.chars) || 0 };
    default:
      return activity;
  }
}

/** The mark in front of a step. */
export function stepMark(step: ActivityStep): string {
  switch (step.kind) {
    case "tool":
      return step.ok === undefined ? "…" : step.ok ? "✓" : "✗";
    case "thinking":
      return "∿";
    case "log":
      return "!";
    default:
      return "·";
  }
}

/** A character count: over 1000 in thousands with one decimal and "k". */
export const charCount = (chars: number) => (chars > 1000 ? `${(chars / 1000).toFixed(1)}k` : String(chars));

/** "{label} · {count} characters". */
export const progressLine = (label: string, chars: number) => `${label} · ${charCount(chars)} characters`;

/** The toggle under a finished turn. */
export const stepsToggle = (shown: boolean, n: number) => `${shown ? "Hide" : "Show"} what it did · ${n} steps`;
