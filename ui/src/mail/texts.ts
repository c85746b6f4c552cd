// The mail desk's texts (the rail, the list, the reader), the Settings dialog's (the reader says
// its "Show in folder" too) and the first chunk's. Importing this adds the tables, so a screen that
// says `t` has them.
import { TEXTS_MAIL } from "../texts/tables/mail";
import { TEXTS_SETTINGS } from "../texts/tables/settings";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_MAIL, TEXTS_SETTINGS);

export type MailTextKey = Parameters<typeof t>[0];
