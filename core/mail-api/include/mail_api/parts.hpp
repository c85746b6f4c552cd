// A message part's bytes as the service or the part cache gives them.
#pragma once

#include <string>

namespace kw::api {

struct PartBytes {
  std::string content_type;
  std::string bytes;
};

}  // namespace kw::api
