// Deleting an address for good, once its owner has typed it out.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { useAppStore } from "../app/store";
import type { AccountView } from "../engine/contract";
import { errorText } from "../engine/errors";
import { Button, Icon } from "../kit";
import { useQuietAction } from "../signin/quiet";
import { Outcome } from "./Outcome";
import { t } from "./texts";

/** The typed text matches when, trimmed and in any letter case, it is the address. */
export function deleteMatches(typed: string, address: string): boolean {
  return typed.trim().toLowerCase() === address.toLowerCase();
}

function DeleteForm({
  account,
  onClose,
  onDeleted,
}: {
  account: AccountView;
  onClose: () => void;
  onDeleted: () => void;
}) {
  const quiet = useQuietAction();
  const field = useRef<HTMLInputElement>(null);
  const fieldId = useId();
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const enabled = deleteMatches(text, account.address) && !deleting;

  useEffect(() => field.current?.focus(), []);

  const remove = async () => {
    if (!enabled) return;
    setDeleting(true);
    setError(null);
    const result = await quiet("deleteAddress", account.id, text.trim());
    setDeleting(false);
    if (!result.ok) {
      setError(errorText(result.error));
      return;
    }
    const store = useAppStore.getState();
    if (store.accountId === account.id) store.setAccount(null);
    store.setFlash(t("deleteAddress.done", { address: account.address }));
    onDeleted();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void remove();
    } else if (e.key === "Escape") {
      // The panel closes; Settings stays open.
      e.preventDefault();
      onClose();
    }
  };

  return (
    <div className="kw-delete-panel">
      <h4 className="kw-inset-title kw-settings-error">{t("deleteAddress.title", { address: account.address })}</h4>
      <p className="kw-settings-hint">{t("deleteAddress.body")}</p>
      <label htmlFor={fieldId} className="kw-field-label">
        {t("deleteAddress.type", { address: account.address })}
      </label>
      <input
        ref={field}
        id={fieldId}
        className="kw-input kw-mono"
        placeholder={account.address}
        value={text}
        autoComplete="off"
        spellCheck={false}
        aria-invalid={error !== null || undefined}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <Outcome failed underField text={error} />
      <div className="kw-settings-actions">
        <Button onClick={onClose}>{t("action.cancel")}</Button>
        <Button variant="primary" danger disabled={!enabled} onClick={() => void remove()}>
          {t(deleting ? "deleteAddress.deleting" : "deleteAddress.action")}
        </Button>
      </div>
    </div>
  );
}

/** `onDeleted` runs after the address is gone (the caller may close Settings). */
export function DeleteAddressPanel({ account, onDeleted }: { account: AccountView; onDeleted: () => void }) {
  // Closing unmounts the form, which forgets its text and error; the link takes the focus back.
  const [open, setOpen] = useState(false);
  const refocus = useRef(false);
  const close = () => {
    refocus.current = true;
    setOpen(false);
  };
  if (open) return <DeleteForm account={account} onClose={close} onDeleted={onDeleted} />;
  return (
    <button
      ref={(el) => {
        if (el && refocus.current) {
          refocus.current = false;
          el.focus();
        }
      }}
      type="button"
      className="kw-link-button kw-settings-error kw-delete-link"
      onClick={() => setOpen(true)}
    >
      <Icon name="trash" size={14} />
      {t("deleteAddress.link")}
    </button>
  );
}
