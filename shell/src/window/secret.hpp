// The database key in the desktop's secret store (the freedesktop Secret Service).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kw::shell {

inline constexpr std::string_view DATABASE_KEY_USER = "database-key";

// The key of `data_dir`'s mail.db, kept under (service = identifier, user "database-key").
// A stored key is used only when it is 64 hexadecimal characters. When it is missing or
// malformed and mail.db exists, the start fails and the entry is left as it is: replacing it
// would lock the user out of the mail already stored. Only without mail.db is a new key made and
// stored. Errors are the texts shown at exit.
std::expected<std::string, std::string> database_key(std::string_view identifier,
                                                     const std::filesystem::path& data_dir);

// The stored value as it is (tests), or an error text.
std::expected<std::optional<std::string>, std::string> read_stored_key(std::string_view identifier);
std::expected<void, std::string> store_key(std::string_view identifier, std::string_view key);

}  // namespace kw::shell
