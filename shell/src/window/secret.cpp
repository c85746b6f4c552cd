/*
 * Fetches the database key from the secret store, or makes one for a device that has no database
 * yet. database_key() reads the entry, checks its form and, only when no mail.db is found, creates
 * a key and stores it under the same two attributes the lookup uses. Library errors become texts
 * through store_error(), which also frees them.
 */
#include "window/secret.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/engine.hpp"

namespace kw::shell {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.kestrelwing.mail.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Takes over the error; a null one gives "unknown error".
std::string store_error(GError* error) {
  std::string text = fmt::format("The OS secure store could not be used: {}", error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_stored_key(std::string_view identifier) {
  GError* error = nullptr;
  const std::string service(identifier);
  // The attributes are a list of C strings ended by nullptr, hence the copy of the identifier
  // above.
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "username",
                                             DATABASE_KEY_USER.data(), nullptr);
  if (error != nullptr) return std::unexpected(store_error(error));
  // No value and no error means there is no such entry, which is not a failure.
  if (value == nullptr) return std::optional<std::string>{};
  std::string key(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(key));
}

std::expected<void, std::string> store_key(std::string_view identifier, std::string_view key) {
  GError* error = nullptr;
  const std::string service(identifier);
  const std::string password(key);
  // An entry with the same attributes is replaced, so database_key() comes here only after it has
  // found no mail.db.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kestrelwing Mail database key",
                                           password.c_str(), nullptr, &error, "service", service.c_str(), "username",
                                           DATABASE_KEY_USER.data(), nullptr);
  if (!ok || error != nullptr) return std::unexpected(store_error(error));
  return {};
}

std::expected<std::string, std::string> database_key(std::string_view identifier,
                                                     const std::filesystem::path& data_dir) {
  auto stored = read_stored_key(identifier);
  if (!stored) return std::unexpected(stored.error());
  if (*stored && engine::is_database_key(**stored)) {
    RedactionRegistry::register_text(**stored, RedactionKind::Key);
    return **stored;
  }
  std::error_code ec;
  // A check that fails counts as an existing database, so no key is replaced on a doubtful answer.
  if (std::filesystem::exists(data_dir / "mail.db", ec) || ec)
    return std::unexpected(std::string(
        *stored ? "The database key in the OS secure store is damaged, so the mail stored on this device cannot be "
                  "opened. Nothing was changed."
                : "The database key is missing from the OS secure store, so the mail stored on this device cannot be "
                  "opened. Nothing was changed."));
  auto key = rt::random_hex(32);  // 64 hexadecimal characters
  if (!key) return std::unexpected(key.error().message);
  RedactionRegistry::register_text(*key, RedactionKind::Key);
  // Stored before it is returned: a database made with an unsaved key could not be opened at the
  // next start.
  if (auto saved = store_key(identifier, *key); !saved) return std::unexpected(saved.error());
  return *key;
}

}  // namespace kw::shell
