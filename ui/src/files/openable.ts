// Files the desktop may open with another application, by extension: the same list as the
// shell's, which refuses to open anything else. The reader's attachments and the files view share it.
// prettier-ignore
export const OPENABLE_EXTENSIONS: ReadonlySet<string> = new Set([
  "pdf", "txt", "md", "rtf", "csv", "tsv", "log", "json",
  "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "pages", "numbers", "key", "epub",
  "png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif", "avif",
  "mp3", "m4a", "wav", "aac", "flac", "ogg", "oga", "opus",
  "mp4", "m4v", "mov", "webm", "mkv", "avi",
]);

/**
 * The extension of a file name, lower-cased: the text after its last ".", none for a name whose
 * only "." is its first character (".profile") or that has none.
 */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export const isOpenable = (name: string) => OPENABLE_EXTENSIONS.has(extensionOf(name));
