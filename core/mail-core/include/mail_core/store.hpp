// The encrypted local store "mail.db".
#pragma once

#include <string>

#include "mail_core/error.hpp"

namespace kw::store {

// The linked SQLCipher's `PRAGMA cipher_version` (for example "4.14.0 community").
Result<std::string> sqlcipher_version();

}  // namespace kw::store
