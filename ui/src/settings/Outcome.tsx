// The one-line outcome of an action, shown in place: a success in the success colour as a status,
// a failure in the alert colour as an alert (selectable, so it can be copied into a question).
// A failure under a form's field sits on the error background, as the field errors of the kit do.
import type { ReactNode } from "react";

export function Outcome({
  text,
  failed = false,
  underField = false,
  children,
}: {
  text: ReactNode;
  failed?: boolean;
  underField?: boolean;
  children?: ReactNode;
}) {
  if (text === null || text === undefined) return null;
  if (failed) {
    return (
      <div
        role="alert"
        className={`${underField ? "kw-field-error" : "kw-settings-line kw-settings-error"} kw-selectable`}
      >
        {text}
      </div>
    );
  }
  return (
    <div role="status" className="kw-settings-line kw-settings-success">
      {text}
      {children}
    </div>
  );
}
