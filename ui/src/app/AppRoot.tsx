// The root of the page: the accounts and settings it needs first, the app-wide event
// subscriptions, the theme, the view reported to the engine, and the choice of screen.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { failureFlash, FlashContext } from "../engine/actions";
import { mailClient } from "../engine/client";
import { detectDesk } from "../engine/desk";
import { INITIAL_SYNC_INDICATOR, subscribeAppEvents } from "../engine/events";
import { engineQueries } from "../engine/queries";
import { queryKeys } from "../engine/query";
import { Notice } from "../kit";
import { runDeskAction } from "./deskActions";
import { startFolderList } from "./folderList";
import { setLinkFlash } from "./linkInterceptor";
import { useAppStore } from "./store";
import { useTheme } from "./theme";
import { useViewReporting } from "./viewReport";
import "./app.css";

// Each screen is a chunk of its own: the window shows the one it needs.
const OnboardingScreen = lazy(() => import("../signin/OnboardingScreen"));
const SignInScreen = lazy(() => import("../signin/SignInScreen"));
const MailDesk = lazy(() => import("./MailDesk"));

/** The full-window area shown while the first answers are on their way. */
function Blank() {
  return <div className="kw-blank" />;
}

/** The flash line of the screens outside the desk (the desk shows it in its pane). */
export function FloatingFlash() {
  const flash = useAppStore((s) => s.flash);
  const setFlash = useAppStore((s) => s.setFlash);
  if (flash === null) return null;
  return (
    <div className="kw-floating-flash">
      <Notice text={flash} onDismiss={() => setFlash(null)} />
    </div>
  );
}

export function AppRoot() {
  const queryClient = useQueryClient();
  const desk = useMemo(() => detectDesk(), []);
  const accounts = useQuery(engineQueries.accounts());
  const settings = useQuery(engineQueries.settings());
  const [sync, setSync] = useState(INITIAL_SYNC_INDICATOR);
  const [slidesDone, setSlidesDone] = useState(false);
  const setFlash = useAppStore((s) => s.setFlash);
  const set = useAppStore((s) => s.set);
  const folder = useAppStore((s) => s.folder);
  const accountId = useAppStore((s) => s.accountId);

  useEffect(() => {
    setLinkFlash(setFlash);
    const off = subscribeAppEvents(queryClient, {
      onFlash: setFlash,
      onSyncStatus: setSync,
      onNotificationOpen: (state) => set({ ...state, checked: [...state.checked] }),
      onMailto: (url) => void runDeskAction("openMailto", url),
    });
    // A page without its bridge (opened outside the program) says so, once.
    off.catch((e: unknown) => {
      const text = failureFlash(e);
      if (text !== null) setFlash(text);
    });
    return () => {
      off.then(
        (end) => end(),
        () => {},
      );
    };
  }, [queryClient, setFlash, set]);

  // A signed-in start asks for the first list while the desk's code loads.
  const signedIn = (accounts.data?.length ?? 0) > 0;
  useEffect(() => {
    if (signedIn) startFolderList(queryClient);
  }, [signedIn, queryClient]);

  useTheme(settings.data?.theme);
  useViewReporting(folder, accountId);

  const finishSlides = () => {
    setSlidesDone(true);
    mailClient.setSetting("onboarded", "1").then(
      () => queryClient.invalidateQueries({ queryKey: queryKeys.settings() }),
      () => {},
    );
  };

  let screen;
  if (accounts.isPending || settings.isPending) {
    screen = <Blank />;
  } else if (!accounts.data?.length) {
    const onboarded = slidesDone || settings.data?.onboarded === "1";
    screen = (
      <>
        {onboarded ? <SignInScreen desk={desk} /> : <OnboardingScreen desk={desk} onDone={finishSlides} />}
        <FloatingFlash />
      </>
    );
  } else {
    screen = <MailDesk desk={desk} accounts={accounts.data} sync={sync} />;
  }
  return (
    <FlashContext value={setFlash}>
      <Suspense fallback={<Blank />}>{screen}</Suspense>
    </FlashContext>
  );
}
