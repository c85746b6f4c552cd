// Addresses as people type and paste them, and mailto: links turned into the fields of a new
// message.

/** What a new message starts with. */
export interface Prefill {
  to?: string[];
  cc?: string[];
  bcc?: string[];
  subject?: string;
  body?: string;
}

/** An address field's text after an edit: the pieces between runs of ",", ";" and blanks. */
export const splitAddressField = (text: string): string[] => text.split(/[,;\s]+/).filter((p) => p !== "");

/**
 * Percent-decoding of a mailto: part: each "%" with two hexadecimal digits is a byte, runs of bytes
 * are read together as UTF-8 (a broken sequence becomes U+FFFD), anything else (a lone "%", "+")
 * stays as written.
 */
export function percentDecode(text: string): string {
  let out = "";
  let bytes: number[] = [];
  const flush = () => {
    if (bytes.length > 0) out += new TextDecoder("utf-8", { fatal: false }).decode(new Uint8Array(bytes));
    bytes = [];
  };
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "%" && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      flush();
      out += text[i];
    }
  }
  flush();
  return out;
}

/** One address of a list piece: the angle-bracketed part, quotes dropped, the word with an at sign. */
function readAddress(piece: string): string {
  let text = piece.trim();
  const close = text.lastIndexOf(">");
  const open = text.lastIndexOf("<");
  if (close >= 0 && open >= 0 && open < close) text = text.slice(open + 1, close).trim();
  if (text.length >= 2 && text.startsWith('"') && text.endsWith('"')) text = text.slice(1, -1).trim();
  if (/\s/.test(text)) text = text.split(/\s+/).find((w) => w.includes("@")) ?? "";
  return text;
}

/** An address list cut at "," and ";" outside double quotes and angle brackets. */
export function readAddressList(text: string): string[] {
  const pieces: string[] = [];
  let quoted = false;
  let angle = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    else if (!quoted && c === "<") angle++;
    else if (!quoted && c === ">" && angle > 0) angle--;
    else if (!quoted && angle === 0 && (c === "," || c === ";")) {
      pieces.push(text.slice(start, i));
      start = i + 1;
    }
  }
  pieces.push(text.slice(start));
  return pieces.map(readAddress).filter((a) => a !== "");
}

/** The fields a mailto: URL asks for; null when the text is not a mailto: URL. */
export function parseMailto(url: string): Required<Prefill> | null {
  const text = url.trim();
  if (!/^mailto:/i.test(text)) return null;
  let rest = text.slice("mailto:".length);
  if (rest.startsWith("//")) rest = rest.slice(2);
  const q = rest.indexOf("?");
  const addressPart = q >= 0 ? rest.slice(0, q) : rest;
  const query = q >= 0 ? rest.slice(q + 1) : "";
  const lists = { to: readAddressList(percentDecode(addressPart)), cc: [] as string[], bcc: [] as string[] };
  let subject = "";
  let body = "";
  for (const item of query.split("&")) {
    if (item === "") continue;
    const eq = item.indexOf("=");
    const name = percentDecode(eq >= 0 ? item.slice(0, eq) : item)
      .trim()
      .toLowerCase();
    const value = eq >= 0 ? percentDecode(item.slice(eq + 1)) : "";
    if (name === "to" || name === "cc" || name === "bcc") lists[name].push(...readAddressList(value));
    else if (name === "subject" && subject === "") subject = value;
    else if (name === "body" && body === "") body = value;
  }
  const seen = new Set<string>();
  const firstPlace = (list: string[]) =>
    list.filter((a) => {
      const key = a.toLowerCase();
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
  return {
    to: firstPlace(lists.to),
    cc: firstPlace(lists.cc),
    bcc: firstPlace(lists.bcc),
    subject: subject.replace(/[^\S\r\n]*[\r\n]+[^\S\r\n]*/g, " ").trim(),
    body: body.replace(/\r\n?/g, "\n"),
  };
}
