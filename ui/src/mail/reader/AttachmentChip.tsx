// One attachment of a message: its chip (name, size, the verdicts' lines), its menu of actions, the
// question before a flagged file leaves the app, and the image and text previews.
import { useEffect, useRef, useState } from "react";
import { mailClient, partUrlBase } from "../../engine/client";
import type { AttachmentSafetyView } from "../../engine/contract";
import type { Desk } from "../../engine/desk";
import { errorText } from "../../engine/errors";
import { appStore } from "../../app/store";
import { FlaggedFileAsk } from "../../files/FlaggedFileAsk";
import { Dialog, Icon } from "../../kit";
import { formatSize } from "../../texts/format";
import { t } from "../texts";
import {
  askFor,
  fileVerdictLine,
  isFlagged,
  isOpenableFile,
  isPreviewImage,
  isTextLike,
  openFailure,
  pdfStateLine,
  primaryAction,
  type AttachmentAction,
} from "./readerRules";

export const TEXT_PREVIEW_BYTES = 1048576;

let shareProbe: boolean | null = null;
/** Whether the page may share files, probed once with a small text file. */
export function canShareFiles(): boolean {
  if (shareProbe === null) {
    try {
      const probe = new File(["kw"], "probe.txt", { type: "text/plain" });
      shareProbe =
        typeof navigator.share === "function" &&
        typeof navigator.canShare === "function" &&
        navigator.canShare({ files: [probe] });
    } catch {
      shareProbe = false;
    }
  }
  return shareProbe;
}

const flashError = (text: string) => appStore.get().setFlash(`!${text}`);

interface Preview {
  kind: "image" | "text";
  text?: string;
  truncated?: boolean;
}

export function AttachmentChip({
  messageId,
  attachment: a,
  desk,
}: {
  messageId: string;
  attachment: AttachmentSafetyView;
  desk: Desk;
}) {
  const [menu, setMenu] = useState(false);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState<AttachmentAction | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const bytes = useRef<Promise<Uint8Array> | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const chipRef = useRef<HTMLButtonElement>(null);
  const sharing = canShareFiles();
  const flagged = isFlagged(a);
  const first = primaryAction(a);

  /** The part's bytes, fetched once and kept for previews and sharing (forgotten on failure). */
  const fetchBytes = () => {
    bytes.current ??= mailClient.attachmentBytes(messageId, a.id).catch((e: unknown) => {
      bytes.current = null;
      throw e;
    });
    return bytes.current;
  };

  useEffect(() => {
    if (!menu) return;
    menuRef.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
  }, [menu]);

  const toggleMenu = () => {
    if (!menu && sharing) fetchBytes().catch(() => {});
    setMenu(!menu);
  };

  const showText = async () => {
    const all = await fetchBytes();
    setPreview({
      kind: "text",
      text: new TextDecoder().decode(all.subarray(0, TEXT_PREVIEW_BYTES)),
      truncated: all.length > TEXT_PREVIEW_BYTES,
    });
  };

  const run = async (action: AttachmentAction) => {
    setBusy(true);
    try {
      if (action === "open") {
        if (isPreviewImage(a)) setPreview({ kind: "image" });
        else if (!isOpenableFile(a)) await showText();
        else {
          try {
            await mailClient.openAttachment(messageId, a.id);
          } catch (e) {
            if (isTextLike(a)) await showText();
            else flashError(openFailure(a.filename, errorText(e)));
          }
        }
      } else if (action === "download") {
        if (await mailClient.saveAttachment(messageId, a.id))
          appStore.get().setFlash(t("files.saved", { name: a.filename }));
      } else if (action === "share") {
        const file = new File([(await fetchBytes()) as BlobPart], a.filename, {
          type: a.contentType || "application/octet-stream",
        });
        try {
          await navigator.share({ files: [file], title: a.filename });
        } catch (e) {
          if (!(e instanceof DOMException && e.name === "AbortError"))
            flashError(t("attachment.shareFailed", { name: a.filename }));
        }
      } else {
        await mailClient.revealAttachment(messageId, a.id);
      }
    } catch (e) {
      flashError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const choose = (action: AttachmentAction) => {
    setMenu(false);
    if (flagged) setAsking(action);
    else void run(action);
  };

  const entries: { action: AttachmentAction; label: string }[] = [
    first,
    { action: "download", label: t("action.download") },
  ];
  if (sharing) entries.push({ action: "share", label: t("action.share") });

  const onMenuKey = (e: React.KeyboardEvent) => {
    const items = [...(menuRef.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = e.key === "ArrowDown" ? (i + 1) % items.length : (i - 1 + items.length) % items.length;
      items[next]?.focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setMenu(false);
      chipRef.current?.focus();
    }
  };

  const verdict = fileVerdictLine(a);
  const pdfLine = a.safety ? pdfStateLine(a.safety) : "";
  const ask = asking ? askFor(a, asking) : null;
  return (
    <div className={`kw-attachment${flagged ? " kw-attachment-flagged" : ""}`}>
      <button
        ref={chipRef}
        type="button"
        className="kw-attachment-chip"
        aria-haspopup="menu"
        aria-expanded={menu}
        aria-busy={busy}
        onClick={toggleMenu}
      >
        <Icon name={flagged ? "shield" : "paperclip"} size={15} />
        <span className="kw-attachment-name">{a.filename}</span>
        <span className="kw-attachment-size">{formatSize(a.sizeBytes)}</span>
      </button>
      {verdict && <p className="kw-attachment-line">{verdict}</p>}
      {pdfLine && <p className="kw-attachment-line">{pdfLine}</p>}
      {menu && (
        <div
          ref={menuRef}
          role="menu"
          aria-label={t("attachment.menu")}
          className="kw-attachment-menu"
          onKeyDown={onMenuKey}
        >
          {entries.map((e) => (
            <button key={e.action} type="button" role="menuitem" tabIndex={-1} onClick={() => choose(e.action)}>
              {e.label}
            </button>
          ))}
        </div>
      )}
      {ask && asking && (
        <FlaggedFileAsk
          open
          title={ask.title}
          fileName={a.filename}
          sentences={ask.sentences}
          notes={ask.notes}
          action={ask.action}
          onCancel={() => setAsking(null)}
          onConfirm={() => {
            setAsking(null);
            void run(asking);
          }}
        />
      )}
      {preview?.kind === "image" && (
        <Dialog open title={a.filename} width={760} onClose={() => setPreview(null)}>
          <img className="kw-attachment-image" src={`${partUrlBase(desk)}${messageId}/${a.id}`} alt={a.filename} />
        </Dialog>
      )}
      {preview?.kind === "text" && (
        <Dialog open title={a.filename} width={760} onClose={() => setPreview(null)}>
          {preview.truncated && <p className="kw-attachment-truncated">{t("attachment.truncated")}</p>}
          <pre className="kw-attachment-text">{preview.text}</pre>
        </Dialog>
      )}
    </div>
  );
}
