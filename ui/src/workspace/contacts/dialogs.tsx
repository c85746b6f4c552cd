// The People tab's dialogs: add a contact, put the selection in (or take it out of) audiences,
// create or rename an audience, delete an audience, delete contacts.
import { useState } from "react";
import { Button, Dialog, Field } from "../../kit";
import { WorkspaceApiError } from "../client";
import { contactsApi, messageOr, type Audience, type Contact } from "./api";
import {
  AUDIENCE_COLORS,
  AUDIENCE_NAME_MAX,
  audienceColor,
  audienceNameError,
  audienceOutcome,
  collapse,
  counted,
  DEFAULT_AUDIENCE_NAME,
  FIELD_SLACK,
  isEmailAddress,
  ROLE_MAX,
} from "./rules";
import { toggledInSet } from "../../app/stored";
import { translate } from "../../texts/translate";
import { t } from "./texts";

/** The audience ticked when the dialog opens: the selected one, else "All subscribers", else the first. */
export function firstTicked(audiences: readonly Audience[], selectedId: string | null): string | null {
  if (selectedId && audiences.some((a) => a.id === selectedId)) return selectedId;
  return (audiences.find((a) => a.name === DEFAULT_AUDIENCE_NAME) ?? audiences[0])?.id ?? null;
}

export interface AddContactDialogProps {
  open: boolean;
  audiences: Audience[];
  selectedAudienceId: string | null;
  onClose: () => void;
  /** The success text, and whether the list may keep its audience filter. */
  onAdded: (text: string, keepFilter: boolean) => void;
}

export function AddContactDialog(props: AddContactDialogProps) {
  return (
    <Dialog open={props.open} title={t("list.addContact")} width={460} onClose={props.onClose}>
      {props.open && <AddContactForm {...props} />}
    </Dialog>
  );
}

