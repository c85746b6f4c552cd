// Arms of the files view: the files list, opening a file and a file shown as a table.
#include "compose/compose_files.hpp"
#include "files/files.hpp"
#include "files_table/files_table.hpp"
#include "kw_base/time.hpp"
#include "rpc/rpc_arms.hpp"
#include "safety/safety.hpp"

namespace kw::rpc {
namespace {

// Keeps the key in the answer with a JSON null when there is no text. Empty text stays an empty
// string, so the page can tell the two apart.
Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json archive_value(const api::FileArchive& a) {
  return Json{{"listed", a.listed},
              {"entries", a.entries},
              {"runnable", or_null(a.runnable)},
              {"runnableKind", or_null(a.runnable_kind)},
              {"encrypted", a.encrypted}};
}

// The page can rely on every key being there: absent texts and an absent archive show as null
// instead of being left out. archive_value runs only when there is an archive to dereference.
Json safety_value(const api::FileSafety& f) {
  return Json{{"kind", f.kind},
              {"examined", f.examined},
              {"reason", or_null(f.reason)},
              {"detected", or_null(f.detected)},
              {"extension", or_null(f.extension)},
              {"runnable", or_null(f.runnable)},
              {"doubleExtension", f.double_extension},
              {"nameTrick", f.name_trick},
              {"typeMismatch", f.type_mismatch},
              {"archive", f.archive ? archive_value(*f.archive) : Json()}};
}

Json row_value(const api::FileRow& row) {
  Json out{{"id", row.id},
           {"filename", row.filename},
           {"contentType", row.content_type},
           {"sizeBytes", row.size_bytes},
           {"kind", row.kind},
           {"direction", row.direction},
           {"counterpart", {{"address", row.counterpart.address}, {"name", or_null(row.counterpart.name)}}},
           {"occurredAt", time::rfc3339_text(row.occurred_at)},
           {"message",
            {{"id", row.message.id},
             {"subject", row.message.subject},
             {"folder", row.message.folder},
             {"mailboxId", or_null(row.message.mailbox_id)}}}};
  // Unlike the optional texts above, this key is left out when the row has no safety data, so a
  // reader must test for the key and not for null.
  if (row.file_safety) out["fileSafety"] = safety_value(*row.file_safety);
  return out;
}

}  // namespace

Json files_page_to_value(const api::FilesPage& page) {
  Json data = Json::array();
  for (const auto& row : page.data) {
    Json value = row_value(row);
    // The second argument is true only when the direction is exactly "received"; any other
    // direction counts as not received. Without a note the row has no "file" key.
    if (auto note = safety::file_findings(row.file_safety, row.direction == "received")) value["file"] = *note;
    data.push_back(std::move(value));
  }
  return Json{{"data", std::move(data)},
              {"page", {{"cursor", or_null(page.page.cursor)}, {"hasMore", page.page.has_more}}},
              {"attachable", page.attachable}};
}

}  // namespace kw::rpc

namespace kw::rpc::arm {

Result<Json> files_list(Engine& engine, Text account_id, OptText kind, OptText q, OptText cursor,
                        std::optional<std::uint32_t> limit) {
  // The order matters: the page is fetched, then its flag is stored, and only then is the page
  // turned into JSON. A failure in either of the first two steps ends the call with that step's
  // error, so no rows reach the page.
  auto page = files::files_list(engine, account_id, kind, q, cursor, limit);
  if (!page) return fail(std::move(page.error()));
  // The compose side reads the flag; a page whose flag cannot be kept is not shown.
  if (auto stored = compose::cache_files_attachable(engine, account_id, page->attachable); !stored) {
    return fail(std::move(stored.error()));
  }
  return files_page_to_value(*page);
}

Result<Json> files_open(Engine& engine, Text account_id, Text part_id, OptText filename) {
  return as_json(files::files_open(engine, account_id, part_id, filename));
}

Result<Json> files_table(Engine& engine, Text account_id, Text part_id, OptText filename) {
  return as_json(files_table::files_table(engine, account_id, part_id, filename));
}

}  // namespace kw::rpc::arm
