// One sign-in through a provider's browser page: the engine gives the page's address, the system
// browser shows it, and the engine waits for the outcome. Returning to the window asks again at once.
import { useEffect, useRef, useState } from "react";
import { mailClient, openUrl } from "../engine/client";
import type { AccountView } from "../engine/contract";
import { errorText } from "../engine/errors";
import { Button } from "../kit";
import { followWindowFocus } from "../app/viewReport";
import { codeOf, useQuietAction } from "./quiet";
import { t } from "./texts";

export type Provider = "google" | "apple";

/** A plain letter mark in a ring: the provider's initial, drawn by us. */
export function ProviderMark({ provider }: { provider: Provider }) {
  return (
    <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true" className="kw-provider-mark">
      <circle cx="9" cy="9" r="8" fill="none" stroke="currentColor" strokeWidth="1.4" />
      <text
        x="9"
        y="12.6"
        textAnchor="middle"
        fontSize="10"
        fontWeight="700"
        fill="currentColor"
        fontFamily="var(--font-inter)"
      >
        {provider === "google" ? "G" : "A"}
      </text>
    </svg>
  );
}

export interface ProviderButtonProps {
  provider: Provider;
  ask: boolean;
  onDone: (accounts: AccountView[]) => void;
  /** The flow needs the six-digit code. */
  onCode: () => void;
  /** An error text; the empty text clears the shown error. */
  onError: (text: string) => void;
}

export function ProviderButton({ provider, ask, onDone, onCode, onError }: ProviderButtonProps) {
  const [waiting, setWaiting] = useState(false);
  const quiet = useQuietAction();
  const button = useRef<HTMLButtonElement>(null);
  const status = useRef<HTMLDivElement>(null);
  // Focus that was on the status box (its Cancel) comes back to the button when the wait ends.
  const focusBack = useRef(false);

  useEffect(() => {
    if (waiting || !focusBack.current) return;
    focusBack.current = false;
    button.current?.focus();
  }, [waiting]);

  useEffect(() => {
    if (!waiting) return;
    return followWindowFocus((focused) => {
      if (focused) mailClient.googleWake().catch(() => {});
    });
  }, [waiting]);

  const press = async () => {
    onError("");
    setWaiting(true);
    try {
      const url = await (provider === "apple" ? mailClient.appleStart() : mailClient.googleStart());
      await openUrl(url);
      const finished = await quiet("googleFinish", ask);
      if (!finished.ok) throw finished.error;
      onDone(finished.value);
    } catch (e) {
      const code = codeOf(e);
      if (code === "mfa_required") onCode();
      else if (code !== "google_cancelled" && code !== "apple_cancelled") onError(errorText(e));
    } finally {
      focusBack.current = !!status.current?.contains(document.activeElement);
      setWaiting(false);
    }
  };

  if (waiting) {
    return (
      <div ref={status} className="kw-provider-wait" role="status">
        <span>{t(provider === "apple" ? "signin.appleWaiting" : "signin.googleWaiting")}</span>
        <Button onClick={() => void mailClient.googleCancel().catch(() => {})}>{t("signin.googleCancel")}</Button>
      </div>
    );
  }
  return (
    <button ref={button} type="button" className={`kw-provider kw-provider-${provider}`} onClick={() => void press()}>
      <ProviderMark provider={provider} />
      {t(provider === "apple" ? "signin.apple" : "signin.google")}
    </button>
  );
}
