// The message body frame: its document and policy, the filter on what the frame says, the link bar
// and the image viewer. Layout and the real policy are checked in Chromium (tests/e2e/frame.e2e.mjs).
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LinkWarning } from "../src/engine/contract";
import { WINDOW_EVENT } from "../src/engine/names";
import {
  FRAME_SCRIPT,
  FRAME_SCRIPT_HASH,
  buildFrameDocument,
  escapeAttribute,
  findFlaggedLink,
  framePolicy,
  isAllowedImage,
  readFrameMessage,
  shownTarget,
  viewerDocument,
  widerFrame,
  withPartBase,
} from "../src/mail/frame/frameDocument";
import { MessageFrame } from "../src/mail/frame/MessageFrame";
import { envelope, installFakeEngine } from "./fakeEngine";

const SCRIPT_FILE = readFileSync(resolve(__dirname, "../src/mail/frame/frameScript.js"));
const LOCAL_IMAGES =
  "data: kw-part: http://kw-part.localhost https://kw-part.localhost http://127.0.0.1:1430 https://kestrelwing.com/v1/template-assets/";

describe("the frame document", () => {
  it("carries its policy: the script's hash, then the image sources in order, remote ones only when allowed", () => {
    const hash = `'sha256-${createHash("sha256").update(SCRIPT_FILE).digest("base64")}'`;
    expect(FRAME_SCRIPT_HASH).toBe(hash);
    expect(hash).toHaveLength(44 + "'sha256-'".length);
    const base = `default-src 'none'; script-src ${hash}; style-src 'unsafe-inline'; img-src ${LOCAL_IMAGES}`;
    expect(framePolicy(false)).toBe(`${base}; font-src data:`);
    expect(framePolicy(true)).toBe(`${base} https: http:; font-src data:`);
  });

  it("inlines the script file byte for byte, and marks dark mode on its root", () => {
    expect(FRAME_SCRIPT).toBe(SCRIPT_FILE.toString("utf8"));
    const doc = new DOMParser().parseFromString(
      buildFrameDocument({ html: "<p>Hi</p>", dark: true, allowRemote: false, partBase: "kw-part://" }),
      "text/html",
    );
    expect(doc.documentElement.className).toBe("kw-dark");
    expect(doc.querySelectorAll("script")).toHaveLength(1);
    expect(doc.querySelector("script")!.textContent).toBe(FRAME_SCRIPT);
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute("content")).toBe(
      framePolicy(false),
    );
    expect(doc.getElementById("kw-root")!.innerHTML).toBe("<p>Hi</p>");
    const light = new DOMParser().parseFromString(
      buildFrameDocument({ html: "", dark: false, allowRemote: true, partBase: "kw-part://" }),
      "text/html",
    );
    expect(light.documentElement.className).toBe("");
    expect(light.querySelector("style")!.textContent).not.toContain("#15171b");
  });

  it.each([
    ["kw-part://", '<img src="kw-part://m1/2">', '<img src="kw-part://m1/2">'],
    [
      "http://kw-part.localhost/",
      '<img src="kw-part://m1/2"><img src="kw-part://m1/3">',
      '<img src="http://kw-part.localhost/m1/2"><img src="http://kw-part.localhost/m1/3">',
    ],
    ["http://127.0.0.1:1430/part/", '<img src="kw-part://m1/2">', '<img src="http://127.0.0.1:1430/part/m1/2">'],
  ])("points part references at %s", (base, html, out) => {
    expect(withPartBase(html, base)).toBe(out);
  });
});

