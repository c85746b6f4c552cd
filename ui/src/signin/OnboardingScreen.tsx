// The first-run slides: four pictures with a title and a line each, before the first sign-in.
import { useEffect, useEffectEvent, useRef, useState } from "react";
import type { Desk } from "../engine/desk";
import { Button, Wordmark } from "../kit";
import { FIRST_SCREEN_MARK, usePaintedMark } from "../app/paintMarks";
import { ScreenTitleArea } from "../app/TitleBars";
import { usePaneWidths } from "../app/stored";
import "./signin.css";
import { t, type SignInTextKey } from "./texts";

export const ONBOARDING_STEPS: readonly { id: string; image: string; title: SignInTextKey; body: SignInTextKey }[] = [
  {
    id: "welcome",
    image: "/onboarding/welcome.webp",
    title: "onboarding.welcome.title",
    body: "onboarding.welcome.body",
  },
  {
    id: "anywhere",
    image: "/onboarding/anywhere.webp",
    title: "onboarding.anywhere.title",
    body: "onboarding.anywhere.body",
  },
  { id: "later", image: "/onboarding/later.webp", title: "onboarding.later.title", body: "onboarding.later.body" },
  {
    id: "private",
    image: "/onboarding/private.webp",
    title: "onboarding.private.title",
    body: "onboarding.private.body",
  },
];

const TOTAL = ONBOARDING_STEPS.length;

export function OnboardingScreen({ desk, onDone }: { desk: Desk; onDone: () => void }) {
  const [step, setStep] = useState(0);
  // The slides count as shown once the first picture is there (or has failed to come).
  const [pictureDone, setPictureDone] = useState(false);
  usePaintedMark(FIRST_SCREEN_MARK, pictureDone);
  const primary = useRef<HTMLButtonElement>(null);
  const railWidth = usePaneWidths((s) => s.rail);
  const last = step === TOTAL - 1;
  const next = () => (last ? onDone() : setStep(step + 1));
  const back = () => setStep(Math.max(0, step - 1));

  useEffect(() => primary.current?.focus(), [step]);

  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.key === "ArrowRight") next();
    else if (e.key === "ArrowLeft") back();
    else if (e.key === "Escape") onDone();
    else return;
    e.preventDefault();
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);

  const current = ONBOARDING_STEPS[step];
  return (
    <div className="kw-screen">
      <ScreenTitleArea desk={desk} subtitle={t(current.title)} railWidth={railWidth} />
      <div className="kw-screen-body">
        <div className="kw-onboarding-card">
          <div className="kw-onboarding-art">
            <div className="kw-onboarding-glow" aria-hidden="true" />
            {ONBOARDING_STEPS.map((s, i) => (
              <img
                key={s.id}
                // The later pictures load once the first is there, so they take nothing from it.
                src={i === 0 || pictureDone ? s.image : undefined}
                alt=""
                aria-hidden="true"
                className={`kw-onboarding-image${i === step ? " kw-current" : ""}`}
                draggable={false}
                onLoad={i === 0 ? () => setPictureDone(true) : undefined}
                onError={i === 0 ? () => setPictureDone(true) : undefined}
              />
            ))}
          </div>
          <div className="kw-onboarding-text">
            <div className="kw-onboarding-top">
              <Wordmark tile={26} word={16} />
              {!last && (
                <button type="button" className="kw-onboarding-skip" onClick={onDone}>
                  {t("onboarding.skip")}
                </button>
              )}
            </div>
            <div key={current.id} className="kw-onboarding-copy" aria-live="polite">
              <div className="kw-onboarding-step">{t("onboarding.step", { n: step + 1, total: TOTAL })}</div>
              <h1 className="kw-onboarding-title">{t(current.title)}</h1>
              <p className="kw-onboarding-body">{t(current.body)}</p>
            </div>
            <div className="kw-onboarding-bottom">
              <div role="tablist" aria-label={t("onboarding.dots")} className="kw-onboarding-dots">
                {ONBOARDING_STEPS.map((s, i) => (
                  <button
                    key={s.id}
                    type="button"
                    role="tab"
                    aria-selected={i === step}
                    aria-label={t("onboarding.step", { n: i + 1, total: TOTAL })}
                    tabIndex={i === step ? 0 : -1}
                    className={`kw-onboarding-dot${i === step ? " kw-current" : ""}`}
                    onClick={() => setStep(i)}
                  />
                ))}
              </div>
              <div className="kw-onboarding-actions">
                {step > 0 && <Button onClick={back}>{t("onboarding.back")}</Button>}
                <button ref={primary} type="button" className="kw-btn kw-btn-primary kw-onboarding-next" onClick={next}>
                  {t(last ? "onboarding.start" : "onboarding.next")}
                </button>
              </div>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}

export default OnboardingScreen;
