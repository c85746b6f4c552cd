// Dark-mode recolouring of a same-origin document: light backgrounds darkened, text that would
// vanish on them lightened. The routine itself lives in the message body frame's script (the frame
// runs it over its own document); this is the same code for the page's other frames.
import { kwDarkAdapt as adapt } from "./frameScript.js?module";

/** Recolours `doc` for dark mode; `base` is the colour around it (else its root's background). */
export function kwDarkAdapt(doc: Document, base?: string | null): void {
  adapt(doc, base);
}