describe("what the frame says", () => {
  it.each<[string, unknown, unknown]>([
    ["a height", { kw: "kw-mail-body", kind: "height", px: 312.4 }, { kind: "height", px: 312.4 }],
    [
      "a height with the document's width",
      { kw: "kw-mail-body", kind: "height", px: 300, width: 640 },
      { kind: "height", px: 300, width: 640 },
    ],
    [
      "a height whose width is no number",
      { kw: "kw-mail-body", kind: "height", px: 300, width: "640" },
      { kind: "height", px: 300 },
    ],
    [
      "a height whose width is not finite",
      { kw: "kw-mail-body", kind: "height", px: 300, width: Infinity },
      { kind: "height", px: 300 },
    ],
    ["a link", { kw: "kw-mail-body", kind: "link", href: "" }, { kind: "link", href: "" }],
    [
      "an image",
      { kw: "kw-mail-body", kind: "image", src: "data:image/png;base64,AA" },
      { kind: "image", src: "data:image/png;base64,AA" },
    ],
    ["no object", "kw-mail-body", null],
    ["an array", [], null],
    ["another tag", { kw: "other", kind: "height", px: 10 }, null],
    ["an unknown kind", { kw: "kw-mail-body", kind: "navigate", href: "https://x" }, null],
    ["a height that is not finite", { kw: "kw-mail-body", kind: "height", px: Infinity }, null],
    ["a height that is NaN", { kw: "kw-mail-body", kind: "height", px: NaN }, null],
    ["a height as text", { kw: "kw-mail-body", kind: "height", px: "300" }, null],
    ["a link without href", { kw: "kw-mail-body", kind: "link" }, null],
    ["an image source that is no text", { kw: "kw-mail-body", kind: "image", src: 5 }, null],
  ])("%s", (_what, data, read) => {
    expect(readFrameMessage(data)).toEqual(read);
  });

  it.each<[string, boolean, boolean]>([
    ["data:image/png;base64,AA", false, true],
    ["DATA:IMAGE/AVIF;base64,AA", false, true],
    ["data:image/svg+xml;base64,AA", false, false],
    ["data:text/html;base64,AA", false, false],
    ["kw-part://m1/2", false, true],
    ["http://kw-part.localhost/m1/2", false, true],
    ["https://kw-part.localhost/m1/2", false, true],
    ["http://127.0.0.1:1430/part/m1/2", false, true],
    ["http://127.0.0.1:1431/part/m1/2", false, false],
    ["https://cdn.example.com/a.png", false, false],
    ["https://cdn.example.com/a.png", true, true],
    ["http://cdn.example.com/a.png", true, true],
    ["javascript:alert(1)", true, false],
    ["blob:https://x/1", true, false],
  ])("the viewer shows %s (remote allowed: %s): %s", (src, allowRemote, shown) => {
    expect(isAllowedImage(src, allowRemote)).toBe(shown);
  });

  it("escapes the image address in the viewer's document", () => {
    expect(escapeAttribute(`a&b"c<d>e`)).toBe("a&amp;b&quot;c&lt;d&gt;e");
    const doc = new DOMParser().parseFromString(
      viewerDocument(`https://x/a.png?a=1&b="><script>alert(1)</script>`, true),
      "text/html",
    );
    expect(doc.querySelectorAll("script")).toHaveLength(0);
    expect(doc.querySelectorAll("img")).toHaveLength(1);
    expect(doc.querySelector("img")!.getAttribute("src")).toBe(`https://x/a.png?a=1&b="><script>alert(1)</script>`);
    expect(doc.querySelector("meta[http-equiv]")!.getAttribute("content")).toBe(
      `default-src 'none'; style-src 'unsafe-inline'; img-src ${LOCAL_IMAGES} https: http:`,
    );
  });
});

describe("a document wider than its frame", () => {
  it.each<[string, number, number, number, number | null]>([
    ["widens the frame to the document", 640, 420, 0, 640],
    ["rounds a fractional width up", 640.2, 420, 0, 641],
    ["leaves a frame as wide as its document", 420, 420, 0, null],
    ["takes a pixel of rounding for no wider document", 421, 420, 0, null],
    ["leaves a frame wider than its document", 300, 420, 0, null],
    ["stops after four widenings of one document", 900, 800, 4, null],
    ["stops at 4000 px", 9000, 420, 1, 4000],
  ])("%s", (_what, reported, shown, steps, wider) => {
    expect(widerFrame(reported, shown, steps)).toBe(wider);
  });
});

