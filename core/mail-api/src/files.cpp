/*
 * Fetches a page of the mailbox's files and decodes it strictly. The query is built in one place,
 * files_query, which both the request and files_query_text use, so the text always matches what is
 * sent. The page's records share FILES_RULES, down to the page position.
 */
#include "mail_api/files.hpp"

#include <utility>

#include "kw_base/json.hpp"
#include "kw_base/utf8.hpp"
#include "mail_api/request.hpp"

namespace kw::api {
namespace {

using json::Absent;
using json::Field;
using json::field;

// Every record of the page: members judged in declared order, a member given twice refused.
constexpr json::Rules FILES_RULES{json::Order::Declared, json::Repeated::Refused};

// The page position, read by the same strict rules as the rest of the page.
Decoded<PageInfo> read_page_info(const nlohmann::json& value) {
  static constexpr Field<PageInfo> fields[] = {
      field<&PageInfo::cursor>("cursor"),
      field<&PageInfo::has_more>("hasMore"),
  };
  return json::read_record<PageInfo>(value, "struct PageInfo", fields, FILES_RULES);
}

// Leaves out values that filter nothing. Kind "all", q " report " and limit 50 give only q as
// "report" and limit as 50. The order of the keys is fixed by the order of these steps.
QueryWriter files_query(const FilesQuery& query) {
  QueryWriter writer;
  if (query.kind && !query.kind->empty() && *query.kind != "all") writer.add("kind", *query.kind);
  if (query.q) {
    const std::string_view q = utf8::trim_white_space(*query.q);
    if (!q.empty()) writer.add("q", q);
  }
  if (query.cursor && !query.cursor->empty()) writer.add("cursor", *query.cursor);
  // Sent as given, with no clamping; a limit of 0 is set and so is sent too.
  if (query.limit) writer.add("limit", std::uint64_t{*query.limit});
  return writer;
}

}  // namespace

std::string files_query_text(const FilesQuery& query) { return files_query(query).text(); }

Decoded<FileCounterpart> FileCounterpart::deserialize(const nlohmann::json& value) {
  static constexpr Field<FileCounterpart> fields[] = {
      field<&FileCounterpart::address>("address"),
      field<&FileCounterpart::name>("name"),
  };
  return json::read_record<FileCounterpart>(value, "struct FileCounterpart", fields, FILES_RULES);
}

Decoded<FileMessage> FileMessage::deserialize(const nlohmann::json& value) {
  static constexpr Field<FileMessage> fields[] = {
      field<&FileMessage::id>("id"),
      field<&FileMessage::subject>("subject", Absent::Default),
      field<&FileMessage::folder>("folder", Absent::Default),
      field<&FileMessage::mailbox_id>("mailboxId"),
  };
  return json::read_record<FileMessage>(value, "struct FileMessage", fields, FILES_RULES);
}

Decoded<FileRow> FileRow::deserialize(const nlohmann::json& value) {
  // fileSafety is the one member read through json::lenient instead of field, so it doesn't follow
  // the same path as the others.
  static constexpr Field<FileRow> fields[] = {
      field<&FileRow::id>("id"),
      field<&FileRow::filename>("filename"),
      field<&FileRow::content_type>("contentType"),
      field<&FileRow::size_bytes>("sizeBytes"),
      field<&FileRow::kind>("kind"),
      field<&FileRow::direction>("direction"),
      field<&FileRow::counterpart>("counterpart"),
      field<&FileRow::occurred_at>("occurredAt"),
      field<&FileRow::message>("message"),
      json::lenient<&FileRow::file_safety>("fileSafety"),
  };
  return json::read_record<FileRow>(value, "struct FileRow", fields, FILES_RULES);
}

Decoded<FilesPage> FilesPage::deserialize(const nlohmann::json& value) {
  // page names read_page_info as its reader, so a cursor given twice inside it is refused just as
  // a repeated member of the page itself would be.
  static constexpr Field<FilesPage> fields[] = {
      field<&FilesPage::data>("data"),
      field<&FilesPage::page, &read_page_info>("page"),
      field<&FilesPage::attachable>("attachable", Absent::Default),
  };
  return json::read_record<FilesPage>(value, "struct FilesPage", fields, FILES_RULES);
}

// The query has to be set before the request is moved into send, since req must not be used after
// that.
ServiceResult<FilesPage> files(const ApiClient& client, std::string_view token, const FilesQuery& query,
                               std::stop_token stop) {
  auto req = client.request(Method::Get, "/mailbox/files", token);
  req.query(files_query(query));
  return client.send(std::move(req), FilesPage::deserialize, stop);
}

}  // namespace kw::api
