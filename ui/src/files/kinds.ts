// The files view's rules: the kinds with their colours and icons, what preview a file gets and
// under which type its bytes reach the page's own viewers, the kind tile's text, the list's count
// line and the folder a file's message opens in. Pure, so each is tested alone.
import type { FileKind } from "../engine/contract";
import type { IconName } from "../kit";
import { extensionOf } from "./openable";
import { t, type FilesTextKey } from "./texts";

export interface KindEntry {
  id: FileKind;
  label: FilesTextKey;
  /** None for "all". */
  color: string | null;
  icon: IconName;
}

/** The kinds in their order. */
export const FILE_KINDS: readonly KindEntry[] = [
  { id: "all", label: "files.kind.all", color: null, icon: "paperclip" },
  { id: "image", label: "files.kind.image", color: "#8b5cf6", icon: "image" },
  { id: "pdf", label: "files.kind.pdf", color: "#e5484d", icon: "book" },
  { id: "document", label: "files.kind.document", color: "#3b82f6", icon: "pencil" },
  { id: "spreadsheet", label: "files.kind.spreadsheet", color: "#16a34a", icon: "grid" },
  { id: "video", label: "files.kind.video", color: "#db2777", icon: "zap" },
  { id: "audio", label: "files.kind.audio", color: "#ea580c", icon: "bell" },
  { id: "text", label: "files.kind.text", color: "#64748b", icon: "terminal" },
  { id: "other", label: "files.kind.other", color: "#71717a", icon: "paperclip" },
];

const OTHER_COLOR = "#71717a";

/** The colour of a row's kind; any kind not listed takes "other"'s. */
export function kindColor(kind: string): string {
  return FILE_KINDS.find((k) => k.id === kind && k.color !== null)?.color ?? OTHER_COLOR;
}

export const kindLabel = (kind: FileKind): string =>
  t(FILE_KINDS.find((k) => k.id === kind)?.label ?? "files.kind.other");

/** The kind tile's text: the first four characters of the extension, upper-cased, or "FILE". */
export function tileText(filename: string): string {
  const ext = extensionOf(filename);
  return ext ? ext.slice(0, 4).toUpperCase() : "FILE";
}

// ---- preview kinds ---------------------------------------------------------------------------------

export type PreviewKind = "none" | "image" | "video" | "audio" | "pdf" | "table" | "text";

export interface Preview {
  kind: PreviewKind;
  /** The type the bytes are handed on under. */
  blobType: string;
}

/** Never shown in the page, whatever their type says: markup and scripts, programs. */
const NEVER_EXTENSIONS = new Set([
  "html",
  "htm",
  "xhtml",
  "svg",
  "svgz",
  "xml",
  "js",
  "mjs",
  "exe",
  "dmg",
  "app",
  "bat",
  "cmd",
  "ps1",
  "sh",
]);

type Entry = readonly [PreviewKind, string];
const as = (kind: PreviewKind, blobType: string): Entry => [kind, blobType];
const same = (kind: PreviewKind, types: readonly string[]): [string, Entry][] => types.map((t) => [t, as(kind, t)]);

const BY_TYPE = new Map<string, Entry>([
  ...same("image", ["image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/avif"]),
  ["image/jpg", as("image", "image/jpeg")],
  ["image/pjpeg", as("image", "image/jpeg")],
  ...same("video", ["video/mp4", "video/webm", "video/ogg"]),
  ["video/quicktime", as("video", "video/mp4")],
  ["video/x-m4v", as("video", "video/mp4")],
  ...same("audio", ["audio/mpeg", "audio/mp4", "audio/ogg", "audio/wav", "audio/webm", "audio/aac", "audio/flac"]),
  ["audio/mp3", as("audio", "audio/mpeg")],
  ["audio/x-m4a", as("audio", "audio/mp4")],
  ["audio/x-wav", as("audio", "audio/wav")],
  ...same("pdf", ["application/pdf", "application/x-pdf"]),
  ...[
    "text/csv",
    "application/csv",
    "text/tab-separated-values",
    "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.ms-excel.sheet.macroenabled.12",
    "application/vnd.oasis.opendocument.spreadsheet",
  ].map((t): [string, Entry] => [t, as("table", "text/plain")]),
  ...[
    "text/plain",
    "text/markdown",
    "text/x-markdown",
    "application/json",
    "application/x-yaml",
    "application/yaml",
    "text/yaml",
    "text/x-log",
    "application/x-ndjson",
  ].map((t): [string, Entry] => [t, as("text", "text/plain")]),
]);

