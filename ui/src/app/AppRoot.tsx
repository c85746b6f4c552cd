// The root of the page: the accounts and settings it needs first, the app-wide event
// subscriptions, the theme, the view reported to the engine, and the choice of screen.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Suspense, useEffect, useMemo, useState, type ComponentType } from "react";
import { failureFlash, FlashContext } from "../engine/actions";
import { mailClient } from "../engine/client";
import { detectDesk, type Desk } from "../engine/desk";
import { INITIAL_SYNC_INDICATOR, subscribeAppEvents } from "../engine/events";
import { engineQueries } from "../engine/queries";
import { queryKeys } from "../engine/query";
import { Notice } from "../kit";
import { runDeskAction } from "./deskActions";
import { startFolderList } from "./folderList";
import { setLinkFlash } from "./linkInterceptor";
import { useAppStore } from "./store";
import { useTheme } from "./theme";
import type { MailDeskProps } from "./MailDesk";
import { useViewReporting } from "./viewReport";
import "./app.css";

// Each screen is a chunk of its own: the window shows the one it needs.
type ScreenCode<P> = () => Promise<{ default: ComponentType<P> }>;
const onboardingCode: ScreenCode<{ desk: Desk; onDone: () => void }> = () => import("../signin/OnboardingScreen");
const signInCode: ScreenCode<{ desk: Desk }> = () => import("../signin/SignInScreen");
const deskCode: ScreenCode<MailDeskProps> = () => import("./MailDesk");

/** The screens whose code has come, for a root that mounts again. */
const loadedScreens = new Map<unknown, ComponentType<never>>();

/**
 * A screen's component once its chunk has loaded (asked for while `wanted`), or null until then.
 * The root renders a screen only when its code is there instead of suspending on it: React holds
 * back content that replaces a Suspense fallback until 300 ms after the fallback showed, which
 * would keep the first frame of every start waiting that long.
 */
function useScreenCode<P>(code: ScreenCode<P>, wanted: boolean): ComponentType<P> | null {
  const [screen, setScreen] = useState(() => loadedScreens.get(code) as ComponentType<P> | undefined);
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  useEffect(() => {
    if (!wanted || screen) return;
    let live = true;
    code().then(
      (m) => {
        loadedScreens.set(code, m.default as ComponentType<never>);
        if (live) setScreen(() => m.default);
      },
      (error: unknown) => {
        if (live) setFailure({ error });
      },
    );
    return () => {
      live = false;
    };
  }, [code, wanted, screen]);
  // A chunk that cannot load fails the root, as a lazy screen's would.
  if (failure) throw failure.error;
  return wanted && screen ? screen : null;
}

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

  const answered = !accounts.isPending && !settings.isPending;
  const signedOut = answered && !accounts.data?.length;
  const onboarded = slidesDone || settings.data?.onboarded === "1";
  const OnboardingScreen = useScreenCode(onboardingCode, signedOut && !onboarded);
  const SignInScreen = useScreenCode(signInCode, signedOut && onboarded);
  const MailDesk = useScreenCode(deskCode, answered && !signedOut);

  // While the answers or a screen's code are on their way: the blank area. (Each screen's
  // component is the one its module exports, the same on every render.)
  const signedOutScreen = SignInScreen ? (
    // eslint-disable-next-line react-hooks/static-components
    <SignInScreen desk={desk} />
  ) : OnboardingScreen ? (
    // eslint-disable-next-line react-hooks/static-components
    <OnboardingScreen desk={desk} onDone={finishSlides} />
  ) : null;
  let screen = <Blank />;
  if (signedOutScreen) {
    screen = (
      <>
        {signedOutScreen}
        <FloatingFlash />
      </>
    );
  } else if (MailDesk && accounts.data?.length) {
    // eslint-disable-next-line react-hooks/static-components
    screen = <MailDesk desk={desk} accounts={accounts.data} sync={sync} />;
  }
  return (
    <FlashContext value={setFlash}>
      <Suspense fallback={<Blank />}>{screen}</Suspense>
    </FlashContext>
  );
}
