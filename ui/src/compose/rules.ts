// The composer's rules that need no screen: when a draft is empty, the formatting marks, link
// addresses, the emoji offered, a template's variables and their hints, and the texts of a send.
import type { Draft } from "../engine/contract";
import { isEngineError } from "../engine/errors";
import { snoozeChoices, type LaterChoice } from "../mail/later";
import { t } from "./texts";

/** A reply's greeting line as the engine starts it ("Hi Ann — "), and nothing else. */
const GREETING_ONLY = /^Hi [^—]* — $/;

/** Whether a body holds nothing the user wrote: blank, or only the greeting line. */
export const isBlankBody = (body: string) => body.trim() === "" || GREETING_ONLY.test(body);

/** Whether closing the composer may delete the draft: nothing in it the user would miss. */
export function isEmptyDraft(d: Draft): boolean {
  return (
    d.templateId === null &&
    d.to.length === 0 &&
    d.cc.length === 0 &&
    d.bcc.length === 0 &&
    d.subject.trim() === "" &&
    d.attachments.length === 0 &&
    isBlankBody(d.body)
  );
}

/** A body edit: the new text and the selection to keep. */
export interface BodyEdit {
  text: string;
  start: number;
  end: number;
}

/** Bold ("**") or italic ("_") around the selection; an empty one gets the placeholder, selected. */
export function wrapSelection(text: string, start: number, end: number, kind: "bold" | "italic"): BodyEdit {
  const mark = t(kind === "bold" ? "compose.boldMark" : "compose.italicMark");
  const inner =
    start === end
      ? t(kind === "bold" ? "compose.boldPlaceholder" : "compose.italicPlaceholder")
      : text.slice(start, end);
  const next = text.slice(0, start) + mark + inner + mark + text.slice(end);
  return { text: next, start: start + mark.length, end: start + mark.length + inner.length };
}

/**
 * The list mark toggled on each line from the start of the selection's first line to its end (the
 * end of that line when nothing is selected): "- " comes off a line that has it, on one that has not.
 */
export function toggleList(text: string, start: number, end: number): BodyEdit {
  const from = text.lastIndexOf("\n", start - 1) + 1;
  let to = end;
  if (start === end) {
    const nl = text.indexOf("\n", start);
    to = nl < 0 ? text.length : nl;
  }
  const block = text
    .slice(from, to)
    .split("\n")
    .map((line) => (line.startsWith("- ") ? line.slice(2) : `- ${line}`))
    .join("\n");
  return { text: text.slice(0, from) + block + text.slice(to), start: from, end: from + block.length };
}

/** A typed link address as it is inserted; null when it cannot be one. */
export function linkAddress(typed: string): string | null {
  const t = typed.trim();
  if (t === "" || /\s/.test(t)) return null;
  if (/^(?:https?:\/\/|mailto:)/i.test(t)) return t;
  if (/^[a-z][a-z0-9+.-]*:/i.test(t)) return null;
  if (/^[^@/]+@[^@/]+\.[^@/]+$/.test(t)) return `mailto:${t}`;
  return `https://${t}`;
}

/** What the link tool inserts: "[text](address)", or the address alone without a text. */
export function linkMarkup(text: string, address: string): string {
  const shown = text.trim().replace(/[[\]\r\n]/g, " ");
  return shown === "" ? address : `[${shown}](${address})`;
}

/** The emoji grid, in its order. */
export const EMOJI = [
  ..."😀 😃 😄 😁 😊 🙂 😉 😍 🥰 😎 🤔 😅 😂 🙃 😇 🤩 😢 😮 😴 🙏 👍 👎 👏 🙌 👋 🤝 💪 👀 ✅ ❌ ⚠️ ❗ ❤️ 🔥 🎉 ✨ ⭐ 💡 📌 📎 📧 📅 ⏰ 🚀 💼 📈 ☕ 🍀".split(
    " ",
  ),
] as const;

// ---- template variables --------------------------------------------------------------------------

export interface VariableTags {
  required: string[];
  optional: { name: string; fallback: string }[];
  links: string[];
}

const NAME = String.raw`[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*`;
const PLACEHOLDER = String.raw`\{\{\s*(${NAME})\s*(\|([^}]*))?\}\}`;

/** The variables the texts name: required ones, optional ones with their fallback, and links. */
export function variableTags(...texts: string[]): VariableTags {
  const required: string[] = [];
  const fallbacks = new Map<string, string>();
  for (const text of texts) {
    for (const m of text.matchAll(new RegExp(PLACEHOLDER, "g"))) {
      const name = m[1];
      if (m[2] === undefined) {
        if (!required.includes(name)) required.push(name);
      } else if (!fallbacks.has(name)) fallbacks.set(name, m[3].trim());
    }
  }
  const links: string[] = [];
  const startsWith = new RegExp(`^${PLACEHOLDER}`);
  for (const text of texts) {
    for (const m of text.matchAll(/\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/gi)) {
      const value = (m[1] ?? m[2] ?? m[3] ?? "").trim();
      const name = startsWith.exec(value)?.[1];
      if (name && !links.includes(name)) links.push(name);
    }
  }
  const optional = [...fallbacks]
    .filter(([name]) => !required.includes(name))
    .map(([name, fallback]) => ({ name, fallback }));
  return { required, optional, links };
}

/** The hint inside a variable's field. */
export function variableHint(name: string, fallback: string | null, isLink: boolean): string {
  if (fallback === null) return isLink || /url$/i.test(name) ? "https://…" : "";
  return fallback === "" ? t("template.blankIfEmpty") : t("template.default", { fallback });
}

/** A link variable's value that is not a full address. */
export const isBadLink = (value: string) => value.trim() !== "" && !/^(?:https?:\/\/|mailto:)/i.test(value.trim());

/** A link variable on leaving its field: a bare host (with an optional path) gets "https://". */
export const completeLink = (value: string) =>
  /^[^\s@/:]+\.[^\s@/:]{2,}(?:\/\S*)?$/.test(value) ? `https://${value}` : value;

// ---- sending ----------------------------------------------------------------------------------------

/** The choices of "Send later": tomorrow and Monday at 08:00. */
export const sendLaterChoices = (now: number): LaterChoice[] =>
  snoozeChoices(now).filter((c) => c.label !== t("later.laterToday"));

/** A failed send's line: an envelope's fields joined by blanks, else its message. */
export function sendErrorText(e: unknown): string {
  if (isEngineError(e) && Array.isArray(e.fields) && e.fields.length > 0) return e.fields.join(" ");
  return isEngineError(e) ? String(e.message) : String(e);
}
