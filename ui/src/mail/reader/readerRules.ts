// The reader's rules in words and kinds: the safety note, a PDF's link sentences and state line,
// what an attachment is (image, text, openable) and what its actions ask, the open-failure wording,
// which items start expanded and the thread's notices. Pure, so each is tested alone.
import type { AttachmentSafetyView, MessageSummary, MessageViewItem, PartCheckView } from "../../engine/contract";
import { isOpenable, extensionOf } from "../../files/openable";
import { builtKeyText, renderSentence } from "../../texts/translate";
import { t, type MailTextKey } from "../texts";

// ---- attachments -----------------------------------------------------------------------------------

const PREVIEW_IMAGES = new Set(["image/png", "image/jpeg", "image/jpg", "image/gif", "image/webp"]);
const TEXT_EXTENSIONS = new Set([
  "txt",
  "md",
  "markdown",
  "csv",
  "tsv",
  "json",
  "log",
  "xml",
  "yaml",
  "yml",
  "ini",
  "conf",
  "ics",
  "vcf",
  "eml",
  "html",
  "htm",
  "svg",
  "rtf",
]);

export const isPreviewImage = (a: AttachmentSafetyView) => PREVIEW_IMAGES.has(a.contentType.toLowerCase());
export function isTextLike(a: AttachmentSafetyView): boolean {
  const type = a.contentType.toLowerCase();
  return (
    type.startsWith("text/") ||
    type === "application/json" ||
    type === "application/xml" ||
    TEXT_EXTENSIONS.has(extensionOf(a.filename))
  );
}
export const isOpenableFile = (a: AttachmentSafetyView) => isOpenable(a.filename);

export const fileFlagged = (a: AttachmentSafetyView) => a.file?.flagged === true;
export const pdfFlagged = (a: AttachmentSafetyView) => a.safety?.flagged === true;
export const isFlagged = (a: AttachmentSafetyView) => fileFlagged(a) || pdfFlagged(a);

export type AttachmentAction = "open" | "download" | "share" | "reveal";

/** The first menu entry: Preview, Open or Show in folder. */
export function primaryAction(a: AttachmentSafetyView): { action: AttachmentAction; label: string } {
  if (isPreviewImage(a)) return { action: "open", label: t("action.preview") };
  if (isOpenableFile(a) || isTextLike(a)) return { action: "open", label: t("action.open") };
  return { action: "reveal", label: t("settings.showInFolder") };
}

const FILE_ASK: Record<AttachmentAction, MailTextKey> = {
  open: "safety.ask.file.open",
  download: "safety.ask.file.download",
  share: "safety.ask.file.share",
  reveal: "safety.ask.file.reveal",
};
// "Show in folder" of a PDF asks as opening it does.
const PDF_ASK: Record<AttachmentAction, MailTextKey> = {
  open: "safety.ask.open",
  download: "safety.ask.download",
  share: "safety.ask.share",
  reveal: "safety.ask.open",
};
const ASK_BUTTON: Record<AttachmentAction, MailTextKey> = {
  open: "safety.ask.openAnyway",
  download: "safety.ask.downloadAnyway",
  share: "safety.ask.shareAnyway",
  reveal: "settings.showInFolder",
};

/** What a flagged attachment's action asks first; null when it is not flagged. */
export function askFor(a: AttachmentSafetyView, action: AttachmentAction) {
  if (!isFlagged(a)) return null;
  const file = fileFlagged(a);
  const notes: string[] = [];
  if (file) notes.push(t("safety.ask.fileNote"));
  if (pdfFlagged(a)) notes.push(t("safety.ask.note"));
  return {
    title: t(file ? FILE_ASK[action] : PDF_ASK[action]),
    sentences: attachmentSentences(a),
    notes,
    // Opening a flagged PDF from its folder is still opening it.
    action: t(action === "reveal" && !file ? "safety.ask.openAnyway" : ASK_BUTTON[action]),
  };
}

/** The open-failure flash: no application for the file, or why it failed. */
export function openFailure(name: string, message: string): string {
  return /no application|not found|no app/i.test(message)
    ? t("attachment.noApp", { name })
    : t("attachment.openFailed", { name, reason: message });
}

// ---- the PDF link check ------------------------------------------------------------------------------

/** The sentences of a PDF's link check: how the link is laid out, where it goes, what else it holds. */
export function pdfSentences(s: PartCheckView): string[] {
  const out: string[] = [];
  if (s.fullPageLink) out.push(t("safety.file.fullPage"));
  else if (s.pictureWithLink) out.push(t("safety.file.picture"));
  const first = s.hosts[0];
  if (first !== undefined)
    out.push(t(first === s.ipHost ? "safety.file.opensIp" : "safety.file.opens", { host: first }));
  if (s.ipHost && s.ipHost !== first) out.push(t("safety.file.alsoIp", { host: s.ipHost }));
  const active = new Set(s.activeContent.map((kind) => builtKeyText("safety.file.active.", kind) ?? ""));
  for (const text of active) if (text) out.push(text);
  return out;
}

