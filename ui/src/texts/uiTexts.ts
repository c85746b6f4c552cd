import { addTexts, table } from "./table";
import type { KeysOf } from "./textKeys";
import { TEXTS_SHELL } from "./tables/shell";

/**
 * A key of the first chunk's table; `translate` takes nothing else, so a mistyped key does not
 * build. Every other table belongs to a screen that loads as a chunk of its own, whose keys are
 * said through that screen's `t` (mail/texts.ts, settings/texts.ts, …): importing the `t` adds its
 * table, so no key is used before its table is loaded.
 */
export type TextKey = KeysOf<typeof TEXTS_SHELL>;

addTexts(TEXTS_SHELL);

/** Every user-visible text the page has loaded, by dotted key ("namespace.segment…"). English only. */
export const UiTexts: Readonly<Record<TextKey, string>> = table as Record<TextKey, string>;
