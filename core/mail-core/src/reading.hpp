// Opening and showing messages.
#pragma once

#include <optional>
#include <string>

namespace kw::reading {

// The body to show: with `allowed` (the image allow rules said yes) every blocked image of the
// sanitised body is switched back on; an absent body stays absent.
std::optional<std::string> restore_images_if_allowed(std::optional<std::string> sanitized, bool allowed);

}  // namespace kw::reading
