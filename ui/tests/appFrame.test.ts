// The frame's rules without a screen: keys, mailbox grouping, badges, colours, the error reporter
// and the link interceptor.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decideKey, G_PREFIX_MS, keyCaps, SHORTCUTS, takesText, type KeyContext, type KeyPress } from "../src/app/keys";
import { activeUnread, groupMailboxes, unreadBadge, workspaceNameOf } from "../src/app/mailboxes";
import { paletteColor } from "../src/app/palette";
import { installErrorReporter, MAX_REPORTS } from "../src/app/errorReporter";
import { appPathTarget, BLOB_FORGET_MS, installLinkInterceptor, type LinkEnv } from "../src/app/linkInterceptor";
import { DOMAIN_PALETTE, domainColor, domainsForNewInboxes } from "../src/signin/AddAddressDialog";
import { bytesToBase64 } from "../src/engine/base64";
import { account, envelope } from "./fakeEngine";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});
const ctx = (fields: Partial<KeyContext> = {}): KeyContext => ({
  desk: "linux",
  tab: "mail",
  sandboxShown: false,
  mode: "read",
  checkedCount: 0,
  typing: false,
  prefixAt: null,
  now: 100000,
  ...fields,
});
const shortcutOf = (key: string, prefix?: "g") => SHORTCUTS.find((s) => s.key === key && s.prefix === prefix)!;

describe("the desk's keys", () => {
  it.each<[string, KeyPress, Partial<KeyContext>, ReturnType<typeof decideKey>]>([
    ["Ctrl+3 on linux switches to calendar", press("3", { ctrlKey: true }), {}, { kind: "tab", tab: "calendar" }],
    ["Cmd+3 on linux does nothing", press("3", { metaKey: true }), {}, { kind: "ignore" }],
    ["Cmd+3 on mac switches", press("3", { metaKey: true }), { desk: "mac" }, { kind: "tab", tab: "calendar" }],
    ["Ctrl+3 on mac does nothing", press("3", { ctrlKey: true }), { desk: "mac" }, { kind: "ignore" }],
    ["Ctrl+6 on win is agents", press("6", { ctrlKey: true }), { desk: "win" }, { kind: "tab", tab: "agents" }],
    ["Ctrl+Shift+2 is no tab switch", press("2", { ctrlKey: true, shiftKey: true }), {}, { kind: "ignore" }],
    ["Ctrl+7 is no tab", press("7", { ctrlKey: true }), {}, { kind: "ignore" }],
    [
      "the tab switch works outside the mail tab",
      press("1", { ctrlKey: true }),
      { tab: "files" },
      { kind: "tab", tab: "mail" },
    ],
    ["letters outside the mail tab are left alone", press("e"), { tab: "files" }, { kind: "ignore" }],
    ["letters while a sandbox shows are left alone", press("e"), { sandboxShown: true }, { kind: "ignore" }],
    ["Ctrl+E is left alone", press("e", { ctrlKey: true }), {}, { kind: "ignore" }],
    ["typing: Escape leaves the field", press("Escape"), { typing: true }, { kind: "blur" }],
    ["typing: a letter is the field's", press("e"), { typing: true }, { kind: "ignore" }],
    ["typing: even the tab switch is the field's", press("2", { ctrlKey: true }), { typing: true }, { kind: "ignore" }],
    ["Escape with checked rows clears them", press("Escape"), { checkedCount: 2 }, { kind: "clearChecked" }],
    ["Escape in read mode without checked rows", press("Escape"), {}, { kind: "ignore" }],
    ["Escape in compose returns to read", press("Escape"), { mode: "compose" }, { kind: "toRead" }],
    ["Escape in reply returns to read", press("Escape"), { mode: "reply", checkedCount: 1 }, { kind: "toRead" }],
    ["arrow down", press("ArrowDown"), {}, { kind: "row", step: 1 }],
    ["arrow up", press("ArrowUp"), {}, { kind: "row", step: -1 }],
    ["g starts the prefix", press("g"), {}, { kind: "prefix" }],
    [
      "g then i within the time goes to the inbox",
      press("i"),
      { prefixAt: 100000 - G_PREFIX_MS },
      { kind: "shortcut", shortcut: shortcutOf("i", "g") },
    ],
    ["a second g within the time clears the prefix", press("g"), { prefixAt: 99000 }, { kind: "clearPrefix" }],
    [
      "g then i after the time is i alone, no shortcut",
      press("i"),
      { prefixAt: 100000 - G_PREFIX_MS - 1 },
      { kind: "ignore" },
    ],
    ["g then an unknown key clears the prefix", press("z"), { prefixAt: 99900 }, { kind: "clearPrefix" }],
    ["e archives", press("e"), {}, { kind: "shortcut", shortcut: shortcutOf("e") }],
    [
      "g then e is Sent, not archive",
      press("e"),
      { prefixAt: 99900 },
      { kind: "shortcut", shortcut: shortcutOf("e", "g") },
    ],
    ["Shift U marks unread", press("U", { shiftKey: true }), {}, { kind: "shortcut", shortcut: shortcutOf("U") }],
    ["? opens the shortcuts", press("?", { shiftKey: true }), {}, { kind: "shortcut", shortcut: shortcutOf("?") }],
  ])("%s", (_, key, context, outcome) => {
    expect(decideKey(key, ctx(context))).toEqual(outcome);
  });

  it("the go-to rows name their folders and the caps read as the dialog shows them", () => {
    expect(SHORTCUTS.filter((s) => s.prefix === "g").map((s) => [s.key, s.action])).toEqual(
      [
        ["i", "inbox"],
        ["s", "starred"],
        ["e", "sent"],
        ["d", "drafts"],
        ["a", "archive"],
        ["p", "spam"],
        ["t", "trash"],
      ].map(([k, folder]) => [k, { kind: "folder", folder }]),
    );
    expect([keyCaps(shortcutOf("U")), keyCaps(shortcutOf("t", "g")), keyCaps(shortcutOf("#"))]).toEqual([
      ["Shift U"],
      ["G", "T"],
      ["#"],
    ]);
  });

  it("text fields, text areas and editable elements take typed keys; check boxes and buttons do not", () => {
    const el = (html: string) => {
      document.body.innerHTML = html;
      return document.body.firstElementChild;
    };
    expect(takesText(el('<input type="email">'))).toBe(true);
    expect(takesText(el("<textarea></textarea>"))).toBe(true);
    const editable = el('<div contenteditable="true"></div>') as HTMLElement;
    Object.defineProperty(editable, "isContentEditable", { value: true });
    expect(takesText(editable)).toBe(true);
    expect(takesText(el('<input type="checkbox">'))).toBe(false);
    expect(takesText(el("<button></button>"))).toBe(false);
    expect(takesText(null)).toBe(false);
  });
});

