// The sign-in screens' texts and the first chunk's. Importing this adds the tables, so a screen
// that says `t` has them.
import { TEXTS_SIGNIN } from "../texts/tables/signin";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_SIGNIN);

export type SignInTextKey = Parameters<typeof t>[0];
