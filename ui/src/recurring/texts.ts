// The recurring sends' texts and the first chunk's. Importing this adds the tables, so a screen
// that says `t` has them.
import { TEXTS_RECURRING } from "../texts/tables/recurring";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_RECURRING);

export type RecurringTextKey = Parameters<typeof t>[0];
