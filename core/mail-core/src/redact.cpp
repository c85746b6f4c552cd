// Placeholder until the registry lands: registration is accepted and nothing is scrubbed.
#include "mail_core/redact.hpp"

namespace kw {

void RedactionRegistry::register_text(std::string_view, RedactionKind) {}
void register_sensitive_text(std::string_view, RedactionKind) {}
std::string redact_text(std::string_view text) { return std::string(text); }

namespace diagnostics {
std::string pseudonym(RedactionKind, std::string_view) { return "<redacted>"; }
}  // namespace diagnostics

}  // namespace kw
