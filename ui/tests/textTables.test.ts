import { describe, expect, it } from "vitest";
import type { TextNamespaces } from "../src/texts/textKeys";

// Every module that holds a part of the page's text table, one per screen; the e-mail sandbox and
// companies screens keep tables of their own beside it.
const MODULES = import.meta.glob<Record<string, unknown>>("../src/texts/tables/*.ts", { eager: true });

/** Every "namespace.key" of the tables with its text, failing on a key that two tables both hold. */
function union(): Record<string, string> {
  const texts: Record<string, string> = {};
  const owner: Record<string, string> = {};
  for (const [file, exports] of Object.entries(MODULES))
    for (const [name, value] of Object.entries(exports)) {
      if (typeof value !== "object" || value === null) continue;
      for (const [ns, entries] of Object.entries(value as TextNamespaces))
        for (const [k, text] of Object.entries(entries)) {
          const key = `${ns}.${k}`;
          expect(owner[key], `${key} in ${file} ${name}`).toBeUndefined();
          owner[key] = `${file} ${name}`;
          texts[key] = text;
        }
    }
  return Object.fromEntries(Object.entries(texts).sort(([a], [b]) => (a < b ? -1 : 1)));
}

describe("the text tables together", () => {
  it("hold the 1010 keys of the page, each in one table, with the texts of the recorded table", async () => {
    const texts = union();
    expect(Object.keys(texts)).toHaveLength(1010);
    await expect(`${JSON.stringify(texts, null, 2)}\n`).toMatchFileSnapshot("./__snapshots__/uiTexts.json");
  });
});