/** Types that say nothing of the content: the extension decides. */
const UNSAID = new Set([
  "",
  "application/octet-stream",
  "binary/octet-stream",
  "application/x-download",
  "application/download",
  "application/force-download",
  "application/unknown",
]);

const ext = (kind: PreviewKind, blobType: string, names: readonly string[]): [string, Entry][] =>
  names.map((n) => [n, as(kind, blobType)]);
const BY_EXTENSION = new Map<string, Entry>([
  ...ext("image", "image/png", ["png"]),
  ...ext("image", "image/jpeg", ["jpg", "jpeg", "jfif"]),
  ...ext("image", "image/gif", ["gif"]),
  ...ext("image", "image/webp", ["webp"]),
  ...ext("image", "image/bmp", ["bmp"]),
  ...ext("image", "image/avif", ["avif"]),
  ...ext("video", "video/mp4", ["mp4", "m4v", "mov"]),
  ...ext("video", "video/webm", ["webm"]),
  ...ext("video", "video/ogg", ["ogv"]),
  ...ext("audio", "audio/mpeg", ["mp3"]),
  ...ext("audio", "audio/mp4", ["m4a"]),
  ...ext("audio", "audio/ogg", ["ogg", "oga", "opus"]),
  ...ext("audio", "audio/wav", ["wav"]),
  ...ext("audio", "audio/aac", ["aac"]),
  ...ext("audio", "audio/flac", ["flac"]),
  ...ext("pdf", "application/pdf", ["pdf"]),
  ...ext("table", "text/plain", ["csv", "tsv", "xlsx", "xlsm", "xls", "ods"]),
  ...ext("text", "text/plain", [
    "txt",
    "text",
    "md",
    "markdown",
    "log",
    "json",
    "yaml",
    "yml",
    "ini",
    "cfg",
    "conf",
    "toml",
    "ndjson",
  ]),
]);

const NONE: Preview = { kind: "none", blobType: "application/octet-stream" };

function refusedType(t: string): boolean {
  return (
    t.includes("html") ||
    t.includes("svg") ||
    t === "text/xml" ||
    t === "application/xml" ||
    t.endsWith("+xml") ||
    t.includes("javascript") ||
    t.includes("ecmascript")
  );
}

/** The preview a file gets from its content type and name, and the type its bytes go under. */
export function previewOf(contentType: string, filename: string): Preview {
  const t = (contentType.split(";")[0] ?? "").trim().toLowerCase();
  const e = extensionOf(filename);
  if (NEVER_EXTENSIONS.has(e) || refusedType(t)) return NONE;
  if (t === "text/plain" && (e === "csv" || e === "tsv")) return { kind: "table", blobType: "text/plain" };
  const known = BY_TYPE.get(t);
  if (known) return { kind: known[0], blobType: known[1] };
  if (t.startsWith("text/")) return { kind: "text", blobType: "text/plain" };
  if (UNSAID.has(t)) {
    const byName = BY_EXTENSION.get(e);
    if (byName) return { kind: byName[0], blobType: byName[1] };
  }
  return NONE;
}

// ---- list lines ------------------------------------------------------------------------------------

/** The list header's count once loaded. */
export function countText(count: number, hasMore: boolean): string {
  if (hasMore) return t("files.countMore", { count });
  return count === 1 ? t("files.count.one") : t("files.count.other", { count });
}

/** "To {name}" or "From {name}": the counterpart's name, else its address. */
export function counterpartText(direction: string, counterpart: { name: string | null; address: string }): string {
  const name = counterpart.name || counterpart.address;
  return t(direction === "sent" ? "files.to" : "files.from", { name });
}

const MESSAGE_FOLDERS = new Set([
  "inbox",
  "starred",
  "snoozed",
  "sent",
  "scheduled",
  "drafts",
  "archive",
  "spam",
  "trash",
]);

/** The folder "Open message" shows: the message's own when it is a folder of the rail, else the inbox. */
export const messageFolder = (folder: string): string => (MESSAGE_FOLDERS.has(folder) ? folder : "inbox");

// ---- sizes -----------------------------------------------------------------------------------------

/** Larger files are never fetched for a preview. */
export const PREVIEW_MAX_BYTES = 67108864;
/** A text preview decodes at most this much. */
export const TEXT_PREVIEW_BYTES = 1048576;
