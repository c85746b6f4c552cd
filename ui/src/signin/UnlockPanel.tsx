// Signing a locked or expired mailbox in again, in place of its mail.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type FormEvent } from "react";
import type { AccountView } from "../engine/contract";
import { errorText } from "../engine/errors";
import { Field } from "../kit";
import { ProviderButton, type Provider } from "./ProviderButton";
import { useQuietAction } from "./quiet";
import "./signin.css";
import { t } from "./texts";

/** The provider of an expired account that came through one; locked accounts sign in with a password. */
export function unlockProvider(account: AccountView): Provider | null {
  if (account.state === "locked") return null;
  if (account.viaApple) return "apple";
  if (account.viaGoogle) return "google";
  return null;
}

export function unlockTexts(account: AccountView): { title: string; body: string } {
  if (account.state === "locked") {
    return {
      title: t("locked.title"),
      body: account.lockMessage || t("locked.body", { address: account.address }),
    };
  }
  const via = account.viaAccount;
  let body: string;
  if (account.viaApple && via) body = t("expired.bodyApple", { email: via });
  else if (account.viaGoogle && via) body = t("expired.bodyGoogle", { email: via });
  else if (via) body = t("expired.bodyAccount", { email: via });
  else body = t("expired.body");
  return { title: t("expired.title"), body };
}

export function UnlockPanel({ account }: { account: AccountView }) {
  const queryClient = useQueryClient();
  const quiet = useQuietAction();
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const provider = unlockProvider(account);
  const { title, body } = unlockTexts(account);

  useEffect(() => field.current?.focus(), []);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || password === "") return;
    setBusy(true);
    setError(null);
    const result = await quiet("unlock", account.id, password);
    setBusy(false);
    if (result.ok) return;
    setError(errorText(result.error));
    setPassword("");
    field.current?.focus();
  };

  return (
    <form className="kw-unlock" onSubmit={(e) => void submit(e)} aria-label={title}>
      <h2 className="kw-unlock-title">{title}</h2>
      <p className="kw-unlock-body">{body}</p>
      {provider ? (
        <>
          <ProviderButton
            provider={provider}
            ask={account.askPassword}
            onDone={() => void queryClient.invalidateQueries()}
            onCode={() => setError(t("signin.codeHint"))}
            onError={(t) => setError(t === "" ? null : t)}
          />
          {error && (
            <div role="alert" className="kw-field-error kw-selectable">
              {error}
            </div>
          )}
        </>
      ) : (
        <>
          <Field
            ref={field}
            label={t("signin.password")}
            type="password"
            autoComplete="current-password"
            value={password}
            error={error ?? undefined}
            onChange={(e) => setPassword(e.target.value)}
          />
          <button type="submit" className="kw-btn kw-btn-primary kw-signin-submit" disabled={busy || password === ""}>
            {t(busy ? "signin.submitting" : "signin.submit")}
          </button>
        </>
      )}
    </form>
  );
}
