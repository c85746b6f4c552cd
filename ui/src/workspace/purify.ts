// The page's one clean-up of HTML that anyone may have written (trapped sandbox mail, template
// previews): no script, event handler, frame, object, form, base, meta or link element survives,
// and the default URL rule drops script URLs and references to the engine's own part scheme.
import DOMPurify from "dompurify";

const FORBID_TAGS = [
  "script",
  "iframe",
  "frame",
  "frameset",
  "object",
  "embed",
  "form",
  "base",
  "meta",
  "link",
  "noscript",
];

/** The cleaned body (a document's head and body contents, without the elements above). */
export function cleanUntrustedHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    WHOLE_DOCUMENT: false,
    // A style element at the very start stays (the parser would put it in the head otherwise).
    FORCE_BODY: true,
    FORBID_TAGS,
    FORBID_ATTR: ["srcdoc", "formaction", "action"],
    ADD_ATTR: ["target"],
  });
}
