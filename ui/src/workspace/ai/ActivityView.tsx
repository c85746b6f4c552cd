// The steps of an assistant's turn: live while it works, folded away under a finished turn.
import { useState } from "react";
import { progressLine, stepMark, stepsToggle, type Activity, type ActivityStep } from "./activity";

export function StepList({ steps }: { steps: ActivityStep[] }) {
  return (
    <ol className="kw-ai-steps">
      {steps.map((s) => (
        <li
          key={s.id}
          className={`kw-ai-step kw-ai-step-${s.kind}`}
          data-ok={s.ok === undefined ? undefined : String(s.ok)}
        >
          <span className="kw-ai-mark" aria-hidden="true">
            {stepMark(s)}
          </span>
          <span className="kw-ai-step-text">{s.text}</span>
          {s.detail !== "" && <span className="kw-ai-step-detail">{s.detail}</span>}
        </li>
      ))}
    </ol>
  );
}

/** A running turn: its steps and "{label} · {n} characters" once the answer is being written. */
export function LiveActivity({ activity, title, label }: { activity: Activity; title: string; label: string }) {
  return (
    <div className="kw-ai-live" role="status">
      <div className="kw-ai-live-title">{title}</div>
      <StepList steps={activity.steps} />
      {activity.chars !== null && <div className="kw-ai-progress">{progressLine(label, activity.chars)}</div>}
    </div>
  );
}

export function FinishedSteps({ steps }: { steps: ActivityStep[] }) {
  const [shown, setShown] = useState(false);
  if (steps.length === 0) return null;
  return (
    <div className="kw-ai-done-steps">
      <button type="button" className="kw-ai-link" aria-expanded={shown} onClick={() => setShown(!shown)}>
        {stepsToggle(shown, steps.length)}
      </button>
      {shown && <StepList steps={steps} />}
    </div>
  );
}