describe("mailbox grouping", () => {
  it("one mailbox with its own password: no group header, only its domain", () => {
    const { groups, headers } = groupMailboxes([account({ address: "ana@Example.COM" })]);
    expect(headers).toBe(false);
    expect(groups.map((g) => [g.key, g.domains.map((d) => d.domain)])).toEqual([["~own", ["example.com"]]]);
  });

  it("two mailboxes of one workspace account get a header; workspace groups first, own ones last", () => {
    const accounts = [
      account({ address: "me@own.test", unread: 4 }),
      account({ address: "sales@b.test", viaAccount: "Team@Kestrelwing.test", unread: 2 }),
      account({ address: "info@a.test", viaAccount: "team@kestrelwing.test", unread: 5 }),
      account({ address: "old@a.test", viaAccount: "team@kestrelwing.test", unread: 9, state: "locked" }),
      account({ address: "x@c.test", viaAccount: "other@ws.test", state: "sessionExpired" }),
    ];
    const { groups, headers } = groupMailboxes(accounts);
    expect(headers).toBe(true);
    expect(groups.map((g) => [g.key, g.email, g.unread, g.firstActive?.address ?? null])).toEqual([
      ["team@kestrelwing.test", "Team@Kestrelwing.test", 7, "sales@b.test"],
      ["other@ws.test", "other@ws.test", 0, null],
      ["~own", null, 4, "me@own.test"],
    ]);
    expect(groups[0].domains.map((d) => [d.domain, d.unread, d.accounts.map((a) => a.address)])).toEqual([
      ["a.test", 5, ["info@a.test", "old@a.test"]],
      ["b.test", 2, ["sales@b.test"]],
    ]);
  });

  it("the unread badge sums active accounts: hidden at 0, 99+ above 99", () => {
    expect(unreadBadge([account({ address: "a@x.test", unread: 0 })])).toBeNull();
    expect(
      unreadBadge([account({ address: "a@x.test", unread: 60 }), account({ address: "b@x.test", unread: 40 })]),
    ).toEqual({ text: "99+", count: 100 });
    expect(unreadBadge([account({ address: "a@x.test", unread: 99 })])?.text).toBe("99");
    expect(
      activeUnread([
        account({ address: "a@x.test", unread: 7, state: "locked" }),
        account({ address: "b@x.test", unread: -3 }),
      ]),
    ).toBe(0);
  });

  it("the workspace name is the trimmed name of a good answer, nothing otherwise", () => {
    const answer = (status: number, body: string) => ({
      status,
      contentType: "application/json",
      contentDisposition: null,
      retryAfter: null,
      body: bytesToBase64(new TextEncoder().encode(body)),
    });
    expect(workspaceNameOf(answer(200, '{"name":"  Kestrel Team  "}'))).toBe("Kestrel Team");
    expect(workspaceNameOf(answer(200, '{"name":"   "}'))).toBeNull();
    expect(workspaceNameOf(answer(200, '{"name":7}'))).toBeNull();
    expect(workspaceNameOf(answer(200, "not json"))).toBeNull();
    expect(workspaceNameOf(answer(403, '{"name":"Team"}'))).toBeNull();
    expect(workspaceNameOf(undefined)).toBeNull();
  });
});

