// Redaction of sensitive texts in everything that leaves the device (logs, crash records,
// support exports).
//
// Two tools: the registry of texts the engine has seen (tokens and passwords for good, subjects,
// snippets, names and queries for a while), and `redact_text`, which replaces every registered
// text by a stable placeholder and then applies fixed patterns (bearer tokens, signed web tokens,
// the service's API keys, e-mail addresses, home folders).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kw {

enum class RedactionKind : std::uint8_t { Token, Password, Key, Address, Subject, Snippet, Body, Name, Query };

// "token", "password", "key", "address", "subject", "snippet", "body", "name", "query".
std::string_view redaction_label(RedactionKind kind);

class RedactionRegistry {
 public:
  // Registers a text for the life of the process (tokens, passwords, idempotency keys).
  // Texts shorter than 4 bytes after trimming white space are ignored. A text registered for a
  // while before moves to the permanent list with this kind, so it can never be evicted.
  static void register_text(std::string_view text, RedactionKind kind);

  // How many texts are registered for good and for a while (for tests and the benchmark).
  struct Sizes {
    std::size_t permanent = 0;
    std::size_t recent = 0;
  };
  static Sizes sizes();
};

// Registers a text for a while (subjects, snippets, names, queries): the 5000 most recent kept.
// Texts of fewer than 5 characters after trimming white space are ignored.
void register_sensitive_text(std::string_view text, RedactionKind kind);
inline constexpr std::size_t RECENT_TEXTS_KEPT = 5000;

// Scrubs a text: registered texts, bearer tokens, signed web tokens, the service's API keys,
// e-mail addresses and home-directory paths.
std::string redact_text(std::string_view text);

// Only the secrets of `redact_text`, for texts a person reads (a service's error on the page):
// texts registered for good (tokens, passwords, keys), bearer tokens, signed web tokens and the
// service's API keys. Addresses, subjects, names and home folders stay as they are.
std::string redact_secrets(std::string_view text);

// The fixed patterns of `redact_text` alone, without the registry. For the crash paths of a
// thread that may already hold the registry lock.
std::string redact_fixed_patterns(std::string_view text);

// True while the calling thread is inside the registry (holding its lock). A crash handler
// checks it so that it never waits for a lock its own thread holds.
bool redaction_busy_on_this_thread();

namespace redact {

// A stable placeholder for a sensitive text: "<token>", "<password>" or "<label#6hex>" (SHA-256
// over the salt, the label, a zero byte and the trimmed text; addresses lower-cased first).
std::string pseudonym(RedactionKind kind, std::string_view text);

using Salt = std::array<std::uint8_t, 16>;
// Sets the process-wide salt of the placeholders once; false when one was set (or drawn because a
// placeholder was needed) before.
bool set_salt(const Salt& salt);
bool salt_is_set();

// Calls `each` with every e-mail address in `text`, in order (the pattern of `redact_text`).
void for_each_address(std::string_view text, const std::function<void(std::string_view)>& each);

}  // namespace redact

}  // namespace kw
