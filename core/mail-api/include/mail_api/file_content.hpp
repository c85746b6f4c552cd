// The content of one file of the mailbox's files list, as a stream.
//
//   auto download = api::file_content(client, token, file_id);   // GET /mailbox/files/{id}/content
//   if (download) while (auto chunk = download->body.next()) ...  // the caller writes it to disk
//
// The request runs on the stream client with FILE_DOWNLOAD_TIMEOUT_MS, which covers reading the
// whole body. Nothing of a success is parsed or held here: the body is handed over unread with
// the answer's type, stated length and file name, and the caller enforces its own size limit.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mail_api/client.hpp"
#include "mail_api/service_error.hpp"

namespace kw::api {

// The path written in the "request" line of a download: the file id is never logged.
inline constexpr std::string_view FILE_CONTENT_LOG_PATH = "/mailbox/files/:id/content";

struct FileDownload {
  std::optional<std::uint64_t> content_length;  // the answer's Content-Length, when exact
  BodyStream body;                              // read by the caller
  std::string content_type;                     // as `part_content_type` reads it
  std::optional<std::string> filename;          // from Content-Disposition
};

// The file name a Content-Disposition header value carries: the first non-empty "filename*"
// (an optional "utf-8''" prefix in any case, then percent-encoded UTF-8) when it decodes, else
// the first non-empty "filename"; parameters split at ";" outside quoted values, the first
// segment (the disposition type) skipped. None for a value that is not visible ASCII and tabs.
std::optional<std::string> disposition_filename(std::string_view header);

// GET /mailbox/files/{id}/content, the id one percent-encoded segment. Logs "request" (path
// FILE_CONTENT_LOG_PATH and the status) once the head has arrived. A status outside 200 to 299
// is ServiceError::from_status with the Retry-After delay, after its body is read; no answer is
// ServiceError::from_transport.
ServiceResult<FileDownload> file_content(const ApiClient& client, std::string_view token, std::string_view id,
                                         std::stop_token stop = {});

}  // namespace kw::api
