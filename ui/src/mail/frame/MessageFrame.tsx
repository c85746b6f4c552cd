// An HTML message body in a sandboxed frame of its own: the body never reaches the page. The frame
// reports its height and the links and images pressed in it; the page answers with the link bar
// (open in the browser, or a new draft for a mailto link) and the image viewer.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { openUrl, partUrlBase } from "../../engine/client";
import type { LinkWarning } from "../../engine/contract";
import type { Desk } from "../../engine/desk";
import { WINDOW_EVENT } from "../../engine/names";
import { Button, Icon } from "../../kit";
import { t } from "../texts";
import {
  DARK_BACKGROUND,
  FRAME_START_HEIGHT,
  buildFrameDocument,
  findFlaggedLink,
  frameHeight,
  isAllowedImage,
  isOfferedLink,
  readFrameMessage,
  shownTarget,
  viewerDocument,
  widerFrame,
} from "./frameDocument";
import "./frame.css";

function watchDark(onChange: () => void): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  return () => observer.disconnect();
}

/** Whether the page is in dark mode (the root's "dark" class), following its changes. */
export function usePageDark(): boolean {
  return useSyncExternalStore(watchDark, () => document.documentElement.classList.contains("dark"));
}

export interface MessageFrameProps {
  html: string;
  desk: Desk;
  allowRemote: boolean;
  flaggedLinks?: readonly LinkWarning[] | null;
  /**
   * Sizes the frame to at least the window's height below it: 320 px at first, then
   * max(160, reported + 4, window height − frame top − 32), following window resizes.
   */
  fillWindow?: boolean;
}

export const FILL_START_HEIGHT = 320;

/** The height of a window-filling frame for a reported content height. */
export function fillWindowHeight(reported: number, frameTop: number, windowHeight: number): number {
  return Math.max(160, Math.ceil(reported) + 4, Math.floor(windowHeight - frameTop - 32));
}

export function MessageFrame({ html, desk, allowRemote, flaggedLinks, fillWindow = false }: MessageFrameProps) {
  const dark = usePageDark();
  const srcDoc = useMemo(
    () => buildFrameDocument({ html, dark, allowRemote, partBase: partUrlBase(desk) }),
    [html, dark, allowRemote, desk],
  );
  const frame = useRef<HTMLIFrameElement>(null);
  const startHeight = fillWindow ? FILL_START_HEIGHT : FRAME_START_HEIGHT;
  // The frame's height, and the least width its document asked for (0: the pane's width) with the
  // number of times it asked, all starting again with each new document.
  const [shown, setShown] = useState({ srcDoc, height: startHeight, minWidth: 0, widened: 0 });
  const reported = useRef<number | null>(null);
  const [link, setLink] = useState<string | null>(null);
  const [openFailed, setOpenFailed] = useState(false);
  const [image, setImage] = useState<string | null>(null);
  // A new document starts from the start height again, until it reports its own.
  if (shown.srcDoc !== srcDoc) setShown({ srcDoc, height: startHeight, minWidth: 0, widened: 0 });

  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      if (!frame.current || e.source !== frame.current.contentWindow) return;
      const m = readFrameMessage(e.data);
      if (!m) return;
      if (m.kind === "height") {
        reported.current = m.px;
        const top = frame.current.getBoundingClientRect().top;
        const wide = frame.current.clientWidth;
        setShown((s) => {
          const width = m.width === undefined ? null : widerFrame(m.width, wide, s.widened);
          return {
            ...s,
            height: fillWindow ? fillWindowHeight(m.px, top, window.innerHeight) : frameHeight(m.px),
            ...(width === null ? {} : { minWidth: width, widened: s.widened + 1 }),
          };
        });
      } else if (m.kind === "link") {
        if (!isOfferedLink(m.href)) return;
        setOpenFailed(false);
        setLink(m.href);
      } else if (isAllowedImage(m.src, allowRemote)) setImage(m.src);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [allowRemote, fillWindow]);

  useEffect(() => {
    if (!fillWindow) return;
    const onResize = () => {
      if (!frame.current || reported.current === null) return;
      const h = fillWindowHeight(reported.current, frame.current.getBoundingClientRect().top, window.innerHeight);
      setShown((s) => ({ ...s, height: h }));
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [fillWindow]);

  return (
    <div className="kw-frame">
      {/* The one scroll area of a body wider than the pane: the frame grows to the body instead. */}
      <div className="kw-frame-scroll">
        <iframe
          ref={frame}
          title={t("pane.body")}
          sandbox="allow-scripts"
          srcDoc={srcDoc}
          className="kw-frame-body"
          style={{
            height: shown.height,
            minWidth: shown.minWidth || undefined,
            background: dark ? DARK_BACKGROUND : "#fff",
          }}
        />
      </div>
      {link !== null && (
        <LinkBar
          link={link}
          flagged={findFlaggedLink(link, flaggedLinks)}
          failed={openFailed}
          onClose={() => setLink(null)}
          onFailed={() => setOpenFailed(true)}
        />
      )}
      {image !== null && <ImageViewer src={image} allowRemote={allowRemote} onClose={() => setImage(null)} />}
    </div>
  );
}

function LinkBar({
  link,
  flagged,
  failed,
  onClose,
  onFailed,
}: {
  link: string;
  flagged: LinkWarning | null;
  failed: boolean;
  onClose: () => void;
  onFailed: () => void;
}) {
  const open = async () => {
    if (/^mailto:/i.test(link)) {
      onClose();
      window.dispatchEvent(new CustomEvent(WINDOW_EVENT.mailto, { detail: link }));
      return;
    }
    try {
      await openUrl(link);
      onClose();
    } catch {
      onFailed();
    }
  };
  return (
    <div
      className={`kw-linkbar${flagged ? " kw-linkbar-flagged" : ""}`}
      role="region"
      aria-label={t("action.openLink")}
    >
      {flagged && (
        <p className="kw-linkbar-warning">
          <Icon name="shield" size={15} />
          {t("safety.link.confirm", { shown: flagged.shown, target: flagged.target })}
        </p>
      )}
      <code className="kw-linkbar-url" title={link}>
        {link}
      </code>
      {failed && (
        <p className="kw-linkbar-failed" role="alert">
          {t("error.openLink")}
        </p>
      )}
      <div className="kw-linkbar-actions">
        <Button onClick={onClose}>{t("action.cancel")}</Button>
        <Button variant="primary" danger={flagged !== null} onClick={() => void open()}>
          {flagged ? t("safety.link.openAnyway", { target: shownTarget(flagged.target) }) : t("action.openLink")}
        </Button>
      </div>
    </div>
  );
}

function ImageViewer({ src, allowRemote, onClose }: { src: string; allowRemote: boolean; onClose: () => void }) {
  const close = useRef<HTMLButtonElement>(null);
  const latestClose = useRef(onClose);
  useEffect(() => {
    latestClose.current = onClose;
  });
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    close.current?.focus();
    // Escape closes the viewer before any other key handler of the page sees it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      latestClose.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      if (before?.isConnected) before.focus();
    };
  }, []);
  const doc = useMemo(() => viewerDocument(src, allowRemote), [src, allowRemote]);
  return createPortal(
    <div className="kw-viewer" role="dialog" aria-modal="true" aria-label={t("pane.image")} onClick={onClose}>
      <button ref={close} type="button" className="kw-viewer-close" onClick={onClose}>
        {t("action.close")}
      </button>
      <iframe title={t("pane.image")} sandbox="" srcDoc={doc} className="kw-viewer-frame" />
    </div>,
    document.body,
  );
}
