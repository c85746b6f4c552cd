import { TEXTS_1 } from "./uiTexts.part1";
import { TEXTS_2 } from "./uiTexts.part2";
import { TEXTS_3 } from "./uiTexts.part3";
import { TEXTS_4 } from "./uiTexts.part4";

/** Every user-visible text of the page, by dotted key ("namespace.segment…"). English only. */
export const UiTexts: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(
    Object.entries({ ...TEXTS_1, ...TEXTS_2, ...TEXTS_3, ...TEXTS_4 }).flatMap(([ns, texts]) =>
      Object.entries(texts).map(([k, v]) => [`${ns}.${k}`, v]),
    ),
  ),
);
