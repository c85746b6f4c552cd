// The calendar tab's texts and the first chunk's. Importing this adds the tables, so a screen that
// says `t` has them.
import { TEXTS_CALENDAR } from "../texts/tables/calendar";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_CALENDAR);

export type CalendarTextKey = Parameters<typeof t>[0];
