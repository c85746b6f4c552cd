// A draft's files from the device: attaching (a copy in the draft's own folder, uploaded at once),
// removing, and the service's limits on what one message may carry.
//
//   auto d = compose::attach(engine, draft_id, picked_path);      // a path the user picked
//   auto d = compose::attachBytes(engine, draft_id, "a.pdf", bytes);
//   auto d = compose::removeAttachment(engine, draft_id, 2);
//
// The copies live in outgoing/<account>/<draft id> under the data directory (folders 0700,
// files 0600, written through a temporary name). Every change of the draft goes through
// `compose::update_draft` with push, so an edit the user makes while a file uploads survives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "compose/compose.hpp"
#include "kw_base/error.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/engine.hpp"

namespace kw::compose {

// ---- Limits -------------------------------------------------------------------------------

// The limits themselves are a setting of the store (`store::attachment_limits`).

// "{n} MiB" with n the byte count in MiB rounded up (7340033 bytes read "8 MiB").
std::string size_text(std::uint64_t bytes);

// "attachment_too_large" "{name} is {size} — each file can be up to {max}."
ApiError file_too_large_error(std::string_view name, std::uint64_t size, std::uint64_t max_bytes);

// Whether a file of `size` bytes may join `current`: per file ("attachment_too_large"), the total
// ("attachments_too_large"), the count ("too_many_attachments"), checked in that order.
Result<void> check_attachment_limits(Engine& engine, std::span<const DraftAttachment> current, std::string_view name,
                                     std::uint64_t size);
// The same against given limits (the rule itself).
Result<void> check_attachment_limits(const api::AttachmentLimits& limits, std::span<const DraftAttachment> current,
                                     std::string_view name, std::uint64_t size);

// ---- Attaching and removing ---------------------------------------------------------------

// The content type for a file name by its extension (case ignored); "application/octet-stream"
// for none or an unknown one.
std::string guess_content_type(std::string_view name);

// The id the service knows an attachment by: its upload id, else its file reference.
std::optional<std::string> attachment_server_id(const DraftAttachment& attachment);
// Those ids, in list order, of every attachment that has one.
std::vector<std::string> uploaded_attachment_ids(std::span<const DraftAttachment> attachments);

// Removes and gives the entry at `index` (the caller makes sure it exists).
DraftAttachment remove_attachment_at(std::vector<DraftAttachment>& attachments, std::size_t index);

// The engine method `attach`: a file the user picked in the shell's open dialog (refused with
// "file" otherwise). Only a regular file is read (checked on the opened descriptor, so a FIFO
// or device is never waited on) and at most maxBytes + 1 bytes of it.
Result<Draft> attach(Engine& engine, std::string_view draft_id, const std::filesystem::path& path,
                     std::stop_token stop = {});

// The engine method `attachBytes`: the limits checked, a copy written, an "uploading" entry
// stored (the page sees it at once), then `attach_file`. Gives the draft as stored afterwards.
Result<Draft> attachBytes(Engine& engine, std::string_view draft_id, std::string_view name, std::string_view bytes,
                          std::stop_token stop = {});

// Which entry of a draft an upload belongs to, by what stays the same while the user edits the
// list around it: the copy the entry is uploaded from (its `localPath`), or, for a forwarded part
// not fetched yet, its "forward:" state. Never a position: positions shift as entries go.
struct AttachmentKey {
  std::optional<std::string> local_path;
  std::optional<std::string> forward_state;

  // The key of an entry as it stands: its `localPath` when it has one, else its "forward:" state;
  // an entry with neither has a key that names nothing.
  static AttachmentKey of(const DraftAttachment& entry);
  bool names(const DraftAttachment& entry) const;
  // Where the entry it names stands in `list` now.
  std::optional<std::size_t> find_in(std::span<const DraftAttachment> list) const;
};

// Uploads the entry that `key` names from the file at `local_path`, under that entry's name and
// type, and records the outcome on it, found again by its key after the upload: "ready" with the
// id, or "failed" with the error. An entry the user removed meanwhile is left out, as is every
// other entry. "attachment_gone" when no entry of the draft has that key before the upload.
Result<void> attach_file(Engine& engine, std::string_view draft_id, const AttachmentKey& key,
                         const std::filesystem::path& local_path, std::stop_token stop = {});

// The engine method `removeAttachment`: the entry at `index` taken out (an index past the end
// removes nothing; the draft is stored again all the same), then its service copy and its local
// copy deleted, failures of both dropped.
Result<Draft> removeAttachment(Engine& engine, std::string_view draft_id, std::uint64_t index,
                               std::stop_token stop = {});

}  // namespace kw::compose
