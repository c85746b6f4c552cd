// A stand-in part reader: the cached file named by the parts row, else the service's part route.
#include <fstream>
#include <iterator>

#include "auth.hpp"
#include "mail_api/client.hpp"
#include "mail_api/request.hpp"
#include "reading.hpp"
#include "store.hpp"

namespace kw::reading {
namespace {

// What the parts row tells about a part; without `cached_path` there is no local file to try.
struct PartRow {
  std::string content_type;
  std::optional<std::string> cached_path;
};

// A file that can't be opened gives none, which sends the caller on to the service. An empty file
// gives an empty string, which counts as a hit.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// Tries the local file first and the service second. Bytes fetched from the service are returned
// only; neither the row nor a file is written here.
Result<api::PartBytes> fetch_part(Engine& engine, std::string_view account_id, std::string_view message_id,
                                  std::string_view part_id) {
  std::optional<PartRow> row;
  {
    // Scoped so that the handle is gone before the file read and the request below.
    auto db = engine.db();
    auto found = db.one(
        "SELECT content_type, cached_path FROM parts WHERE message_id = ?1 AND part_id = ?2",
        [](const store::Statement& r) -> Result<PartRow> {
          auto type = r.text(0);
          auto path = r.optional_text(1);
          if (!type || !path) return fail(ApiError::storage("a parts row could not be read"));
          return PartRow{std::move(*type), std::move(*path)};
        },
        message_id, part_id);
    if (!found) return fail(found.error());
    // No matching row is not a failure: `row` stays empty and the service is asked.
    row = std::move(*found);
  }
  if (row && row->cached_path) {
    // A file that has gone missing falls through to the request instead of failing the call.
    if (auto bytes = read_whole(*row->cached_path)) return api::PartBytes{row->content_type, std::move(*bytes)};
  }
  auto fetched =
      auth::authed_send(engine, account_id, [&](const std::string& token) -> api::ServiceResult<api::Answer> {
        // Built inside the callback, so the request carries the token handed to that very call.
        auto answer = engine.api().fetch(engine.api().request(
            api::Method::Get, api::fill_path("/mailbox/messages/{}/parts/{}", {message_id, part_id}), token));
        if (!answer) return answer;
        // An HTTP refusal still arrives as an answer. Without this step its error body would be
        // returned as the bytes of the part.
        if (!answer->head.success()) {
          return std::unexpected(api::ServiceError::from_status(answer->head.status, answer->body, std::nullopt));
        }
        return answer;
      });
  if (!fetched) return fail(fetched.error());
  // The type is put in a string of its own before the body is moved out of the answer.
  std::string type(fetched->head.text_header("content-type").value_or("application/octet-stream"));
  return api::PartBytes{std::move(type), std::move(fetched->body)};
}

}  // namespace kw::reading
