// The files tab's texts, the mail desk's (the safety prompts) and the Settings dialog's (its "Show
// in folder"), and the first chunk's. Importing this adds the tables, so a screen that says `t` has
// them.
import { TEXTS_FILES } from "../texts/tables/files";
import { TEXTS_MAIL } from "../texts/tables/mail";
import { TEXTS_SETTINGS } from "../texts/tables/settings";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_FILES, TEXTS_MAIL, TEXTS_SETTINGS);

export type FilesTextKey = Parameters<typeof t>[0];
