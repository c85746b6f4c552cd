// A colour picked from a palette by a text, the same for the same text on every start.

/** h starts at 0 and, per character, becomes h × 31 + its first UTF-16 code unit (unsigned 32 bits). */
export function paletteColor(text: string, palette: readonly string[]): string {
  let h = 0;
  for (const ch of text) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return palette[h % palette.length];
}