describe("domain cards", () => {
  it("one card per domain of the active accounts, from its first account", () => {
    const a = account({ address: "a@Shop.test" });
    const accounts = [
      a,
      account({ address: "b@shop.test" }),
      account({ address: "c@locked.test", state: "locked" }),
      account({ address: "nodomain" }),
    ];
    expect(domainsForNewInboxes(accounts)).toEqual([{ accountId: a.id, domain: "shop.test" }]);
  });

  it("the colour follows h × 31 + code unit in 32 bits, the same on every start", () => {
    // "ab": h = 97, then 97 × 31 + 98 = 3105; 3105 mod 8 = 1.
    expect(paletteColor("ab", DOMAIN_PALETTE)).toBe(DOMAIN_PALETTE[1]);
    // A long text wraps past 32 bits: computed here with BigInt as the reference.
    const text = "a-very-long-domain-name-that-overflows.example.com";
    let h = 0n;
    for (const ch of text) h = (h * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n;
    expect(paletteColor(text, DOMAIN_PALETTE)).toBe(DOMAIN_PALETTE[Number(h % 8n)]);
    expect(domainColor("Shop.TEST")).toBe(domainColor("shop.test"));
    // A character outside the basic plane counts by its first code unit only.
    expect(paletteColor("😀", ["0", "1", "2", "3", "4", "5", "6", "7"])).toBe(String(0xd83d % 8));
  });
});

describe("ErrorReporter", () => {
  const target = () => new EventTarget() as unknown as Window;
  const rejection = (reason: unknown) => Object.assign(new Event("unhandledrejection"), { reason });

  it("reports errors and rejections, at most five, never engine errors", async () => {
    const report = vi.fn(async (_message: string, _stack: string | null) => null);
    const win = target();
    const off = installErrorReporter(win, report);
    const boom = new Error("boom");
    win.dispatchEvent(new ErrorEvent("error", { message: "boom", error: boom }));
    win.dispatchEvent(new ErrorEvent("error", { message: "" }));
    win.dispatchEvent(rejection(envelope("storage", "The mail database on this device could not be read (x).")));
    win.dispatchEvent(rejection("plain text"));
    win.dispatchEvent(rejection(new TypeError("bad type")));
    win.dispatchEvent(rejection({ code: "only_code" }));
    win.dispatchEvent(new ErrorEvent("error", { message: "the sixth" }));
    expect(report.mock.calls.map(([m, s]) => [m, s === null ? null : typeof s])).toEqual([
      ["boom", "string"],
      ["Unknown error", null],
      ["plain text", null],
      ["bad type", "string"],
      ["[object Object]", null],
    ]);
    expect(report).toHaveBeenCalledTimes(MAX_REPORTS);
    off();
  });

  it("a failing report is ignored", async () => {
    const win = target();
    installErrorReporter(win, () => Promise.reject(new Error("offline")));
    win.dispatchEvent(new ErrorEvent("error", { message: "x" }));
    await Promise.resolve();
  });
});

describe("appPathTarget", () => {
  it.each([
    ["/contacts", true, "/contacts"],
    ["/contacts/companies/c1?x=1", true, "/contacts/companies/c1?x=1"],
    ["/settings?tab=enrichment", true, "/contacts/enrichment-agent"],
    ["/settings?tab=billing", false, "/settings?tab=billing"],
    ["/backups", true, "/contacts/backup"],
    ["/contactsX", false, "/contactsX"],
    ["/pricing", false, "/pricing"],
  ])("%s → in the page %s, as %s", (path, inApp, to) => {
    expect(appPathTarget(path)).toEqual({ inApp, path: to });
  });
});

describe("LinkInterceptor", () => {
  // jsdom's Blob lacks arrayBuffer(); the browsers the page runs in have it.
  if (!Blob.prototype.arrayBuffer) {
    Blob.prototype.arrayBuffer = function (this: Blob) {
      return new Promise<ArrayBuffer>((resolve) => {
        const reader = new FileReader();
        reader.onload = () => resolve(reader.result as ArrayBuffer);
        reader.readAsArrayBuffer(this);
      });
    };
  }
  let env: LinkEnv & { log: string[] };
  let off: () => void;
  let webview = true;

  beforeEach(() => {
    webview = true;
    const log: string[] = [];
    env = {
      log,
      inWebview: () => webview,
      openUrl: async (url) => void log.push(`open ${url}`),
      webAppUrl: async (path) => `https://web.kestrelwing.test${path}`,
      saveDialog: async (name) => (log.push(`save dialog ${name}`), "/home/u/picked.txt"),
      saveBytes: async (path, bytes) => log.push(`saveBytes ${path} ${new TextDecoder().decode(bytes)}`),
      routeInApp: (path) => void log.push(`route ${path}`),
      flash: (t) => void log.push(`flash ${t}`),
    };
    off = installLinkInterceptor(document, env);
  });
  afterEach(() => {
    off();
    vi.useRealTimers();
  });

  /** Clicks an anchor; true when the page would have followed it. */
  function click(html: string, init: MouseEventInit = {}): boolean {
    document.body.innerHTML = html;
    const target = document.body.querySelector("[data-click]") ?? document.body.querySelector("a")!;
    return target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it.each([
    ['<a href="https://example.com/x">x</a>', ["open https://example.com/x"]],
    ['<a href="HTTP://example.com">x</a>', ["open HTTP://example.com"]],
    ['<a href="mailto:bo@example.com">x</a>', ["open mailto:bo@example.com"]],
    ['<a href="TEL:+4930123">x</a>', ["open TEL:+4930123"]],
    ['<a href="/settings?tab=enrichment">x</a>', ["route /contacts/enrichment-agent"]],
    ['<a href="/contacts/backup"><span data-click>in</span></a>', ["route /contacts/backup"]],
    ['<a href="/pricing">x</a>', ["open https://web.kestrelwing.test/pricing"]],
    [
      '<a href="/exports/report.csv" download="report.csv">x</a>',
      ["open https://web.kestrelwing.test/exports/report.csv"],
    ],
  ])("%s", async (html, log) => {
    expect(click(html)).toBe(false);
    await settle();
    expect(env.log).toEqual(log);
  });

  it("leaves other links, other buttons, handled clicks and clicks outside anchors alone", async () => {
    expect(click('<a href="#top">x</a>')).toBe(true);
    expect(click('<a href="ftp://example.com">x</a>')).toBe(true);
    expect(click('<a href="https://example.com">x</a>', { button: 1 })).toBe(true);
    document.body.innerHTML = '<a href="https://example.com">x</a>';
    const a = document.body.querySelector("a")!;
    a.addEventListener("click", (e) => e.preventDefault(), { once: true });
    a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    expect(click('<p data-click>text</p><a href="/pricing">x</a>')).toBe(true);
    await settle();
    expect(env.log).toEqual([]);
  });

  it("a remembered blob goes through the save dialog to saveBytes; outside the webview nothing is done", async () => {
    const url = URL.createObjectURL(new Blob(["hello"], { type: "text/plain" }));
    expect(click(`<a href="${url}" download="">x</a>`)).toBe(false);
    await vi.waitFor(() => expect(env.log).toEqual(["save dialog download", "saveBytes /home/u/picked.txt hello"]));
    webview = false;
    env.log.length = 0;
    expect(click(`<a href="${url}" download="n.txt">x</a>`)).toBe(true);
    await settle();
    expect(env.log).toEqual([]);
  });

  it("a revoked blob URL is forgotten 60000 ms later, not at once", async () => {
    vi.useFakeTimers();
    const url = URL.createObjectURL(new Blob(["late"]));
    URL.revokeObjectURL(url);
    vi.advanceTimersByTime(BLOB_FORGET_MS - 1);
    expect(click(`<a href="${url}" download="a.txt">x</a>`)).toBe(false);
    vi.advanceTimersByTime(1);
    expect(click(`<a href="${url}" download="a.txt">x</a>`)).toBe(true);
  });

  it("a failed save and a link the desktop will not open show as error flashes", async () => {
    env.saveBytes = async () => {
      throw envelope("file", "A file on this device could not be used (denied).");
    };
    env.openUrl = async () => {
      throw "Not allowed to open url x";
    };
    const url = URL.createObjectURL(new Blob(["x"]));
    click(`<a href="${url}" download="x.txt">x</a>`);
    click('<a href="https://example.com">x</a>');
    await vi.waitFor(() =>
      expect(env.log.filter((l) => l.startsWith("flash")).sort()).toEqual([
        "flash !A file on this device could not be used (denied).",
        "flash !Your computer would not open this link.",
      ]),
    );
  });
});
