// The contacts tab's texts and the first chunk's. Importing this adds the tables, so a screen that
// says `t` has them.
import { TEXTS_CONTACTS } from "../texts/tables/contacts";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_CONTACTS);

export type ContactsTextKey = Parameters<typeof t>[0];