const link = (fields: Partial<LinkWarning>): LinkWarning => ({
  href: "",
  key: "",
  shown: "bank.example",
  target: "evil.example",
  capped: false,
  ...fields,
});

describe("flagged links", () => {
  const flagged = [
    link({ href: "https://evil.example/login", key: "https://evil.example/login" }),
    link({
      href: "https://long.example/aaaa",
      key: "https://long.example/aaaaaaaaaaaa",
      capped: true,
      target: "long.example",
    }),
  ];
  it.each<[string, string, number | null]>([
    ["the href", "https://evil.example/login", 0],
    ["the href with blanks around it", "  https://evil.example/login ", 0],
    ["the key once written out", "HTTPS://EVIL.example/login", 0],
    ["a capped link by its start", "https://long.example/aaaaaaaaaaaaaaaaaaaa", 1],
    ["another link", "https://bank.example/", null],
  ])("matches %s", (_what, pressed, index) => {
    expect(findFlaggedLink(pressed, flagged)).toBe(index === null ? null : flagged[index]);
  });

  it("shows a long target by its last 47 characters", () => {
    const target = `${"a".repeat(17)}.verylongsubdomain.of-the-evil-host.example`;
    expect(target).toHaveLength(60);
    expect(shownTarget(target)).toBe(`…${target.slice(-47)}`);
    expect(shownTarget("evil.example")).toBe("evil.example");
  });
});

