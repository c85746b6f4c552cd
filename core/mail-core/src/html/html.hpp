// The mail HTML sanitiser and the HTML-to-text conversion.
//
// Mail bodies come from anyone, so everything here is a pure function that accepts any bytes and
// never fails, never recurses per nesting level and runs in time proportional to its input.
//
// The sanitiser parses the body as an HTML5 fragment in a div context (gumbo), keeps only what the
// mail policy allows, rewrites service part addresses to kw-part URLs, switches remote images off
// (their address moves to data-kw-src) and makes every link open in a new window. The rewrites run
// on the parsed tree while it is written out, so no attribute value or text can steer them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_core/deployment.hpp"
#include "mail_core/services.hpp"

namespace kw::html {

// The sanitised body and how many remote images were switched off (the door's record, which the
// driver tools print).
using SanitizedHtml = services::SanitizedHtml;

// Cleans a mail body for the reading pane. Input that is not valid UTF-8 is repaired first.
SanitizedHtml sanitize_mail_html(std::string_view body);

// Switches every blocked image back on: each ` data-kw-src="` (any white space before it) becomes
// ` src="`. The text is not parsed.
std::string restore_blocked_images(std::string_view sanitized);

// An img element of a sanitised body whose source is exactly a kw-part URL: where the src value
// lies in the text, and the two ids.
struct PartImage {
  std::size_t at = 0;
  std::size_t size = 0;
  std::string message_id;
  std::string part_id;
};

// The kw-part image sources of a body as `sanitize_mail_html` writes it, in text order. Only an
// img's src counts: a part address in a link, another attribute or the text is none. The scan
// relies on the sanitiser's own output, where every "<" starts a tag and attribute values are
// double-quoted with no quote or ">" inside; any other text is read the same way and gives at
// most what such a tag would.
std::vector<PartImage> part_image_sources(std::string_view sanitized);

// A plain-text version of an HTML body: block ends and br become line feeds, tags are stripped and
// six entities are decoded; nothing else changes.
std::string html_to_text(std::string_view body);

// What the attribute filter decides for one attribute that passed the allow-lists.
struct AttributeVerdict {
  enum class Action : std::uint8_t { Keep, Drop, Replace } action = Action::Keep;
  std::string value;  // the new value (Replace only)
};

// The policy's filter: drops data: links and data: image sources that are not raster images, and
// turns remote url(...) in style values into none.
AttributeVerdict mail_attribute_filter(std::string_view element, std::string_view attribute, std::string_view value);

// --- Patterns of the module (compiled once per process, UTF and Unicode classes) ---

// A service part address, absolute or as a path: group 1 the message id, group 2 the part id.
inline constexpr std::string_view PART_URL_RE =
    R"re((?:https?://[^"'\s/]+)?(?:/v1)?/(?:mailbox/)?messages/([0-9a-fA-F-]{36})/parts/([0-9a-fA-F-]{36}))re";
// A remote url(...) in a style value. Run without JIT: the JIT is quadratic on "url(//" repeated
// without a closing parenthesis, the interpreter is not.
inline constexpr std::string_view CSS_REMOTE_URL_RE = R"re((?i)url\(\s*['"]?\s*(?:https?:)?//[^)]*\))re";
inline constexpr std::string_view BLOCKED_SRC_RE = R"re(\sdata-kw-src=")re";
// A kw-part URL in a sanitised body: group 1 the message id, group 2 the part id.
inline constexpr std::string_view KW_PART_URL_RE = R"re(kw-part://([0-9a-fA-F-]{36})/([0-9a-fA-F-]{36}))re";
inline constexpr std::string_view BLOCK_END_RE = R"re((?i)</(p|div|tr|li|h[1-6])>|<br\s*/?>)re";
// Matched by a linear scan (same matches): a backtracking engine retries every "<" to the end of a
// text that has no ">" after it.
inline constexpr std::string_view TAG_RE = R"re((?s)<[^>]+>)re";

// The service's template-image addresses, "https://" + the deployment's web host +
// "/v1/template-assets/tpa_" + 24 lower-case hex digits, anchored at both ends.
inline constexpr std::string_view TEMPLATE_ASSET_URL_RE = deployment::TEMPLATE_ASSET_URL_RE;

// --- Building blocks, public for the tests and the fuzz targets ---

// Repairs text that is not valid UTF-8: each maximal invalid sequence becomes U+FFFD. Returns
// nothing when the text is valid already (the common case costs no copy).
std::optional<std::string> repair_utf8(std::string_view text);

// Limits of the pass that runs before the parser: crafted nesting makes the tree building
// superlinear, so start tags past these limits are dropped (their text is kept).
inline constexpr std::size_t MAX_OPEN_ELEMENTS = 1000;
inline constexpr std::size_t MAX_OPEN_FORMATTING = 64;
// The parser checks each attribute of a tag against all earlier ones (quadratic in their number)
// and merges the attributes of every <html> tag into one element: a tag keeps at most this many
// attributes, and only the first <html>, <head>, <body> and <frameset> stay (the parser ignores
// later ones in a fragment, apart from that merge).
inline constexpr std::size_t MAX_ATTRIBUTES = 64;

// A linear pass over the markup that follows which elements are open (void elements, comments,
// raw-text elements and end tags matched by name), drops start tags past the limits and cuts
// attributes past theirs. Returns nothing when it changed nothing, the case for ordinary mail.
std::optional<std::string> limit_open_elements(std::string_view markup);

// The address as a browser reads it: leading and trailing C0 controls and spaces removed, tab,
// CR and LF removed, and (for http, https and scheme-relative forms) "\" read as "/".
std::string browser_url(std::string_view value);
// The first half of that reading: what a browser ignores in an address (leading and trailing C0
// controls and spaces, every tab, CR and LF) removed, every "\" kept.
std::string url_without_ignored(std::string_view value);

}  // namespace kw::html
