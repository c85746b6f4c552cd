// Link warnings: the service's link-text mismatches, one per address, with the browser's key.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "kw_base/utf8.hpp"
#include "safety/safety.hpp"
#include "url/url.hpp"

namespace kw::safety {
namespace {

// Length in UTF-16 code units (a character past U+FFFF takes two; a byte that does not decode
// counts as one replacement character).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    units += c != utf8::INVALID && c > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace

std::optional<LinkSafetyView> link_warnings(const std::optional<api::MessageSafety>& verdict) {
  if (!verdict) return std::nullopt;
  LinkSafetyView view{.level = verdict->level};
  std::unordered_set<std::string_view> seen;  // views of the verdict's own texts
  for (const auto& finding : verdict->findings) {
    if (finding.code != "link_text_mismatch" || !finding.href || !finding.shown || !finding.target) continue;
    const std::string_view href = utf8::trim_white_space(*finding.href);
    if (href.empty()) continue;
    if (!seen.insert(href).second) continue;  // the first warning of an address stays
    view.links.push_back(LinkWarning{
        .href = std::string(href),
        .key = url::href(href).value_or(std::string(href)),
        .shown = *finding.shown,
        .target = *finding.target,
        .capped = utf16_units(href) >= LINK_CAP_UNITS,
    });
  }
  if (!view.links.empty()) {
    const auto listed = static_cast<std::int64_t>(verdict->findings.size());
    const std::int64_t more = static_cast<std::int64_t>(verdict->total) - listed;
    view.more_links = static_cast<std::uint32_t>(std::clamp<std::int64_t>(more, 0, MAX_MORE_LINKS));
  }
  return view;
}

}  // namespace kw::safety
