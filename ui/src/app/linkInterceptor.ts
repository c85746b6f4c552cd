// Links inside the page never navigate the window away from the app: web, mail and phone links
// open with the desktop's handler, paths of the web application open in the browser (or in the
// workspace screens, for theirs), and downloads of blobs the page made go through the save dialog.
import { road } from "../engine/bridge";
import { mailClient, openUrl, saveFileDialog, webAppUrl } from "../engine/client";
import { errorText } from "../engine/errors";
import { translate } from "../texts/translate";

/** A revoked blob URL stays known this long, so a download started just before still works. */
export const BLOB_FORGET_MS = 60000;

export interface LinkEnv {
  /** The page runs in the shell's webview (not in an ordinary browser). */
  inWebview(): boolean;
  openUrl(url: string): Promise<void>;
  webAppUrl(path: string): Promise<string>;
  saveDialog(defaultName: string): Promise<string | null>;
  saveBytes(path: string, bytes: Uint8Array): Promise<unknown>;
  /** The workspace screens' router; until it exists a path of theirs stays in the page, doing nothing. */
  routeInApp(path: string): void;
  /** Shows a failure as the page's flash. */
  flash(text: string): void;
}

let inAppRouter: ((path: string) => void) | null = null;

/** The workspace screens hand their router in here. */
export function setInAppRouter(router: ((path: string) => void) | null): void {
  inAppRouter = router;
}

let flashSink: (text: string) => void = () => {};

/** Where the interceptor's failures show (the app store's flash, once the root runs). */
export function setLinkFlash(sink: (text: string) => void): void {
  flashSink = sink;
}

const defaultEnv: LinkEnv = {
  inWebview: () => road().kind === "shell",
  openUrl,
  webAppUrl,
  saveDialog: (name) => saveFileDialog(name),
  saveBytes: (path, bytes) => mailClient.saveBytes(path, bytes),
  routeInApp: (path) => inAppRouter?.(path),
  flash: (text) => flashSink(text),
};

/**
 * Where a path of the web application goes: the two pages the workspace screens have under other
 * names are rewritten; paths under /contacts stay in the page, every other one opens in the browser.
 */
export function appPathTarget(path: string): { inApp: true; path: string } | { inApp: false; path: string } {
  const url = new URL(path, "http://page.invalid");
  let p = path;
  if (
    (url.pathname === "/settings" || url.pathname.startsWith("/settings/")) &&
    url.searchParams.get("tab") === "enrichment"
  ) {
    p = "/contacts/enrichment-agent";
  } else if (url.pathname === "/backups") {
    p = "/contacts/backup";
  }
  const pathname = new URL(p, "http://page.invalid").pathname;
  const inApp = pathname === "/contacts" || pathname.startsWith("/contacts/");
  return { inApp, path: p };
}

const SYSTEM_SCHEMES = /^(?:https?|mailto|tel):/i;

/** Installs the interceptor on the document and the blob-URL registry on URL. */
export function installLinkInterceptor(doc: Document = document, env: LinkEnv = defaultEnv): () => void {
  const blobs = new Map<string, Blob>();
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const create = URL.createObjectURL;
  const revoke = URL.revokeObjectURL;
  URL.createObjectURL = (obj: Blob | MediaSource) => {
    const url = create.call(URL, obj);
    if (obj instanceof Blob) blobs.set(url, obj);
    return url;
  };
  URL.revokeObjectURL = (url: string) => {
    revoke.call(URL, url);
    const timer = setTimeout(() => {
      timers.delete(timer);
      blobs.delete(url);
    }, BLOB_FORGET_MS);
    timers.add(timer);
  };

  const fail = (e: unknown) => env.flash(`!${errorText(e)}`);
  const openOutside = (url: string) => env.openUrl(url).catch(() => env.flash(`!${translate("error.openLink")}`));
  const openWebApp = (path: string) => env.webAppUrl(path).then(openOutside, fail);

  const saveBlob = async (blob: Blob, name: string) => {
    const path = await env.saveDialog(name);
    if (path === null) return;
    await env.saveBytes(path, new Uint8Array(await blob.arrayBuffer()));
  };

  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const anchor = (e.target as Element | null)?.closest?.("a");
    if (!anchor) return;
    const href = anchor.getAttribute("href") ?? "";
    if (anchor.hasAttribute("download")) {
      if (!env.inWebview()) return;
      const blob = blobs.get(anchor.href);
      if (blob) {
        e.preventDefault();
        saveBlob(blob, anchor.getAttribute("download") || "download").catch(fail);
      } else if (href.startsWith("/")) {
        e.preventDefault();
        void openWebApp(href);
      }
      return;
    }
    if (SYSTEM_SCHEMES.test(href)) {
      e.preventDefault();
      void openOutside(href);
    } else if (href.startsWith("/")) {
      e.preventDefault();
      const target = appPathTarget(href);
      if (target.inApp) env.routeInApp(target.path);
      else void openWebApp(target.path);
    }
  };
  doc.addEventListener("click", onClick);

  return () => {
    doc.removeEventListener("click", onClick);
    URL.createObjectURL = create;
    URL.revokeObjectURL = revoke;
    for (const t of timers) clearTimeout(t);
    timers.clear();
  };
}
