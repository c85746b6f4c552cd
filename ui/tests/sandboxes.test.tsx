import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../src/app/store";
import { WorkspaceUserHost } from "../src/workspace/user";
import { fillWindowHeight } from "../src/mail/frame/MessageFrame";
import type { Sandbox, SandboxCredentials } from "../src/workspace/sandboxes/api";
import { PLACEHOLDER, sandboxCodeSample, shellWord, type SampleLanguage } from "../src/workspace/sandboxes/codeSample";
import {
  SandboxScreen,
  trapAge,
  useSandboxRefresh,
  REFRESH_LIVE_MS,
  REFRESH_MS,
} from "../src/workspace/sandboxes/SandboxScreen";
import { RealtimeSocket, type RealtimeEnv } from "../src/workspace/realtime";
import { installFakeEngine } from "./fakeEngine";
import { fakeWorkspace, hookWorkspace, type FakeWorkspace } from "./fakeWorkspace";
import { renderScreen } from "./screenEnv";

const CREDS: SandboxCredentials = {
  host: "smtp.sandbox.test",
  port: 2525,
  username: "sbx_user",
  password: "pa'ss\"w\\rd",
  tls: "required",
  maxRecipients: 50,
  maxMessageBytes: 10 * 1024 * 1024,
  retentionDays: 7,
  apiEndpoint: "https://api.sandbox.test/v1/send",
  inboxId: "sbx-1",
  apiTokenHint: "9f3a",
  inboxAddress: "signup@sandbox.test",
  inboundDomain: "sandbox.test",
  inboundLive: true,
};

/** The words a POSIX shell makes of a line (quotes, backslashes; enough for the samples). */
function shellWords(line: string): string[] {
  const words: string[] = [];
  let cur = "";
  let any = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === "'") {
      const end = line.indexOf("'", i + 1);
      cur += line.slice(i + 1, end);
      i = end;
      any = true;
    } else if (c === "\\") {
      cur += line[++i];
      any = true;
    } else if (c === " ") {
      if (any) words.push(cur);
      cur = "";
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) words.push(cur);
  return words;
}

describe("sandboxCodeSample", () => {
  const secret = CREDS.password;
  const token = "tok'en\"1";
  // Each language's literal of the shown password (SMTP) and token (API).
  const literal: Record<SampleLanguage, (v: string) => string> = {
    cURL: (v) => shellWord(v),
    "Node.js": (v) => JSON.stringify(v),
    PHP: (v) => `'${v.replace(/\\/g, "\\\\").replace(/'/g, "\\'")}'`,
    Python: (v) => JSON.stringify(v),
    Ruby: (v) => `'${v.replace(/\\/g, "\\\\").replace(/'/g, "\\'")}'`,
    "C#": (v) => JSON.stringify(v),
  };
  const smtpLiteral: Record<SampleLanguage, string> = {
    cURL: shellWord(`${CREDS.username}:${secret}`),
    "Node.js": `pass: ${literal["Node.js"](secret)}`,
    PHP: `MAIL_PASSWORD=${JSON.stringify(secret)}`,
    Python: `smtp.login("sbx_user", ${literal.Python(secret)})`,
    Ruby: `password: ${literal.Ruby(secret)}`,
    "C#": `NetworkCredential("sbx_user", ${literal["C#"](secret)})`,
  };
  const apiLiteral: Record<SampleLanguage, string> = {
    cURL: shellWord(`Authorization: Bearer ${token}`),
    "Node.js": JSON.stringify(`Bearer ${token}`),
    PHP: literal.PHP(`Authorization: Bearer ${token}`),
    Python: JSON.stringify(`Bearer ${token}`),
    Ruby: literal.Ruby(`Bearer ${token}`),
    "C#": JSON.stringify(token),
  };
  const languages = Object.keys(literal) as SampleLanguage[];

  it.each(languages.flatMap((l) => [[l, "smtp"] as const, [l, "api"] as const]))(
    "%s over %s writes the shown secret as an escaped literal, a hidden one as its placeholder",
    (language, transport) => {
      const shown = sandboxCodeSample({
        language,
        transport,
        credentials: CREDS,
        sandbox: { name: "Signup" },
        token,
        passwordShown: true,
      });
      const hidden = sandboxCodeSample({
        language,
        transport,
        credentials: CREDS,
        sandbox: { name: "Signup" },
        token: null,
        passwordShown: false,
      });
      expect(shown).toContain(transport === "smtp" ? smtpLiteral[language] : apiLiteral[language]);
      expect(shown).toContain("You are awesome!");
      expect(hidden).not.toContain(transport === "smtp" ? secret : token);
      expect(hidden).toContain(transport === "smtp" ? PLACEHOLDER.password : PLACEHOLDER.token);
    },
  );

  it("keeps a password with a single quote one shell word, and the API body one word too", () => {
    const smtp = sandboxCodeSample({
      language: "cURL",
      transport: "smtp",
      credentials: CREDS,
      sandbox: null,
      token: null,
      passwordShown: true,
    });
    const userLine = smtp.split("\n").find((l) => l.includes("--user"))!;
    expect(shellWords(userLine.replace(/\\$/, ""))).toEqual(["--user", `sbx_user:${secret}`]);
    const api = sandboxCodeSample({
      language: "cURL",
      transport: "api",
      credentials: CREDS,
      sandbox: null,
      token,
      passwordShown: false,
    });
    const bodyLine = api.split("\n").find((l) => l.trim().startsWith("-d"))!;
    expect(JSON.parse(shellWords(bodyLine)[1])).toMatchObject({
      subject: "You are awesome!",
      html: "<p>Congrats for sending a test email!</p>",
    });
  });

  it("leaves out every STARTTLS line with tls none, and uses <host> and 2525 without credentials", () => {
    const none = { ...CREDS, tls: "none" as const };
    for (const language of languages) {
      const text = sandboxCodeSample({ language, transport: "smtp", credentials: none, sandbox: null, token: null });
      expect(text, language).not.toMatch(/starttls|--ssl-reqd|requireTLS|EnableSsl = true|MAIL_ENCRYPTION=tls/i);
    }
    expect(
      sandboxCodeSample({ language: "C#", transport: "smtp", credentials: none, sandbox: null, token: null }),
    ).toContain("EnableSsl = false");
    const bare = sandboxCodeSample({
      language: "cURL",
      transport: "smtp",
      credentials: null,
      sandbox: null,
      token: null,
    });
    expect(bare).toContain(shellWord("smtp://<host>:2525"));
    expect(bare).toContain("--ssl-reqd");
  });
});

