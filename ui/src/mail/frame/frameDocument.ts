// The message body frame's document and the rules for what comes back out of it: the frame's
// policy, its style sheet and script, the filter on its messages, which links and images the page
// acts on, and the image viewer's own document. Pure functions, so every rule is testable alone.
import type { LinkWarning } from "../../engine/contract";
import { DEV_BRIDGE_BASE } from "../../engine/devbridge";
import FRAME_SCRIPT from "./frameScript.js?raw";

export { FRAME_SCRIPT };

/** What the service's templates may show: its web origin's template assets. */
export const TEMPLATE_ASSETS = __KW_TEMPLATE_ASSETS__;
/** The frame script's 'sha256-…' source, computed by the build from frameScript.js. */
export const FRAME_SCRIPT_HASH = __KW_FRAME_SCRIPT_HASH__;

export const FRAME_TAG = "kw-mail-body";
export const FRAME_START_HEIGHT = 120;
export const FRAME_MIN_HEIGHT = 60;
export const DARK_BACKGROUND = "#15171b";

/**
 * DevBridge's origin, where part references point outside the app. The product page never runs
 * outside the app (DevBridge is not in its build), so its frames admit no images from there.
 */
const DEV_ORIGIN: string | null = __KW_DEV_BRIDGE__ ? DEV_BRIDGE_BASE : null;

/** The img-src list of the frame (and of the image viewer), in order. */
export function imageSources(allowRemote: boolean): string[] {
  const local = [
    "data:",
    "kw-part:",
    "http://kw-part.localhost",
    "https://kw-part.localhost",
    ...(DEV_ORIGIN ? [DEV_ORIGIN] : []),
    TEMPLATE_ASSETS,
  ];
  return allowRemote ? [...local, "https:", "http:"] : local;
}

export function framePolicy(allowRemote: boolean): string {
  return [
    "default-src 'none'",
    `script-src ${FRAME_SCRIPT_HASH}`,
    "style-src 'unsafe-inline'",
    `img-src ${imageSources(allowRemote).join(" ")}`,
    "font-src data:",
  ].join("; ");
}

const LIGHT_STYLE = `html,body{margin:0;padding:0;background:#fff;color:#14161b;font:14px/1.6 Inter,system-ui,-apple-system,"Segoe UI",sans-serif;word-wrap:break-word;overflow-wrap:anywhere}
#kw-root{display:flow-root}
img{max-width:100%;height:auto}
img[src]{cursor:zoom-in}
a img{cursor:pointer}
table{max-width:100%}
img:not([src]){display:inline-block;min-width:16px;min-height:16px;background:#eef0f4;border-radius:3px}
pre{white-space:pre-wrap}
a{color:#1795cf;cursor:pointer}`;

/** The dark look of a mail document, under the dark-mode recolouring (the page's other mail frames use it too). */
export const DARK_STYLE = `html,body{background:#15171b;color:#e4e6eb}
img:not([src]){background:#2a2d34}
a{color:#4fb4e6}
blockquote{border-color:#3a3e47}`;

/** Where part references point: the shell's scheme, or DevBridge's /part/ outside the app. */
export function withPartBase(html: string, partBase: string): string {
  return partBase === "kw-part://" ? html : html.split("kw-part://").join(partBase);
}

export interface FrameDocumentInput {
  html: string;
  dark: boolean;
  allowRemote: boolean;
  partBase: string;
}

