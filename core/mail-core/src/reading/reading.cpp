/*
 * Passes a sanitised body through, switching its blocked images back on only when allowed.
 */
#include "reading/reading.hpp"

#include "html/html.hpp"

namespace kw::reading {

std::optional<std::string> restore_images_if_allowed(std::optional<std::string> sanitized, bool allowed) {
  if (!sanitized || !allowed) return sanitized;
  return html::restore_blocked_images(*sanitized);
}

}  // namespace kw::reading
