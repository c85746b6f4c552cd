import { addTexts, table } from "./table";
import type { KeysOf } from "./textKeys";
import { TEXTS_1 } from "./uiTexts.actionToFileSafety";
import { TEXTS_2 } from "./uiTexts.filesToPollenroom";
import { TEXTS_3 } from "./uiTexts.recurring";
import { TEXTS_4 } from "./uiTexts.safetyToWindow";
import type { TEXTS_FILES } from "./uiTexts.files";

/**
 * A key of the text table; `translate` takes nothing else, so a mistyped key does not build. A
 * screen that loads as a chunk of its own and has a table of its own says its keys through that
 * table's `t` (the companies', the sandboxes'), so none is used before its table is loaded.
 */
export type TextKey =
  | KeysOf<typeof TEXTS_1>
  | KeysOf<typeof TEXTS_2>
  | KeysOf<typeof TEXTS_3>
  | KeysOf<typeof TEXTS_4>
  | KeysOf<typeof TEXTS_FILES>;

addTexts({ ...TEXTS_1, ...TEXTS_2, ...TEXTS_3, ...TEXTS_4 });

/** Every user-visible text of the page, by dotted key ("namespace.segment…"). English only. */
export const UiTexts: Readonly<Record<TextKey, string>> = table as Record<TextKey, string>;