describe("trapAge and the frame's height", () => {
  it.each([
    [59 * 1000, "59s"],
    [90 * 60 * 1000, "1h"],
    [25 * 3600 * 1000, "1d"],
    [-5000, "0s"],
  ])("%i ms ago reads %s", (ago, text) => {
    const now = Date.parse("2026-03-01T12:00:00Z");
    expect(trapAge(new Date(now - ago).toISOString(), now)).toBe(text);
  });

  it.each([
    [100, 200, 900, 668],
    [1000, 200, 900, 1004],
    [10, 850, 900, 160],
  ])("reported %i with the frame at %i in a %i px window gives %i", (reported, top, win, height) => {
    expect(fillWindowHeight(reported, top, win)).toBe(height);
  });
});

describe("the refresh loop", () => {
  let sockets: { onmessage: ((e: { data: string }) => void) | null }[];
  let socket: RealtimeSocket;
  beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
    const env: RealtimeEnv = {
      createSocket: () => {
        const s = { onmessage: null, onopen: null, onclose: null, send() {}, close() {} };
        sockets.push(s);
        return s as unknown as WebSocket;
      },
      token: () => "t",
      random: () => 0,
      onWake: () => {},
    };
    socket = new RealtimeSocket("https://api.test", env);
  });
  afterEach(() => vi.useRealTimers());

  function Probe({ onRefresh }: { onRefresh: (messagesToo: boolean) => void }) {
    useSandboxRefresh("sbx-1", onRefresh, socket);
    return null;
  }
  const say = (m: unknown) => act(() => sockets[0].onmessage?.({ data: JSON.stringify(m) }));

  it("ticks every 5000 ms, every 30000 ms while live, and at once on ready, sandbox.changed and becoming visible", () => {
    const refresh = vi.fn();
    render(<Probe onRefresh={refresh} />);
    act(() => void vi.advanceTimersByTime(REFRESH_MS));
    expect(refresh).toHaveBeenCalledTimes(1);
    say({ type: "ready", sandboxes: true });
    expect(refresh).toHaveBeenCalledTimes(2);
    act(() => void vi.advanceTimersByTime(REFRESH_LIVE_MS - 1));
    expect(refresh).toHaveBeenCalledTimes(2);
    act(() => void vi.advanceTimersByTime(1));
    expect(refresh).toHaveBeenCalledTimes(3);
    say({ type: "sandbox.changed", sandboxId: "other" });
    expect(refresh).toHaveBeenLastCalledWith(false);
    say({ type: "sandbox.changed", sandboxId: "sbx-1" });
    expect(refresh).toHaveBeenLastCalledWith(true);
    const calls = refresh.mock.calls.length;
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    act(() => void vi.advanceTimersByTime(REFRESH_LIVE_MS));
    expect(refresh).toHaveBeenCalledTimes(calls);
    hidden.mockReturnValue("visible");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(refresh).toHaveBeenCalledTimes(calls + 1);
    hidden.mockRestore();
  });
});

const SIGNUP: Sandbox = {
  id: "sbx-1",
  slug: "signup",
  name: "Signup flow",
  projectLabel: "web",
  color: "#1795cf",
  total: 2,
  unread: 1,
  messageCap: 500,
  inboundLive: true,
  inboxAddress: "signup@sandbox.test",
  inboxAddressSuffixed: false,
  retentionDays: 7,
};

