// The mailbox's files: every file its messages sent or received, listed a page at a time.
//
//   auto page = api::files(client, token, {.limit = 1});   // GET /mailbox/files?limit=1
//   if (page && page->attachable) ...                       // files can join a draft by id
//
// The list request carries no idempotency key and is sent and decoded like every JSON endpoint
// (`ApiClient::send`). Its answer is read strictly: unknown members are skipped, a member given
// twice refuses the whole page, and so does any row that does not read.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kw_base/time.hpp"
#include "mail_api/client.hpp"
#include "mail_api/messages.hpp"

namespace kw::api {

// One page request; every field optional.
struct FilesQuery {
  std::optional<std::string> kind;     // sent unless absent, empty or "all"
  std::optional<std::string> q;        // sent trimmed of white space, unless that leaves nothing
  std::optional<std::string> cursor;   // sent unchanged unless absent or empty
  std::optional<std::uint32_t> limit;  // sent whenever present, 0 included
};

// The query text of a page request ("kind=…&q=…&cursor=…&limit=…", each pair only when it
// applies, form-encoded), without the "?".
std::string files_query_text(const FilesQuery& query);

// The other party of the message that carried a file.
struct FileCounterpart {
  std::string address;
  std::optional<std::string> name;

  static Decoded<FileCounterpart> deserialize(const nlohmann::json& value);
  bool operator==(const FileCounterpart&) const = default;
};

// The message that carried a file.
struct FileMessage {
  std::string id;
  std::string subject;  // empty when absent
  std::string folder;   // empty when absent
  std::optional<std::string> mailbox_id;

  static Decoded<FileMessage> deserialize(const nlohmann::json& value);
  bool operator==(const FileMessage&) const = default;
};

// One listed file.
struct FileRow {
  std::string id;
  std::string filename;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::string kind;
  std::string direction;  // "received" for a file that came in
  FileCounterpart counterpart;
  time::UtcInstant occurred_at;
  FileMessage message;
  std::optional<FileSafety> file_safety;  // lenient: a value that does not read counts as absent

  static Decoded<FileRow> deserialize(const nlohmann::json& value);
  bool operator==(const FileRow&) const = default;
};

// One page of the list; `attachable` tells whether files can join a draft by their id.
struct FilesPage {
  std::vector<FileRow> data;
  PageInfo page;
  bool attachable = false;  // false when absent

  static Decoded<FilesPage> deserialize(const nlohmann::json& value);
  bool operator==(const FilesPage&) const = default;
};

// GET /mailbox/files with the query of `query`.
ServiceResult<FilesPage> files(const ApiClient& client, std::string_view token, const FilesQuery& query,
                               std::stop_token stop = {});

}  // namespace kw::api
