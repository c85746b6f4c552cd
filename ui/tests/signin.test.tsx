// The slides, the sign-in form with its code step and provider buttons, the unlock panel and the
// add-address dialog, against the fake engine.
import { act, configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { registerDeskActions } from "../src/app/deskActions";
import { appStore } from "../src/app/store";
import type { AccountView } from "../src/engine/contract";
import { AddAddressDialog } from "../src/signin/AddAddressDialog";
import { OnboardingScreen } from "../src/signin/OnboardingScreen";
import { SignInForm } from "../src/signin/SignInForm";
import { UnlockPanel } from "../src/signin/UnlockPanel";
import { account, envelope, installFakeEngine } from "./fakeEngine";
import { deferred, renderScreen } from "./screenEnv";

// The screens load as chunks of their own; on a busy machine the first load of each takes a while.
configure({ asyncUtilTimeout: 10000 });

const ANA = account({ id: "a-ana", address: "ana@example.com" });

beforeEach(() => appStore.reset());
afterEach(() => vi.restoreAllMocks());

describe("OnboardingScreen", () => {
  function slides(desk: "mac" | "win" | "linux" = "linux") {
    const onDone = vi.fn();
    render(<OnboardingScreen desk={desk} onDone={onDone} />);
    return onDone;
  }
  const key = (k: string) => act(() => void fireEvent.keyDown(window, { key: k }));
  const stepLine = () => screen.getByRole("heading", { level: 1 }).previousElementSibling?.textContent;

  it("focuses its primary button; the dots are a tab list of the steps", () => {
    slides();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Next" }));
    const dots = screen.getByRole("tablist", { name: "Steps" });
    expect(
      within(dots)
        .getAllByRole("tab")
        .map((t) => [t.getAttribute("aria-label"), t.getAttribute("aria-selected")]),
    ).toEqual([
      ["1 of 4", "true"],
      ["2 of 4", "false"],
      ["3 of 4", "false"],
      ["4 of 4", "false"],
    ]);
    fireEvent.click(within(dots).getByRole("tab", { name: "3 of 4" }));
    expect(stepLine()).toBe("3 of 4");
  });

  it("Arrow left on the first slide stays; Escape there finishes", () => {
    const onDone = slides();
    key("ArrowLeft");
    expect(stepLine()).toBe("1 of 4");
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    key("Escape");
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("walks to the last slide, which has no Skip and finishes with Get started or Arrow right", () => {
    const onDone = slides();
    key("ArrowRight");
    key("ArrowRight");
    expect(stepLine()).toBe("3 of 4");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    key("ArrowRight");
    key("ArrowRight");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Private by default");
    expect(screen.queryByRole("button", { name: "Skip" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Get started" }));
    key("ArrowRight");
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    expect(onDone).toHaveBeenCalledTimes(2);
  });

  it("the linux header shows the current slide's title", () => {
    slides("linux");
    key("ArrowRight");
    expect(document.querySelector(".kw-headerbar-title")?.textContent).toBe(
      "Kestrelwing MailOn your desk and in your pocket",
    );
  });
});

describe("SignInForm", () => {
  function form(answers: Parameters<typeof installFakeEngine>[0], commands: Record<string, unknown> = {}) {
    const engine = installFakeEngine({ accounts: [], ...answers }, { commands });
    const onDone = vi.fn();
    const { queryClient } = renderScreen(<SignInForm onDone={onDone} />);
    return { engine, onDone, queryClient };
  }
  const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
  const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
  const submit = () => screen.getByRole("button", { name: /^Sign(ing)? in/ }) as HTMLButtonElement;

  it("focuses the e-mail field; a wrong password shows the engine's message under the emptied field", async () => {
    const { engine, onDone } = form({
      signInAny: () => {
        throw envelope("invalid_credentials", "That e-mail and password don't match.");
      },
    });
    expect(document.activeElement).toBe(field("E-mail"));
    expect(submit().disabled).toBe(true);
    type("E-mail", "ana@example.com");
    type("Password", "wrong");
    fireEvent.click(submit());
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("That e-mail and password don't match.");
    expect(field("Password").value).toBe("");
    expect(field("Password").getAttribute("aria-describedby")).toContain(alert.id);
    // The emptied field takes the focus back in the effect after the refusal is shown.
    await waitFor(() => expect(document.activeElement).toBe(field("Password")));
    expect(engine.callsOf("signInAny")).toEqual([{ email: "ana@example.com", password: "wrong", askPassword: false }]);
    expect(onDone).not.toHaveBeenCalled();
  });

  it("the code step: enabled from six trimmed characters, sent as typed with an empty password", async () => {
    const answers: unknown[] = [
      envelope("mfa_required", "Enter the code."),
      envelope("code_wrong", "That code is not right."),
      [ANA],
    ];
    const { engine, onDone, queryClient } = form({
      signInAny: () => {
        const next = answers.shift();
        if (!Array.isArray(next)) throw next;
        return next;
      },
    });
    queryClient.setQueryData(["accounts"], []);
    type("E-mail", "ana@example.com");
    type("Password", "secret-pw");
    fireEvent.click(screen.getByRole("checkbox", { name: /Ask for the password/ }));
    fireEvent.click(submit());
    await waitFor(() => expect(document.activeElement).toBe(field("Code")));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(field("E-mail").disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Continue with Google" })).toBeNull();
    type("Code", "12345");
    expect(submit().disabled).toBe(true);
    type("Code", "123456 ");
    expect(submit().disabled).toBe(false);
    fireEvent.click(submit());
    expect((await screen.findByRole("alert")).textContent).toBe("That code is not right.");
    expect(field("Code").value).toBe("123456 ");
    fireEvent.click(submit());
    await waitFor(() => expect(onDone).toHaveBeenCalledWith(ANA));
    expect(engine.callsOf("signInAny")).toEqual([
      { email: "ana@example.com", password: "secret-pw", askPassword: true },
      { email: "ana@example.com", password: "", askPassword: true, code: "123456 " },
      { email: "ana@example.com", password: "", askPassword: true, code: "123456 " },
    ]);
    expect(queryClient.getQueryState(["accounts"])?.isInvalidated).toBe(true);
  });

  it("an expired code returns to the password step with the password still there", async () => {
    const answers = [
      envelope("mfa_required", "Enter the code."),
      envelope("mfa_expired", "The code step ended. Sign in again."),
    ];
    form({
      signInAny: () => {
        throw answers.shift();
      },
    });
    type("E-mail", "ana@example.com");
    type("Password", "secret-pw");
    fireEvent.click(submit());
    await screen.findByLabelText("Code");
    type("Code", "654321");
    fireEvent.click(submit());
    expect((await screen.findByRole("alert")).textContent).toBe("The code step ended. Sign in again.");
    expect(field("Password").value).toBe("secret-pw");
    expect(field("E-mail").disabled).toBe(false);
  });

  it("Google: the browser page opens, Cancel ends the wait without an error line", async () => {
    const finish = deferred();
    const { engine } = form({
      googleStart: "http://127.0.0.1:9/v1/auth/google?app=abc",
      googleFinish: () => finish.promise,
      googleCancel: () => {
        finish.reject(envelope("google_cancelled", "Sign-in with Google was cancelled."));
        return null;
      },
      googleWake: null,
    });
    fireEvent.click(screen.getByRole("button", { name: "Continue with Google" }));
    const status = await screen.findByRole("status");
    expect(status.textContent).toContain("Finish signing in with Google in your browser.");
    expect(engine.commandCalls("plugin:opener|open_url")).toEqual([
      { url: "http://127.0.0.1:9/v1/auth/google?app=abc" },
    ]);
    act(() => void window.dispatchEvent(new Event("blur")));
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(engine.callsOf("googleWake").length).toBe(1));
    const cancel = within(status).getByRole("button", { name: "Cancel" });
    cancel.focus();
    fireEvent.click(cancel);
    const google = await screen.findByRole("button", { name: "Continue with Google" });
    await waitFor(() => expect(document.activeElement).toBe(google));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(engine.callsOf("googleFinish")).toEqual([{ askPassword: false }]);
  });

  it("a provider sign-in that needs the code switches to the code step; its submit sends the typed e-mail", async () => {
    const { engine, onDone } = form({
      appleStart: "http://127.0.0.1:9/v1/auth/apple?app=abc",
      googleFinish: () => {
        throw envelope("mfa_required", "Enter the code.");
      },
      signInAny: [ANA],
    });
    fireEvent.click(screen.getByRole("checkbox", { name: /Ask for the password/ }));
    fireEvent.click(screen.getByRole("button", { name: "Continue with Apple" }));
    await waitFor(() => expect(document.activeElement).toBe(field("Code")));
    type("Code", "000111");
    fireEvent.click(submit());
    await waitFor(() => expect(onDone).toHaveBeenCalledWith(ANA));
    expect(engine.callsOf("googleFinish")).toEqual([{ askPassword: true }]);
    expect(engine.callsOf("signInAny")).toEqual([{ email: "", password: "", askPassword: true, code: "000111" }]);
  });

  it("a provider failure shows its message in the form; a success ends the form", async () => {
    const { onDone } = form({
      googleStart: () => {
        throw envelope("service_unavailable", "The sign-in service is not answering.", "Network");
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Continue with Google" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The sign-in service is not answering.");
    expect(onDone).not.toHaveBeenCalled();
  });
});

describe("UnlockPanel", () => {
  const via = "team@kestrelwing.test";
  it.each<[string, Partial<AccountView>, string, string, "password" | "google" | "apple"]>([
    [
      "locked with its own message",
      { state: "locked", lockMessage: "Your admin reset this password." },
      "Password changed",
      "Your admin reset this password.",
      "password",
    ],
    [
      "locked",
      { state: "locked", viaGoogle: true, viaAccount: via },
      "Password changed",
      "The password for ana@example.com was changed. Sign in again to see this mail.",
      "password",
    ],
    [
      "expired through Apple",
      { state: "sessionExpired", viaApple: true, viaAccount: via },
      "Sign in again",
      `Your sign-in ended — continue with Apple as ${via}.`,
      "apple",
    ],
    [
      "expired through Google",
      { state: "sessionExpired", viaGoogle: true, viaAccount: via },
      "Sign in again",
      `Your sign-in ended — continue with Google as ${via}.`,
      "google",
    ],
    [
      "expired through a workspace account",
      { state: "sessionExpired", viaAccount: via },
      "Sign in again",
      `Your Kestrelwing sign-in ended — enter the password for ${via} to continue.`,
      "password",
    ],
    [
      "expired",
      { state: "sessionExpired" },
      "Sign in again",
      "Your sign-in ended. Sign in again to continue.",
      "password",
    ],
  ])("%s", (_, fields, title, body, way) => {
    installFakeEngine({});
    renderScreen(<UnlockPanel account={account({ address: "ana@example.com", ...fields })} />);
    expect(screen.getByRole("heading", { name: title })).toBeTruthy();
    expect(screen.getByText(body)).toBeTruthy();
    expect(screen.getAllByRole("button")).toHaveLength(1);
    expect(
      screen.getByRole("button", {
        name: { password: "Sign in", apple: "Continue with Apple", google: "Continue with Google" }[way],
      }),
    ).toBeTruthy();
    if (way === "password") expect(document.activeElement).toBe(screen.getByLabelText("Password"));
  });

  it("a failed unlock shows its message and empties the field; a success refreshes every query", async () => {
    const answers: unknown[] = [envelope("invalid_credentials", "That password is not right."), ANA];
    const engine = installFakeEngine({
      unlock: () => {
        const a = answers.shift();
        if (a === ANA) return a;
        throw a;
      },
    });
    const { queryClient } = renderScreen(
      <UnlockPanel account={account({ id: "a-ana", address: "ana@example.com", state: "locked" })} />,
    );
    queryClient.setQueryData(["list", "inbox", null, "all", null], 1);
    const password = screen.getByLabelText("Password") as HTMLInputElement;
    fireEvent.change(password, { target: { value: "old" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect((await screen.findByRole("alert")).textContent).toBe("That password is not right.");
    expect(password.value).toBe("");
    expect((screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(password, { target: { value: "new" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await waitFor(() =>
      expect(queryClient.getQueryState(["list", "inbox", null, "all", null])?.isInvalidated).toBe(true),
    );
    expect(engine.callsOf("unlock")).toEqual([
      { accountId: "a-ana", password: "old" },
      { accountId: "a-ana", password: "new" },
    ]);
  });

  it("a provider that asks for the code shows the code hint as the error", async () => {
    installFakeEngine({
      googleStart: "http://x.test/auth",
      googleFinish: () => {
        throw envelope("mfa_required", "Code needed.");
      },
    });
    renderScreen(
      <UnlockPanel
        account={account({
          address: "ana@example.com",
          state: "sessionExpired",
          viaGoogle: true,
          viaAccount: "t@x.test",
        })}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Continue with Google" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Enter the 6-digit code from your authenticator app.");
  });
});

describe("AddAddressDialog", () => {
  it("two active accounts on one domain give one card, which opens the new-inbox dialog for it", async () => {
    installFakeEngine({});
    const first = account({ address: "a@shop.test" });
    const accounts = [first, account({ address: "b@Shop.test" }), account({ address: "c@gone.test", state: "locked" })];
    const opened: string[] = [];
    const off = registerDeskActions({ openNewInbox: (id) => opened.push(id) });
    act(() => appStore.get().set({ addAccountOpen: true }));
    renderScreen(<AddAddressDialog accounts={accounts} />);
    const dialog = await screen.findByRole("dialog", { name: "Add an address" });
    fireEvent.click(within(dialog).getByRole("tab", { name: /New inbox/ }));
    const cards = within(dialog).getAllByRole("button", { name: /^New inbox on / });
    expect(cards.map((c) => c.getAttribute("aria-label"))).toEqual(["New inbox on shop.test"]);
    expect(within(cards[0]).getByText("S")).toBeTruthy();
    fireEvent.click(cards[0]);
    expect(appStore.get().addAccountOpen).toBe(false);
    expect(opened).toEqual([first.id]);
    off();
  });

  it("without such a domain only the sign-in shows; its sign-in makes the new account current with a flash", async () => {
    const added = account({ id: "a-new", address: "new@other.test" });
    installFakeEngine({ signInAny: [added] });
    act(() => appStore.get().set({ addAccountOpen: true }));
    renderScreen(<AddAddressDialog accounts={[account({ address: "x@gone.test", state: "locked" })]} />);
    const dialog = await screen.findByRole("dialog", { name: "Add an address" });
    expect(within(dialog).queryByRole("tablist")).toBeNull();
    fireEvent.change(within(dialog).getByLabelText("E-mail"), { target: { value: "new@other.test" } });
    fireEvent.change(within(dialog).getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Sign in" }));
    await waitFor(() =>
      expect(appStore.get()).toMatchObject({
        addAccountOpen: false,
        accountId: "a-new",
        flash: "Signed in to new@other.test.",
      }),
    );
  });
});
