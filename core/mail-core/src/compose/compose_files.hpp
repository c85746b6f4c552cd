// Files of the account's Files view joining a draft: the draft only names them ("file:<id>"),
// and the service attaches them when the draft is pushed or sent.
//
//   auto d = compose::attachFromFiles(engine, draft_id, picked);   // named, stored, pushed at once
//   bool can = compose::filesAttachable(engine, account_id);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "compose/compose.hpp"
#include "kw_base/error.hpp"
#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"

namespace kw {

// One element of the "files" argument of `attachFromFiles`.
struct PickedFile {
  std::string id;
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;

  static Result<std::vector<PickedFile>> deserialize(const Json& args);
};

}  // namespace kw

namespace kw::compose {

// How long `attachFromFiles` waits for its push; a slower one goes on and stays queued.
inline constexpr std::int64_t FILES_PUSH_WAIT_MS = 8'000;

// A picked id as a file id: a UUID in one of its standard text forms (32 hex digits, the
// hyphenated form, either in braces, or the hyphenated form after "urn:uuid:" in any case),
// white space around it allowed, written back lower-case and hyphenated. None otherwise.
std::optional<std::string> file_id_of(std::string_view picked);

// The engine method `attachFromFiles`: each picked file not yet named by the draft joins it as a
// file reference (a blank content type as "application/octet-stream"), within the attachment
// limits; a draft that gains none is returned as it is. Refused with "bad_argument" "files: not
// a file id" for an id that is no UUID, and "files_attach_unavailable" when the account cannot
// attach from Files; nothing is stored then. The draft is stored with push and pushed at once,
// waiting at most FILES_PUSH_WAIT_MS (a failed or slower push stays queued).
Result<Draft> attachFromFiles(Engine& engine, std::string_view draft_id, std::span<const PickedFile> files);

// Whether files of the account's Files view can join its drafts: a stored yes is believed, else
// the service is asked (a one-file page) and its answer stored. Any failure answers false and
// stores nothing.
bool filesAttachable(Engine& engine, std::string_view account_id, std::stop_token stop = {});

// Stores the account's answer as the setting "files_attachable:<account>" ("1" or "0").
Result<void> cache_files_attachable(Engine& engine, std::string_view account_id, bool attachable);

}  // namespace kw::compose
