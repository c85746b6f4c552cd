// The sign-in form: a provider, or the e-mail and password, with a six-digit code step when the
// account asks for one. The engine decides whether the address is a mailbox or a workspace account.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import type { AccountView } from "../engine/contract";
import { errorText } from "../engine/errors";
import { Field } from "../kit";
import { ProviderButton } from "./ProviderButton";
import { codeOf, useQuietAction } from "./quiet";
import { t } from "./texts";

export interface SignInFormProps {
  /** Called with the first account of a successful sign-in. */
  onDone: (account: AccountView) => void;
  autoFocus?: boolean;
}

export const CODE_LENGTH = 6;

export function SignInForm({ onDone, autoFocus = true }: SignInFormProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [codeStep, setCodeStep] = useState(false);
  const [ask, setAsk] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const quiet = useQuietAction();
  const emailRef = useRef<HTMLInputElement>(null);
  const secretRef = useRef<HTMLInputElement>(null);
  const [focusSecret, setFocusSecret] = useState(0);
  const askHint = useId();

  useEffect(() => {
    if (autoFocus) emailRef.current?.focus();
  }, [autoFocus]);
  // The code field takes the focus when it appears; after a refusal the emptied field takes it back.
  useEffect(() => {
    if (codeStep || focusSecret > 0) secretRef.current?.focus();
  }, [codeStep, focusSecret]);

  const enterCodeStep = () => {
    setCode("");
    setError(null);
    setCodeStep(true);
  };
  const finish = (accounts: AccountView[]) => {
    if (accounts.length > 0) onDone(accounts[0]);
  };

  const canSubmit = !busy && (codeStep ? code.trim().length >= CODE_LENGTH : email !== "" && password !== "");

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSubmit) return;
    const inCodeStep = codeStep;
    setBusy(true);
    setError(null);
    const result = await quiet("signInAny", email, inCodeStep ? "" : password, ask, inCodeStep ? code : undefined);
    setBusy(false);
    if (result.ok) {
      finish(result.value);
      return;
    }
    const failure = codeOf(result.error);
    if (failure === "mfa_required") {
      enterCodeStep();
      return;
    }
    if (failure === "mfa_expired") setCodeStep(false);
    setError(errorText(result.error));
    if (!inCodeStep) setPassword("");
    setFocusSecret((n) => n + 1);
  };

  return (
    <form className="kw-signin-form" onSubmit={(e) => void submit(e)} noValidate>
      {!codeStep && (
        <>
          {(["google", "apple"] as const).map((p) => (
            <ProviderButton
              key={p}
              provider={p}
              ask={ask}
              onDone={finish}
              onCode={enterCodeStep}
              onError={(t) => setError(t === "" ? null : t)}
            />
          ))}
          <div className="kw-signin-or" role="separator">
            <span>{t("signin.or")}</span>
          </div>
        </>
      )}
      <Field
        ref={emailRef}
        label={t("signin.email")}
        mono
        type="email"
        autoComplete="username"
        placeholder={t("signin.emailPlaceholder")}
        value={email}
        disabled={codeStep}
        onChange={(e) => setEmail(e.target.value)}
      />
      {codeStep ? (
        <Field
          key="code"
          ref={secretRef}
          label={t("signin.code")}
          mono
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="123456"
          hint={t("signin.codeHint")}
          error={error ?? undefined}
          value={code}
          onChange={(e) => setCode(e.target.value)}
        />
      ) : (
        <Field
          key="password"
          ref={secretRef}
          label={t("signin.password")}
          type="password"
          autoComplete="current-password"
          error={error ?? undefined}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
      )}
      <label className="kw-check">
        <input type="checkbox" checked={ask} onChange={(e) => setAsk(e.target.checked)} aria-describedby={askHint} />
        <span>
          <span className="kw-check-label">{t("signin.askPassword")}</span>
          <span id={askHint} className="kw-field-hint">
            {t("signin.askPasswordHint")}
          </span>
        </span>
      </label>
      <button type="submit" className="kw-btn kw-btn-primary kw-signin-submit" disabled={!canSubmit}>
        {t(busy ? "signin.submitting" : "signin.submit")}
      </button>
    </form>
  );
}