describe("MessageFrame", () => {
  let engine: ReturnType<typeof installFakeEngine>;
  beforeEach(() => {
    engine = installFakeEngine({}, { platform: "linux" });
  });
  afterEach(() => {
    cleanup();
    document.documentElement.classList.remove("dark");
  });

  const frameOf = () => screen.getByTitle("Message body") as HTMLIFrameElement;
  function say(data: unknown, source: Window | null = frameOf().contentWindow) {
    act(() => {
      window.dispatchEvent(new MessageEvent("message", { data, source }));
    });
  }
  const linkSays = (href: string) => say({ kw: "kw-mail-body", kind: "link", href });

  it("is a sandboxed frame titled for what it holds, sized by what its own document reports", () => {
    render(<MessageFrame html="<p>Hi</p>" desk="linux" allowRemote={false} />);
    const frame = frameOf();
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.style.height).toBe("120px");
    say({ kw: "kw-mail-body", kind: "height", px: 300.2 });
    expect(frame.style.height).toBe("301px");
    say({ kw: "kw-mail-body", kind: "height", px: 10 });
    expect(frame.style.height).toBe("60px");
    // Another window says the same: ignored.
    say({ kw: "kw-mail-body", kind: "height", px: 900 }, window);
    expect(frame.style.height).toBe("60px");
  });

  it("widens to a document wider than itself, a few times at most, and starts again with a new document", () => {
    const { rerender } = render(<MessageFrame html="<table width=600></table>" desk="linux" allowRemote={false} />);
    expect(frameOf().style.minWidth).toBe("");
    say({ kw: "kw-mail-body", kind: "height", px: 200, width: 600 });
    expect(frameOf().style.minWidth).toBe("600px");
    expect(frameOf().style.height).toBe("200px");
    // A body whose width follows the frame's asks again at every report: the frame stops growing.
    for (const width of [700, 800, 900, 1000, 1100]) say({ kw: "kw-mail-body", kind: "height", px: 200, width });
    expect(frameOf().style.minWidth).toBe("900px");
    rerender(<MessageFrame html="<p>Narrow</p>" desk="linux" allowRemote={false} />);
    expect(frameOf().style.minWidth).toBe("");
    say({ kw: "kw-mail-body", kind: "height", px: 80 });
    expect(frameOf().style.minWidth).toBe("");
  });

  it("rebuilds with the dark class when the page turns dark", async () => {
    render(<MessageFrame html="<p>Hi</p>" desk="linux" allowRemote={false} />);
    expect(frameOf().srcdoc).toMatch(/^<!doctype html><html><head>/);
    await act(async () => {
      document.documentElement.classList.add("dark");
      await Promise.resolve();
    });
    expect(frameOf().srcdoc).toMatch(/^<!doctype html><html class="kw-dark">/);
    expect(frameOf().style.background).toBe("rgb(21, 23, 27)");
  });

  it.each([
    ["javascript:alert(1)", false],
    ["/relative/path", false],
    ["#top", false],
    ["", false],
    ["tel:+4930123", true],
    ["MAILTO:a@example.com", true],
    ["https://example.com/", true],
  ])("a pressed link %j opens the bar: %s", (href, bar) => {
    render(<MessageFrame html="" desk="linux" allowRemote={false} />);
    linkSays(href);
    expect(screen.queryByRole("region", { name: "Open link" }) !== null).toBe(bar);
  });

  it("offers a flagged link by its real target, and keeps the bar with a line when the opener refuses", async () => {
    const target = `${"a".repeat(17)}.verylongsubdomain.of-the-evil-host.example`;
    const flagged = [link({ href: "https://evil.example/x", key: "https://evil.example/x", target })];
    engine = installFakeEngine(
      {},
      { commands: { "plugin:opener|open_url": () => Promise.reject(envelope("open_failed", "refused")) } },
    );
    render(<MessageFrame html="" desk="linux" allowRemote={false} flaggedLinks={flagged} />);
    linkSays("https://evil.example/x");
    expect(screen.getByText(`The link text says bank.example. It opens ${target}.`)).toBeTruthy();
    const open = screen.getByRole("button", { name: `Open …${target.slice(-47)} anyway` });
    await act(async () => fireEvent.click(open));
    expect(screen.getByRole("alert").textContent).toBe("Your computer would not open this link.");
    expect(engine.commandCalls("plugin:opener|open_url")).toEqual([{ url: "https://evil.example/x" }]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("region", { name: "Open link" })).toBeNull();
  });

  it("turns a mailto link into the window's mailto event, not the opener", async () => {
    const heard = vi.fn();
    window.addEventListener(WINDOW_EVENT.mailto, heard);
    render(<MessageFrame html="" desk="linux" allowRemote={false} />);
    linkSays("mailto:ann@example.com?subject=Hi");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open link" })));
    window.removeEventListener(WINDOW_EVENT.mailto, heard);
    expect((heard.mock.calls[0][0] as CustomEvent).detail).toBe("mailto:ann@example.com?subject=Hi");
    expect(engine.commandCalls("plugin:opener|open_url")).toEqual([]);
    expect(screen.queryByRole("region", { name: "Open link" })).toBeNull();
  });

  it("shows an image in the viewer with Close focused; Escape closes it before the page's keys hear it", () => {
    const pageKeys = vi.fn();
    window.addEventListener("keydown", pageKeys);
    render(
      <>
        <button>before</button>
        <MessageFrame html="" desk="linux" allowRemote={false} />
      </>,
    );
    screen.getByText("before").focus();
    say({ kw: "kw-mail-body", kind: "image", src: "https://cdn.example.com/a.png" });
    expect(screen.queryByRole("dialog")).toBeNull();
    say({ kw: "kw-mail-body", kind: "image", src: "kw-part://m1/2" });
    const viewer = screen.getByRole("dialog", { name: "Image from this message" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    const inner = screen.getByTitle("Image from this message") as HTMLIFrameElement;
    expect(inner.getAttribute("sandbox")).toBe("");
    expect(inner.srcdoc).toContain('<img src="kw-part://m1/2"');
    fireEvent.keyDown(viewer, { key: "Escape" });
    window.removeEventListener("keydown", pageKeys);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(pageKeys).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(screen.getByText("before"));
  });
});
