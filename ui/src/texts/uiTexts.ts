import { addTexts, table } from "./table";
import type { KeysOf } from "./textKeys";
import { TEXTS_AGENTS } from "./tables/agents";
import { TEXTS_CALENDAR } from "./tables/calendar";
import { TEXTS_COMPOSE } from "./tables/compose";
import { TEXTS_CONTACTS } from "./tables/contacts";
import type { TEXTS_FILES } from "./tables/files";
import { TEXTS_MAIL } from "./tables/mail";
import { TEXTS_RECURRING } from "./tables/recurring";
import { TEXTS_SETTINGS } from "./tables/settings";
import { TEXTS_SHELL } from "./tables/shell";
import { TEXTS_SIGNIN } from "./tables/signin";

/**
 * A key of the text table; `translate` takes nothing else, so a mistyped key does not build. A
 * screen that loads as a chunk of its own and has a table of its own says its keys through that
 * table's `t` (the companies', the sandboxes'), so none is used before its table is loaded.
 */
export type TextKey =
  | KeysOf<typeof TEXTS_AGENTS>
  | KeysOf<typeof TEXTS_CALENDAR>
  | KeysOf<typeof TEXTS_COMPOSE>
  | KeysOf<typeof TEXTS_CONTACTS>
  | KeysOf<typeof TEXTS_FILES>
  | KeysOf<typeof TEXTS_MAIL>
  | KeysOf<typeof TEXTS_RECURRING>
  | KeysOf<typeof TEXTS_SETTINGS>
  | KeysOf<typeof TEXTS_SHELL>
  | KeysOf<typeof TEXTS_SIGNIN>;

for (const texts of [
  TEXTS_AGENTS,
  TEXTS_CALENDAR,
  TEXTS_COMPOSE,
  TEXTS_CONTACTS,
  TEXTS_MAIL,
  TEXTS_RECURRING,
  TEXTS_SETTINGS,
  TEXTS_SHELL,
  TEXTS_SIGNIN,
])
  addTexts(texts);

/** Every user-visible text of the page, by dotted key ("namespace.segment…"). English only. */
export const UiTexts: Readonly<Record<TextKey, string>> = table as Record<TextKey, string>;
