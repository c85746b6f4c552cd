// Compose's texts, the mail desk's it opens in, and the first chunk's. Importing this adds the
// tables, so a screen that says `t` has them.
import { TEXTS_COMPOSE } from "../texts/tables/compose";
import { TEXTS_MAIL } from "../texts/tables/mail";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_COMPOSE, TEXTS_MAIL);

export type ComposeTextKey = Parameters<typeof t>[0];
