// The sign-in screens' texts: signing in, adding an address, first-run slides, ended sessions and
// locked accounts.
import type { TextNamespaces } from "../textKeys";

export const TEXTS_SIGNIN = {
  addAddress: {
    tabs: "Add an address",
    tabSignIn: "Sign in",
    tabNew: "New inbox",
    newIntro: "Create a new inbox on one of your domains.",
    cardHint: "New inbox on this domain",
  },
  expired: {
    body: "Your sign-in ended. Sign in again to continue.",
    title: "Sign in again",
    bodyAccount: "Your Kestrelwing sign-in ended — enter the password for {email} to continue.",
    bodyGoogle: "Your sign-in ended — continue with Google as {email}.",
    bodyApple: "Your sign-in ended — continue with Apple as {email}.",
  },
  locked: {
    title: "Password changed",
    body: "The password for {address} was changed. Sign in again to see this mail.",
    listRow: "{address} is locked — sign in again",
  },
  onboarding: {
    step: "{n} of {total}",
    skip: "Skip",
    back: "Back",
    next: "Next",
    start: "Get started",
    dots: "Steps",
    "welcome.title": "Every address, one inbox",
    "welcome.body":
      "Sign in with your Kestrelwing account and every address it holds lands in one fast, focused inbox.",
    "anywhere.title": "On your desk and in your pocket",
    "anywhere.body": "The same mail on your computer and your phone, always in step.",
    "later.title": "Deal with it later",
    "later.body": "Snooze a message until you have time, or write now and send later.",
    "private.title": "Private by default",
    "private.body":
      "Your mail is kept encrypted on this device, and a notification tells you the moment something new arrives.",
  },
  signin: {
    title: "Sign in to Kestrelwing",
    subtitle:
      "One email and password for everything: your Kestrelwing account or a mailbox address. Kestrelwing works out which it is.",
    address: "Address",
    addressPlaceholder: "you@example.com",
    password: "Password",
    askPassword: "Ask for the password every time",
    askPasswordHint: "For shared devices: the password is not kept on this device.",
    submit: "Sign in",
    offline: "You are offline. Connect to sign in.",
    demo: "Demo users",
    demoPick: "Pick a demo user",
    demoHint: "Only in development builds.",
    addTitle: "Add an address",
    submitting: "Signing in…",
    email: "E-mail",
    emailPlaceholder: "you@example.com",
    code: "Code",
    codeHint: "Enter the 6-digit code from your authenticator app.",
    google: "Continue with Google",
    or: "or",
    googleWaiting: "Finish signing in with Google in your browser. This window updates by itself.",
    googleCancel: "Cancel",
    apple: "Continue with Apple",
    appleWaiting: "Finish signing in with Apple in your browser. This window updates by itself.",
  },
} as const satisfies TextNamespaces;