describe("SandboxScreen", () => {
  let ws: FakeWorkspace;
  let unhook: () => void;
  const mount = (role: string, sandboxes: Sandbox[] = [SIGNUP]) => {
    const engine = installFakeEngine({});
    ws = fakeWorkspace({
      "GET /auth/me": { json: { user: { email: "team@kestrelwing.test", name: "Team", role } } },
      "GET /sandboxes": { json: sandboxes },
      "GET /sandboxes/:id/credentials":
        role === "Viewer" ? { status: 403, json: { error: { code: "forbidden", message: "No." } } } : { json: CREDS },
      "GET /sandboxes/:id/messages": (call) => ({
        json: [
          {
            id: "m1",
            subject: "Welcome",
            read: true,
            trappedAt: new Date(Date.now() - 59000).toISOString(),
            toAddresses: ["ada@example.com"],
          },
          {
            id: "m2",
            subject: "",
            read: false,
            trappedAt: new Date(Date.now() + 60000).toISOString(),
            toAddresses: [],
          },
        ].filter(
          (m) => !call.query.get("search") || m.subject.toLowerCase().includes(call.query.get("search")!.toLowerCase()),
        ),
      }),
      "GET /sandboxes/:id/messages/:mid": {
        json: {
          subject: "Welcome",
          fromName: null,
          fromAddress: "hello@papermill.test",
          toAddresses: ["ada@example.com"],
          ccAddresses: [],
          trappedAt: "2026-03-01T10:00:00Z",
          bodyHtml: null,
          bodyText: "plain",
          envelopeFrom: null,
          envelopeTo: [],
          transport: "smtp",
          clientIp: null,
          sizeBytes: 120,
          headers: [],
        },
      },
    });
    unhook = hookWorkspace(engine, ws);
    appStore.reset();
    return renderScreen(
      <WorkspaceUserHost accountId={null}>
        <SandboxScreen sandboxId="sbx-1" desk="linux" />
      </WorkspaceUserHost>,
    );
  };
  afterEach(() => unhook());

  it("blocks every action of a Viewer but Refresh, and explains the missing credentials", async () => {
    mount("Viewer");
    await screen.findByText("Signup flow");
    const reason = "Only Owners, Admins and Developers can change a sandbox or its trapped mail. Your role is Viewer.";
    const description = (el: HTMLElement) =>
      (el.getAttribute("aria-describedby") ?? "")
        .split(" ")
        .map((id) => document.getElementById(id)?.textContent ?? "")
        .join(" ")
        .trim();
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Mark all read" }).getAttribute("aria-disabled")).toBe("true"),
    );
    expect(await screen.findByText(/Your role can read this sandbox’s mail but not its SMTP credentials/)).toBeTruthy();
    for (const name of ["Mark all read", "Empty this sandbox", "Rename", "New sandbox", "Reset credentials"]) {
      const button = screen.getByRole("button", { name });
      expect(button.getAttribute("aria-disabled"), name).toBe("true");
      expect(description(button), name).toBe(reason);
    }
    expect(screen.getByRole("button", { name: "Refresh" }).getAttribute("aria-disabled")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Mark all read" }));
    expect(ws.callsTo("POST", "/sandboxes/sbx-1/read-all")).toHaveLength(0);
  });

  it("lists rows with their age, reads a future trap time as 0s, and opens a message without HTML", async () => {
    mount("Owner");
    const welcome = await screen.findByRole("button", { name: /Welcome/ });
    expect(within(welcome).getByText("59s")).toBeTruthy();
    const blank = screen.getByRole("button", { name: /\(no subject\)/ });
    expect(within(blank).getByText("0s")).toBeTruthy();
    expect(within(blank).getByText("to: none")).toBeTruthy();
    const listed = ws.callsTo("GET", "/sandboxes/sbx-1/messages").length;
    fireEvent.click(welcome);
    expect(await screen.findByText("This message carries no HTML part.")).toBeTruthy();
    expect(screen.getByText("hello@papermill.test")).toBeTruthy();
    // Opening reloads the list, so read marks follow.
    await waitFor(() => expect(ws.callsTo("GET", "/sandboxes/sbx-1/messages").length).toBeGreaterThan(listed));
  });

  it("sends one search 220 ms after the last key, and reloads at once when cleared", async () => {
    mount("Owner");
    await screen.findByRole("button", { name: /Welcome/ });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const field = screen.getByRole("searchbox", { name: "Search trapped messages" });
    for (const text of ["w", "we", "wel"]) {
      fireEvent.change(field, { target: { value: text } });
      act(() => void vi.advanceTimersByTime(100));
    }
    await act(async () => void (await vi.advanceTimersByTimeAsync(220)));
    vi.useRealTimers();
    await waitFor(() =>
      expect(ws.calls.filter((c) => c.query.get("search") !== null).map((c) => c.query.get("search"))).toEqual(["wel"]),
    );
    fireEvent.change(field, { target: { value: "" } });
    await waitFor(() => expect(screen.getByRole("button", { name: /\(no subject\)/ })).toBeTruthy());
  });

  it("with no sandbox at all offers the first-sandbox panel", async () => {
    mount("Owner", []);
    expect(await screen.findByText("Trap your first email")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "New sandbox" }));
    expect(await screen.findByRole("dialog", { name: "New sandbox" })).toBeTruthy();
  });
});
