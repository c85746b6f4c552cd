// New sandbox or rename: name, project label and colour.
import { useState } from "react";
import { Button, Dialog, Field } from "../../kit";
import { translate } from "../../texts/translate";
import { t } from "./texts";
import { sandboxApi, SANDBOX_COLORS, type Sandbox } from "./api";

export const NAME_MAX = 64;
export const LABEL_MAX = 80;

export interface SandboxDialogProps {
  open: boolean;
  /** The sandbox renamed; null creates one. */
  sandbox: Sandbox | null;
  onClose: () => void;
  onSaved: (saved: Sandbox) => void;
}

export function SandboxDialog(props: SandboxDialogProps) {
  return (
    <Dialog
      open={props.open}
      title={props.sandbox ? t("dialog.rename", { name: props.sandbox.name }) : t("dialog.new")}
      width={460}
      onClose={props.onClose}
    >
      {props.open && <SandboxForm {...props} />}
    </Dialog>
  );
}

function SandboxForm({ sandbox, onClose, onSaved }: SandboxDialogProps) {
  const [name, setName] = useState(sandbox?.name ?? "");
  const [label, setLabel] = useState(sandbox?.projectLabel ?? "");
  const [color, setColor] = useState<string>(sandbox?.color ?? SANDBOX_COLORS[0]);
  const [error, setError] = useState<string | null>(null);
  const [nameError, setNameError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const save = async () => {
    const body = { name: name.trim(), projectLabel: label.trim(), color };
    if (body.name === "") {
      setNameError(t("name.required"));
      return;
    }
    setSaving(true);
    setError(null);
    try {
      onSaved(sandbox ? await sandboxApi.update(sandbox.id, body) : await sandboxApi.create(body));
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : t("save.failed"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <form
      className="kw-sandbox-dialog"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <Field
        label={t("name")}
        hint={t("name.hint")}
        error={nameError}
        value={name}
        maxLength={NAME_MAX}
        autoFocus
        onChange={(e) => {
          setName(e.target.value);
          setNameError(null);
        }}
      />
      <Field
        label={t("projectLabel")}
        hint={t("projectLabel.hint")}
        value={label}
        maxLength={LABEL_MAX}
        onChange={(e) => setLabel(e.target.value)}
      />
      <fieldset className="kw-sandbox-colors">
        <legend>{t("color")}</legend>
        {SANDBOX_COLORS.map((c) => (
          <label key={c} className="kw-sandbox-color">
            <input
              type="radio"
              name="sandbox-color"
              value={c}
              checked={color === c}
              onChange={() => setColor(c)}
              aria-label={c}
            />
            <span style={{ background: c }} aria-hidden="true" />
          </label>
        ))}
        <p className="kw-field-hint">{t("color.hint")}</p>
      </fieldset>
      {sandbox && <p className="kw-sandbox-note">{t("rename.note")}</p>}
      {error && (
        <p className="kw-sandbox-error" role="alert">
          {error}
        </p>
      )}
      <div className="kw-sandbox-dialog-actions">
        <Button onClick={onClose}>{translate("action.cancel")}</Button>
        <Button variant="primary" type="submit" disabled={saving}>
          {t(saving ? "saving" : sandbox ? "saveChanges" : "create")}
        </Button>
      </div>
    </form>
  );
}