function AddContactForm({ audiences, selectedAudienceId, onClose, onAdded }: AddContactDialogProps) {
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [role, setRole] = useState("");
  const [ticked, setTicked] = useState<Set<string>>(
    () => new Set([firstTicked(audiences, selectedAudienceId)].filter((x): x is string => x !== null)),
  );
  const [errors, setErrors] = useState<{ name?: string; email?: string; role?: string; form?: string }>({});
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    const n = name.trim();
    const e = email.trim();
    const r = collapse(role);
    const found: typeof errors = {};
    if (n === "") found.name = t("dialogs.enterTheContactsName");
    if (e === "") found.email = t("dialogs.enterAnEmailAddress");
    else if (!isEmailAddress(e)) found.email = t("dialogs.thatDoesntLookLike");
    if (r.length > ROLE_MAX) found.role = t("dialogs.keepTheRoleTo");
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    setBusy(true);
    const audienceIds = audiences.filter((a) => ticked.has(a.id)).map((a) => a.id);
    try {
      await contactsApi.create({ name: n, email: e, ...(r !== "" ? { role: r } : {}), audienceIds });
      const target =
        audienceIds.length === 1
          ? (audiences.find((a) => a.id === audienceIds[0])?.name ?? "")
          : t("dialogs.audiences", { length: audienceIds.length });
      onAdded(
        audienceIds.length === 0 ? t("dialogs.wasAddedToYour", { n }) : t("dialogs.wasAddedTo", { n, target }),
        selectedAudienceId !== null && audienceIds.includes(selectedAudienceId),
      );
    } catch (err) {
      if (err instanceof WorkspaceApiError && err.status === 409)
        setErrors({ email: t("dialogs.isAlreadyAContact", { email: e.toLowerCase() }) });
      else if (err instanceof WorkspaceApiError && err.status === 400) setErrors({ email: err.message });
      else setErrors({ form: messageOr(err, t("dialogs.couldNotAddThe")) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="kw-ct-form"
      noValidate
      onSubmit={(ev) => {
        ev.preventDefault();
        void submit();
      }}
    >
      <Field
        label={t("dialogs.name")}
        value={name}
        onChange={(ev) => setName(ev.target.value)}
        error={errors.name}
        autoFocus
      />
      <Field
        label={t("dialogs.email")}
        type="email"
        value={email}
        onChange={(ev) => setEmail(ev.target.value)}
        error={errors.email}
      />
      <Field
        label={t("dialogs.roleOptional")}
        value={role}
        maxLength={ROLE_MAX + FIELD_SLACK}
        onChange={(ev) => setRole(ev.target.value)}
        error={errors.role}
      />
      {audiences.length > 0 && (
        <fieldset className="kw-ct-ticks">
          <legend className="kw-field-label">{t("list.audiences")}</legend>
          {audiences.map((a) => (
            <label key={a.id}>
              <input
                type="checkbox"
                checked={ticked.has(a.id)}
                onChange={() => setTicked((s) => toggledInSet(s, a.id))}
              />
              {a.name}
            </label>
          ))}
        </fieldset>
      )}
      {errors.form && (
        <p role="alert" className="kw-field-error">
          {errors.form}
        </p>
      )}
      <div className="kw-ct-dialog-actions">
        <Button onClick={onClose}>{translate("action.cancel")}</Button>
        <Button variant="primary" type="submit" disabled={busy}>
          {t("list.addContact")}
        </Button>
      </div>
    </form>
  );
}

export interface AudiencePickerProps {
  open: boolean;
  mode: "add" | "remove";
  audiences: Audience[];
  contactIds: string[];
  onClose: () => void;
  onDone: (text: string) => void;
}

export function AudiencePickerDialog(props: AudiencePickerProps) {
  const title = props.mode === "add" ? t("dialogs.addToAudience") : t("dialogs.removeFromAudience");
  return (
    <Dialog open={props.open} title={title} width={440} onClose={props.onClose}>
      {props.open && <AudiencePickerForm {...props} />}
    </Dialog>
  );
}

function AudiencePickerForm({ mode, audiences, contactIds, onClose, onDone }: AudiencePickerProps) {
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [newName, setNewName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const named = mode === "add" ? newName.trim() : "";
    if (ticked.size === 0 && named === "") {
      setError(mode === "add" ? t("dialogs.pickAnAudienceOr") : t("dialogs.pickAnAudienceTo"));
      return;
    }
    if (named !== "") {
      const bad = audienceNameError(named);
      if (bad) return setError(bad);
    }
    setError(null);
    setBusy(true);
    try {
      const chosen = audiences.filter((a) => ticked.has(a.id)).map((a) => ({ id: a.id, name: a.name }));
      if (named !== "") {
        const made = await contactsApi.createAudience({ name: named, color: audienceColor(audiences.length) });
        chosen.push({ id: made.id, name: made.name });
      }
      let changed = 0;
      for (const a of chosen) {
        if (mode === "add") changed += (await contactsApi.addMembers(a.id, contactIds))?.added ?? 0;
        else changed += (await contactsApi.removeMembers(a.id, contactIds))?.removed ?? 0;
      }
      onDone(
        audienceOutcome(
          mode,
          contactIds.length,
          changed,
          chosen.map((a) => a.name),
        ),
      );
    } catch (e) {
      setError(messageOr(e, t("dialogs.couldNotChangeThe")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="kw-ct-form">
      <fieldset className="kw-ct-ticks">
        <legend className="kw-field-label">{counted(contactIds.length, "contact", "contacts")}</legend>
        {audiences.map((a) => (
          <label key={a.id}>
            <input
              type="checkbox"
              checked={ticked.has(a.id)}
              onChange={() => setTicked((s) => toggledInSet(s, a.id))}
            />
            <span className="kw-ct-dot" style={{ background: a.color }} />
            {a.name} <span className="kw-ct-muted">{a.count}</span>
          </label>
        ))}
      </fieldset>
      {mode === "add" && (
        <Field
          label={t("dialogs.orANewAudience")}
          value={newName}
          maxLength={AUDIENCE_NAME_MAX + FIELD_SLACK}
          onChange={(e) => setNewName(e.target.value)}
        />
      )}
      {error && (
        <p role="alert" className="kw-field-error">
          {error}
        </p>
      )}
      <div className="kw-ct-dialog-actions">
        <Button onClick={onClose}>{translate("action.cancel")}</Button>
        <Button variant="primary" disabled={busy} onClick={() => void submit()}>
          {mode === "add" ? t("dialogs.add") : translate("action.remove")}
        </Button>
      </div>
    </div>
  );
}

export interface AudienceDialogProps {
  open: boolean;
  /** The audience renamed; null makes a new one. */
  audience: Audience | null;
  audienceCount: number;
  onClose: () => void;
  onSaved: (text: string) => void;
}

export function AudienceDialog(props: AudienceDialogProps) {
  return (
    <Dialog
      open={props.open}
      title={props.audience ? t("dialogs.rename", { name: props.audience.name }) : t("dialogs.newAudience")}
      width={440}
      onClose={props.onClose}
    >
      {props.open && <AudienceForm {...props} />}
    </Dialog>
  );
}

function AudienceForm({ audience, audienceCount, onClose, onSaved }: AudienceDialogProps) {
  const [name, setName] = useState(audience?.name ?? "");
  const [color, setColor] = useState<string>(audience?.color ?? audienceColor(audienceCount));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const bad = audienceNameError(name);
    if (bad) return setError(bad);
    setBusy(true);
    setError(null);
    const body = { name: name.trim(), color };
    try {
      if (audience) {
        const saved = await contactsApi.saveAudience(audience.id, body);
        onSaved(t("dialogs.saved", { name: saved?.name ?? body.name }));
      } else {
        const made = await contactsApi.createAudience(body);
        onSaved(t("dialogs.createdSelectContactsAnd", { name: made?.name ?? body.name }));
      }
    } catch (e) {
      setError(messageOr(e, t("dialogs.couldNotSaveThe")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="kw-ct-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <Field
        label={t("dialogs.name")}
        value={name}
        autoFocus
        maxLength={AUDIENCE_NAME_MAX + FIELD_SLACK}
        onChange={(e) => setName(e.target.value)}
        error={error ?? undefined}
      />
      <div className="kw-ct-colors" role="radiogroup" aria-label={t("dialogs.colour")}>
        {AUDIENCE_COLORS.map((c) => (
          <button
            key={c}
            type="button"
            role="radio"
            aria-checked={c === color}
            aria-label={c}
            className="kw-ct-swatch"
            style={{ background: c }}
            onClick={() => setColor(c)}
          />
        ))}
      </div>
      <div className="kw-ct-dialog-actions">
        <Button onClick={onClose}>{translate("action.cancel")}</Button>
        <Button variant="primary" type="submit" disabled={busy}>
          {audience ? t("dialogs.save") : t("dialogs.createAudience")}
        </Button>
      </div>
    </form>
  );
}

/** The delete-audience question's second line. */
export function audienceDeleteLine(count: number): string {
  if (count === 0) return t("dialogs.itHasNoContacts");
  return count === 1
    ? t("dialogs.its1ContactStays")
    : t("dialogs.itsStayInYour", { count: counted(count, "contact", "contacts") });
}

export function DeleteAudienceDialog({
  audience,
  onClose,
  onDeleted,
}: {
  audience: Audience | null;
  onClose: () => void;
  onDeleted: (a: Audience, text: string) => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const remove = async (a: Audience) => {
    setBusy(true);
    setError(null);
    try {
      await contactsApi.deleteAudience(a.id);
      onDeleted(a, t("dialogs.deletedItsContactsWere", { name: a.name }));
    } catch (e) {
      setError(messageOr(e, t("dialogs.couldNotDeleteThe")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open={audience !== null}
      title={audience ? t("dialogs.delete", { name: audience.name }) : ""}
      width={440}
      onClose={onClose}
    >
      {audience && (
        <div className="kw-ct-form">
          <p>{audienceDeleteLine(audience.count)}</p>
          {error && (
            <p role="alert" className="kw-field-error">
              {error}
            </p>
          )}
          <div className="kw-ct-dialog-actions">
            <Button onClick={onClose}>{translate("action.cancel")}</Button>
            <Button danger variant="primary" disabled={busy} onClick={() => void remove(audience)}>
              {t("list.deleteAudience")}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

/** "Delete {label}?" with the contact's name, "this contact", or "{n} contacts". */
export function deleteLabel(contacts: readonly Contact[]): string {
  if (contacts.length === 1) return contacts[0].name.trim() || t("dialogs.thisContact");
  return counted(contacts.length, "contact", "contacts");
}

export function DeleteContactsDialog({
  contacts,
  onClose,
  onDeleted,
}: {
  contacts: Contact[] | null;
  onClose: () => void;
  onDeleted: (n: number) => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const remove = async (list: Contact[]) => {
    setBusy(true);
    setError(null);
    try {
      if (list.length === 1) {
        await contactsApi.remove(list[0].id);
        onDeleted(1);
      } else {
        onDeleted((await contactsApi.removeMany(list.map((c) => c.id)))?.deleted ?? 0);
      }
    } catch (e) {
      setError(messageOr(e, t("dialogs.couldNotDelete")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={contacts !== null} title={t("dialogs.deleteContacts")} width={460} onClose={onClose}>
      {contacts && (
        <div className="kw-ct-form">
          <p>{t("dialogs.deleteTheyLeaveEvery", { contacts: deleteLabel(contacts) })}</p>
          <p className="kw-ct-muted">{t("dialogs.emailsAlreadySentStay")}</p>
          {error && (
            <p role="alert" className="kw-field-error">
              {error}
            </p>
          )}
          <div className="kw-ct-dialog-actions">
            <Button onClick={onClose}>{translate("action.cancel")}</Button>
            <Button danger variant="primary" disabled={busy} onClick={() => void remove(contacts)}>
              {t("dialogs.delete2")}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}
