// Redaction of sensitive texts in everything that leaves the device (logs, crash records,
// support exports).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw {

enum class RedactionKind : std::uint8_t { Token, Password, Key, Address, Subject, Snippet, Body, Name, Query };

class RedactionRegistry {
 public:
  // Registers a text for the life of the process (tokens, passwords, idempotency keys).
  // Texts shorter than 4 bytes after trimming white space are ignored.
  static void register_text(std::string_view text, RedactionKind kind);
};

// Registers a text for a while (subjects, snippets, names, queries): the 5000 most recent kept.
void register_sensitive_text(std::string_view text, RedactionKind kind);

// Scrubs a text: registered texts, bearer tokens, signed web tokens, the service's API keys,
// e-mail addresses and home-directory paths.
std::string redact_text(std::string_view text);

namespace diagnostics {
// A stable placeholder for a sensitive text: "<token>", "<password>" or "<label#6hex>".
std::string pseudonym(RedactionKind kind, std::string_view text);
}  // namespace diagnostics

}  // namespace kw
