// The Settings dialog's texts (updates among them) and the first chunk's. Importing this adds the
// tables, so a screen that says `t` has them.
import { TEXTS_SETTINGS } from "../texts/tables/settings";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_SETTINGS);

export type SettingsTextKey = Parameters<typeof t>[0];