export function buildFrameDocument({ html, dark, allowRemote, partBase }: FrameDocumentInput): string {
  const policy = framePolicy(allowRemote).replace(/"/g, "&quot;");
  return (
    `<!doctype html><html${dark ? ' class="kw-dark"' : ""}><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    `<style>${LIGHT_STYLE}${dark ? `\n${DARK_STYLE}` : ""}</style></head>` +
    `<body><div id="kw-root">${withPartBase(html, partBase)}</div><script>${FRAME_SCRIPT}</script></body></html>`
  );
}

/** A height message may carry the width of the frame's document (`width`), which can exceed the frame's. */
export type FrameMessage =
  { kind: "height"; px: number; width?: number } | { kind: "link"; href: string } | { kind: "image"; src: string };

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** A message of the frame, or null for anything else. */
export function readFrameMessage(data: unknown): FrameMessage | null {
  if (typeof data !== "object" || data === null || Array.isArray(data)) return null;
  const m = data as Record<string, unknown>;
  if (m.kw !== FRAME_TAG) return null;
  if (m.kind === "height") {
    if (!finite(m.px)) return null;
    return finite(m.width) && m.width > 0 ? { kind: "height", px: m.px, width: m.width } : { kind: "height", px: m.px };
  }
  if (m.kind === "link") return typeof m.href === "string" ? { kind: "link", href: m.href } : null;
  if (m.kind === "image") return typeof m.src === "string" ? { kind: "image", src: m.src } : null;
  return null;
}

export const frameHeight = (px: number) => Math.max(FRAME_MIN_HEIGHT, Math.ceil(px));

/** The widest a frame grows for its document, and how many times it grows for one document. */
export const FRAME_MAX_WIDTH = 4000;
export const FRAME_WIDEN_STEPS = 4;

/**
 * The frame's least width after its document reported `reported` px while the frame was `shown` px
 * wide: the document's width when it is wider than the frame, else unchanged (null). A body whose
 * width follows the frame's (100 % plus a margin) would widen it at every report, so growth stops
 * after a few steps and at a cap; what is left then scrolls inside the frame.
 */
export function widerFrame(reported: number, shown: number, steps: number): number | null {
  const wanted = Math.min(FRAME_MAX_WIDTH, Math.ceil(reported));
  // A pixel of difference is the rounding of a fractional frame width, not a wider document.
  return wanted > shown + 1 && steps < FRAME_WIDEN_STEPS ? wanted : null;
}

/** Links the bar offers: web, mail and phone; anything else (javascript:, relative) does nothing. */
export const isOfferedLink = (href: string) => /^(?:https?|mailto|tel):/i.test(href);

const DATA_IMAGE = /^data:image\/(?:png|jpg|jpeg|gif|webp|bmp|avif);/i;

function parsed(src: string): URL | null {
  try {
    return new URL(src);
  } catch {
    return null;
  }
}

/** Images the viewer shows: the frame's own sources, remote ones only when allowed. */
export function isAllowedImage(src: string, allowRemote: boolean): boolean {
  if (DATA_IMAGE.test(src)) return true;
  if (/^kw-part:/i.test(src)) return true;
  const url = parsed(src);
  if (!url || (url.protocol !== "http:" && url.protocol !== "https:")) return false;
  if (url.hostname === "kw-part.localhost") return true;
  if (DEV_ORIGIN && src.startsWith(`${DEV_ORIGIN}/`)) return true;
  return allowRemote;
}

/** The flagged link the pressed link is, if any. */
export function findFlaggedLink(link: string, flagged: readonly LinkWarning[] | null | undefined): LinkWarning | null {
  if (!flagged || flagged.length === 0) return null;
  const t = link.trim();
  const u = parsed(t)?.href ?? t;
  return (
    flagged.find(
      (f) =>
        t === f.href ||
        t === f.key ||
        u === f.key ||
        (f.capped && (t.startsWith(f.href) || u.startsWith(f.key.slice(0, -8)))),
    ) ?? null
  );
}

/** A long target shown by its end, where the real host sits. */
export const shownTarget = (target: string) => (target.length > 48 ? `…${target.slice(-47)}` : target);

const ENTITIES: Record<string, string> = { "&": "&amp;", '"': "&quot;", "<": "&lt;", ">": "&gt;" };
export const escapeAttribute = (text: string) => text.replace(/[&"<>]/g, (c) => ENTITIES[c]);

/**
 * The image viewer's document: the one image and its style sheet, nothing else allowed. Without
 * style-src its own style sheet would be refused too, leaving the image unplaced and unstyled.
 */
export function viewerDocument(src: string, allowRemote: boolean): string {
  const policy = `default-src 'none'; style-src 'unsafe-inline'; img-src ${imageSources(allowRemote).join(" ")}`;
  return (
    `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${policy}">` +
    "<style>html,body{margin:0;height:100%;background:transparent}body{display:flex;align-items:center;justify-content:center}" +
    "img{max-width:100%;max-height:100%;object-fit:contain;border-radius:6px;box-shadow:0 12px 40px rgba(0,0,0,.35);background:#fff}</style>" +
    `</head><body><img src="${escapeAttribute(src)}" alt=""></body></html>`
  );
}