function hostsText(hosts: readonly string[]): string {
  const shown = hosts.slice(0, 2).join(", ");
  return hosts.length > 2 ? t("safety.file.andMore", { hosts: shown, count: hosts.length - 2 }) : shown;
}

/** The line under a PDF's chip. */
export function pdfStateLine(s: PartCheckView): string {
  const partial = s.pagesRead < s.pages ? t("safety.file.partial", { read: s.pagesRead, pages: s.pages }) : "";
  if (s.state === "unchecked") return `${t("safety.file.unchecked")} ${builtKeyText("safety.file.reason.", s.reason)}`;
  if (s.state === "partial") return partial;
  if (s.flagged) return pdfSentences(s).join(" ");
  if (s.state === "links") {
    const links =
      s.linkCount === 1
        ? t("safety.file.links.one", { hosts: hostsText(s.hosts) })
        : t("safety.file.links.many", { count: s.linkCount, hosts: hostsText(s.hosts) });
    return partial ? `${links} ${partial}` : links;
  }
  return "";
}

/** An attachment's findings: the file verdict's sentences first, then the PDF's link sentences. */
export function attachmentSentences(a: AttachmentSafetyView): string[] {
  const file = a.file?.flagged ? a.file.sentences.map(renderSentence) : [];
  const pdf = a.safety?.flagged ? pdfSentences(a.safety) : [];
  return [...file, ...pdf];
}

// ---- the safety note ---------------------------------------------------------------------------------

export interface SafetyNote {
  files: { heading: string; lines: string[]; closing: string | null } | null;
  links: { heading: string; lines: string[] } | null;
}

/** The note over an incoming item: flagged attachments, then links that show one site and open another. */
export function safetyNote(item: MessageViewItem): SafetyNote | null {
  if (item.outgoing) return null;
  const flagged = item.attachments.filter(isFlagged);
  const links = item.safety?.links ?? [];
  const total = links.length + (item.safety?.moreLinks ?? 0);
  if (flagged.length === 0 && total === 0) return null;
  let files: SafetyNote["files"] = null;
  if (flagged.length > 0) {
    const anyFile = flagged.some(fileFlagged);
    const count = flagged.length;
    const heading = anyFile
      ? count === 1
        ? t("safety.anyFiles.one")
        : t("safety.anyFiles.many", { count })
      : count === 1
        ? t("safety.files.one")
        : t("safety.files.many", { count });
    files = {
      heading,
      lines: flagged.map((a) => `${a.filename} — ${attachmentSentences(a).join(" ")}`),
      closing: anyFile ? t("safety.anyFiles.note") : null,
    };
  }
  let linkPart: SafetyNote["links"] = null;
  if (total > 0) {
    const lines = links.slice(0, 3).map((l) => t("safety.link.line", { shown: l.shown, target: l.target }));
    if (total > 3) lines.push(t("safety.link.more", { count: total - 3 }));
    linkPart = {
      heading: total === 1 ? t("safety.links.one") : t("safety.links.many", { count: total }),
      lines,
    };
  }
  return { files, links: linkPart };
}

/** The chip's line: a flagged verdict's kind and sentences, or an unflagged verdict's note. */
export function fileVerdictLine(a: Pick<AttachmentSafetyView, "file">): string {
  const f = a.file;
  if (!f) return "";
  if (f.flagged) {
    const label = f.label ? renderSentence(f.label) : "";
    const sentences = f.sentences.map(renderSentence).join(" ");
    return label ? `${label}. ${sentences}`.trim() : sentences;
  }
  return f.note ? renderSentence(f.note) : "";
}

// ---- the thread ----------------------------------------------------------------------------------------

/** The items shown whole at first: the newest when they come newest first, else the last and the opened one. */
export function defaultExpanded(items: readonly MessageViewItem[], rowId: string): Set<string> {
  if (items.length === 0) return new Set();
  if (items.length > 1 && items[0].occurredAt > items[items.length - 1].occurredAt) return new Set([items[0].id]);
  return new Set([items[items.length - 1].id, rowId]);
}

/** The bounce banner's text for an item's first recipient. */
export function bounceText(item: MessageViewItem): string {
  const name = item.to.split(",")[0]?.trim() ?? "";
  const at = name.indexOf("@");
  const domain = at >= 0 ? name.slice(at + 1) : "The receiving server";
  return t("thread.bounced.unknownDomain", { domain, name });
}

/** The summary under the subject. */
export function threadSummary(row: MessageSummary, count: number): string {
  if (count > 1) return t("thread.messages", { count });
  return row.outgoing
    ? t("thread.from", { from: row.fromName || row.from })
    : t("thread.to", { to: row.toName || row.to });
}
