// The agents tab's texts and the first chunk's. Importing this adds the tables, so a screen that
// says `t` has them.
import { TEXTS_AGENTS } from "../texts/tables/agents";
import { textsOf } from "../texts/translate";

export const t = textsOf(TEXTS_AGENTS);

export type AgentsTextKey = Parameters<typeof t>[0];
