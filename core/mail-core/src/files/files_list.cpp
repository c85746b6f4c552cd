// The files list: one page of the account's files, checked as the view asks, and its JSON with
// the file-check notes of received files.
#include <algorithm>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "files/files.hpp"
#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "safety/safety.hpp"

namespace kw::files {
namespace {

constexpr std::size_t MAX_Q_CHARS = 200;
constexpr std::size_t MAX_CURSOR_BYTES = 200;
constexpr std::uint32_t MAX_LIMIT = 200;

// Built from FILE_KINDS, so the refusal's message follows the list when a kind is added.
std::string kinds_text() {
  std::string out;
  for (std::string_view kind : FILE_KINDS) {
    if (!out.empty()) out += ", ";
    out += kind;
  }
  return out;
}

// The first `max` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t max) {
  // Advances by whole characters, so the cut never falls inside a multi-byte sequence.
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < text.size(); ++n) (void)utf8::next(text, i);
  return text.substr(0, i);
}

}  // namespace

// The code alone can't tell a server without the route from a file that is gone, so the start of
// the message decides. Opening a file relies on the same test.
bool is_missing_route(const ApiError& error) {
  return error.code == "not_found" && error.message.starts_with("Cannot ");
}

ApiError files_unavailable() {
  return ApiError::new_("files_unavailable", "Files isn't available on this server yet.");
}

Result<api::FilesPage> files_list(Engine& engine, std::string_view account_id, const std::optional<std::string>& kind,
                                  const std::optional<std::string>& q, const std::optional<std::string>& cursor,
                                  std::optional<std::uint32_t> limit) {
  // The comparison is exact, so "PDF" is refused; an absent kind passes.
  if (kind && std::find(std::begin(FILE_KINDS), std::end(FILE_KINDS), *kind) == std::end(FILE_KINDS)) {
    return fail(ApiError::new_("bad_argument", fmt::format("kind: one of {}", kinds_text())));
  }
  api::FilesQuery query{.kind = kind, .q = std::nullopt, .cursor = cursor, .limit = std::nullopt};
  if (q) {
    // Trimmed before the cut, so leading blanks don't use up the 200 characters. A search of
    // blanks alone is left out of the query.
    const std::string_view prepared = first_chars(utf8::trim_white_space(*q), MAX_Q_CHARS);
    if (!prepared.empty()) query.q = std::string(prepared);
  }
  // Refused and not shortened, since part of a cursor would no longer be the cursor that was
  // given.
  if (cursor && cursor->size() > MAX_CURSOR_BYTES) return fail(ApiError::new_("bad_argument", "cursor: too long"));
  // Out-of-range limits are moved, not refused: 0 becomes 1 and 500 becomes 200. An absent limit
  // stays absent.
  if (limit) query.limit = std::clamp<std::uint32_t>(*limit, 1, MAX_LIMIT);

  auto page = auth::authed_send(engine, account_id,
                                [&](const std::string& token) { return api::files(engine.api(), token, query); });
  if (!page) {
    return fail(is_missing_route(page.error()) ? files_unavailable() : std::move(page.error()));
  }
  return std::move(*page);
}

}  // namespace kw::files
