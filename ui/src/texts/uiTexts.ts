import { TEXTS_1 } from "./uiTexts.actionToFileSafety";
import { TEXTS_2 } from "./uiTexts.filesToPollenroom";
import { TEXTS_3 } from "./uiTexts.recurring";
import { TEXTS_4 } from "./uiTexts.safetyToWindow";

/** Every user-visible text of the page, by dotted key ("namespace.segment…"). English only. */
export const UiTexts: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(
    Object.entries({ ...TEXTS_1, ...TEXTS_2, ...TEXTS_3, ...TEXTS_4 }).flatMap(([ns, texts]) =>
      Object.entries(texts).map(([k, v]) => [`${ns}.${k}`, v]),
    ),
  ),
);
