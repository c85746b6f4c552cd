// Creating an inbox on the domain of a signed-in address, and adding it to this app at once.
import { useQuery } from "@tanstack/react-query";
import { useId, useRef, useState, type FormEvent, type RefObject } from "react";
import { domainOf } from "../app/mailboxes";
import { useAppStore } from "../app/store";
import type { AccountView, CreatedInbox, InboxList, InboxView } from "../engine/contract";
import { errorText } from "../engine/errors";
import { engineQueries } from "../engine/queries";
import { Button, Dialog, Field } from "../kit";
import { useQuietAction } from "../signin/quiet";
import { Outcome } from "./Outcome";
import { pageRun, usePageRun } from "./state";
import "../signin/signin.css";
import "./settings.css";
import { t } from "./texts";

export function inboxUsage(list: InboxList, domain: string): string {
  const usage =
    list.max === null
      ? t("newInbox.usageUnlimited", { used: list.used })
      : t("newInbox.usage", { used: list.used, max: list.max });
  return t("newInbox.usageOn", { domain, usage });
}

/** What a creation that did not add the inbox to this app says. */
export function createdText(created: CreatedInbox): string {
  const address = created.inbox.address;
  if (created.signInError) return t("newInbox.createdNotAdded", { address, why: created.signInError.message });
  return t(created.inbox.loginEnabled ? "newInbox.createdWithPassword" : "newInbox.createdNoPassword", {
    address,
  });
}

function inboxPill(inbox: InboxView): string {
  if (inbox.onThisDevice) return t("newInbox.onThisDevice");
  return t(inbox.loginEnabled ? "newInbox.signInOn" : "newInbox.noSignIn");
}

function NewInboxForm({
  account,
  addressField,
}: {
  account: AccountView;
  addressField: RefObject<HTMLInputElement | null>;
}) {
  const inboxes = useQuery(engineQueries.inboxes(account.id));
  const quiet = useQuietAction();
  const hintId = useId();
  const [address, setAddress] = useState("");
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [addToApp, setAddToApp] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const domain = inboxes.data?.domain || domainOf(account.address);
  const willAdd = addToApp && password !== "";
  const edit = (set: (v: string) => void) => (v: string) => {
    set(v);
    setError(null);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || address.trim() === "") return;
    setBusy(true);
    setError(null);
    const created = await quiet("createInbox", account.id, {
      localPart: address,
      displayName: name === "" ? null : name,
      password: password === "" ? null : password,
      addToApp: willAdd,
    });
    setBusy(false);
    if (!created.ok) {
      setError(errorText(created.error));
      return;
    }
    const added = created.value.account;
    if (added) {
      // The mail tab shows the new mailbox's inbox.
      pageRun.closeNewInbox();
      const store = useAppStore.getState();
      store.setFolder("inbox");
      store.setAccount(added.id);
      store.setFlash(t("newInbox.added", { address: created.value.inbox.address }));
      return;
    }
    setAddress("");
    setName("");
    setPassword("");
    setResult(createdText(created.value));
  };

  const list = inboxes.data?.inboxes ?? [];
  return (
    <div className="kw-new-inbox">
      <p className="kw-settings-hint">{t("newInbox.intro", { creator: account.address })}</p>
      {inboxes.isError && <Outcome failed text={errorText(inboxes.error)} />}
      {inboxes.data?.canManage === false ? (
        <p className="kw-settings-line">{t("newInbox.cannotManage")}</p>
      ) : (
        <form className="kw-new-inbox-form" onSubmit={(e) => void submit(e)} noValidate>
          <div className="kw-new-inbox-address">
            <Field
              ref={addressField}
              label={t("newInbox.address")}
              mono
              maxLength={64}
              autoComplete="off"
              spellCheck={false}
              placeholder={t("newInbox.addressPlaceholder")}
              hint={inboxes.data ? inboxUsage(inboxes.data, domain) : undefined}
              value={address}
              onChange={(e) => edit(setAddress)(e.target.value)}
            />
            <span className="kw-mono kw-alias-domain">@{domain}</span>
          </div>
          <Field
            label={t("newInbox.name")}
            maxLength={120}
            placeholder={t("newInbox.namePlaceholder")}
            value={name}
            onChange={(e) => edit(setName)(e.target.value)}
          />
          <Field
            label={t("newInbox.password")}
            type="password"
            autoComplete="new-password"
            hint={t("newInbox.passwordHint")}
            value={password}
            onChange={(e) => edit(setPassword)(e.target.value)}
          />
          <label className="kw-check">
            <input
              type="checkbox"
              checked={willAdd}
              disabled={password === ""}
              aria-describedby={hintId}
              onChange={(e) => {
                setAddToApp(e.target.checked);
                setError(null);
              }}
            />
            <span>
              <span className="kw-check-label">{t("newInbox.addToApp")}</span>
              <span id={hintId} className="kw-field-hint">
                {t(password === "" ? "newInbox.addToAppNeedsPassword" : "newInbox.addToAppHint")}
              </span>
            </span>
          </label>
          <Outcome failed underField text={error} />
          <Outcome text={result} />
          <div className="kw-settings-actions">
            <Button className="kw-push-end" onClick={pageRun.closeNewInbox}>
              {t(result !== null ? "newInbox.done" : "action.cancel")}
            </Button>
            <Button type="submit" variant="primary" disabled={busy || address.trim() === ""}>
              {t(busy ? "newInbox.creating" : willAdd ? "newInbox.createAndAdd" : "newInbox.create")}
            </Button>
          </div>
        </form>
      )}
      {list.length > 0 && (
        <section className="kw-settings-inset" aria-label={t("newInbox.listTitle", { domain })}>
          <h4 className="kw-inset-title">{t("newInbox.listTitle", { domain })}</h4>
          <ul className="kw-settings-list">
            {list.map((i) => (
              <li key={i.id} className="kw-settings-list-row">
                <span className="kw-mono kw-selectable">{i.address}</span>
                <span className="kw-pill">{inboxPill(i)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

export function NewInboxDialog({ accounts }: { accounts: AccountView[] }) {
  const accountId = usePageRun((s) => s.newInboxFor);
  const account = accounts.find((a) => a.id === accountId) ?? null;
  const addressField = useRef<HTMLInputElement>(null);
  // The account stays shown while the dialog slides out; each opening starts a fresh form.
  const [shown, setShown] = useState<AccountView | null>(account);
  const [opening, setOpening] = useState(0);
  if (account !== null && account !== shown) setShown(account);
  const [wasOpen, setWasOpen] = useState(account !== null);
  if ((account !== null) !== wasOpen) {
    setWasOpen(account !== null);
    if (account !== null) setOpening(opening + 1);
  }
  const domain = shown ? domainOf(shown.address) : "";
  return (
    <Dialog
      open={account !== null}
      title={t("newInbox.open", { domain })}
      width={440}
      onClose={pageRun.closeNewInbox}
      initialFocus={() => addressField.current}
    >
      {shown && <NewInboxForm key={opening} account={shown} addressField={addressField} />}
    </Dialog>
  );
}

export default NewInboxDialog;
