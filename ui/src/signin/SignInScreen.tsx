// The full-window sign-in, shown while no mailbox is signed in.
import type { Desk } from "../engine/desk";
import { Wordmark } from "../kit";
import { FIRST_SCREEN_MARK, usePaintedMark } from "../app/paintMarks";
import { ScreenTitleArea } from "../app/TitleBars";
import { usePaneWidths } from "../app/stored";
import { UpdateBar } from "../settings/UpdateBar";
import { SignInForm } from "./SignInForm";
import "./signin.css";
import { t } from "./texts";

export function SignInScreen({ desk }: { desk: Desk }) {
  const railWidth = usePaneWidths((s) => s.rail);
  usePaintedMark(FIRST_SCREEN_MARK, true);
  return (
    <div className="kw-screen">
      <ScreenTitleArea desk={desk} subtitle={t("signin.submit")} railWidth={railWidth} />
      <div className="kw-screen-body kw-screen-scroll">
        <div className="kw-signin-column">
          <Wordmark tile={30} word={18} />
          <h1 className="kw-signin-title">{t("signin.title")}</h1>
          <p className="kw-signin-subtitle">{t("signin.subtitle")}</p>
          <div className="kw-signin-card">
            {/* The accounts query follows a sign-in, and the root then shows the desk. */}
            <SignInForm onDone={() => {}} />
          </div>
        </div>
      </div>
      <UpdateBar />
    </div>
  );
}

export default SignInScreen;
