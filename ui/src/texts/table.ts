// The one table of every text the page has loaded, by dotted key. The first chunk's texts are
// added by uiTexts.ts; a screen that loads as a chunk of its own adds its tables when its `t` is
// made (textsOf in translate.ts).
import type { TextNamespaces } from "./textKeys";

export const table: Record<string, string> = {};

/**
 * Adds a text table under its dotted keys; a key already there keeps its text. The tables of
 * screens that load as chunks of their own are added by those chunks (tables/*.ts through their
 * screens' `t`, uiTexts.workspace.ts, uiTexts.companies.ts), so the page's first script does not
 * carry them.
 */
export function addTexts(namespaces: TextNamespaces): void {
  for (const [ns, texts] of Object.entries(namespaces)) {
    for (const [k, v] of Object.entries(texts)) if (!Object.hasOwn(table, `${ns}.${k}`)) table[`${ns}.${k}`] = v;
  }
}
