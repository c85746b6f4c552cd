// The files tab's table, added when the tab loads (the tab strip's own texts and the reader's
// "saved" line are in the first table).
import { addTexts } from "./table";
import { TEXTS_FILES } from "./tables/files";

addTexts(TEXTS_FILES);
