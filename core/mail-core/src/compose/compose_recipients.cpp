// Recipient lists and the attachments a refusal names.
#include <algorithm>
#include <utility>

#include "compose/compose.hpp"

namespace kw::compose {
namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The codes of refusals that name attachments, and which ids each marks.
enum class Marks { Missing, FileIds, PartId };
struct RefusalCode {
  std::string_view code;
  Marks marks;
};
// A refusal whose code is not in this table marks no attachment.
constexpr RefusalCode REFUSAL_CODES[] = {
    {"attachment_not_found", Marks::Missing},      {"attachment_too_large", Marks::FileIds},
    {"attachments_too_large", Marks::FileIds},     {"message_too_large", Marks::FileIds},
    {"attachment_count_exceeded", Marks::FileIds}, {"file_attachment_missing", Marks::PartId},
    {"attachment_region_mismatch", Marks::PartId},
};

// Null both for an error without detail and for a detail without the key. The result points into
// `error`.
const Json* detail_member(const ApiError& error, std::string_view key) {
  return error.detail ? json::member(*error.detail, key) : nullptr;
}

std::vector<std::string> refused_ids(const ApiError& error, std::span<const std::string> uploaded_ids,
                                     std::span<const std::string> file_ids) {
  const auto* code = std::find_if(std::begin(REFUSAL_CODES), std::end(REFUSAL_CODES),
                                  [&](const RefusalCode& c) { return c.code == error.code; });
  if (code == std::end(REFUSAL_CODES)) return {};
  switch (code->marks) {
    case Marks::Missing: {
      if (const Json* missing = detail_member(error, "missing")) {
        if (auto listed = json::convert::to_string_list(*missing)) return std::move(*listed);
      }
      // Without a readable list any of them could be the missing one, so uploads and files are all
      // named.
      std::vector<std::string> all(uploaded_ids.begin(), uploaded_ids.end());
      all.insert(all.end(), file_ids.begin(), file_ids.end());
      return all;
    }
    case Marks::FileIds: return {file_ids.begin(), file_ids.end()};
    case Marks::PartId: {
      const Json* part = detail_member(error, "partId");
      if (part && part->is_string()) return {part->get<std::string>()};
      return {};
    }
  }
  return {};
}

}  // namespace

// Pieces are trimmed and blank ones dropped: "a, ,b" split at ',' gives {"a", "b"}, and an empty
// text gives an empty list.
std::vector<std::string> split_addresses(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // For the last piece `end` is npos; the count is then still larger than what is left, and
    // `substr` stops at the end of the text.
    const std::string_view piece = utf8::trim_white_space(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

Result<bool> mark_failed_attachments(Engine& engine, std::string_view draft_id,
                                     std::span<const std::string> uploaded_ids, std::span<const std::string> file_ids,
                                     const ApiError& error) {
  const std::vector<std::string> ids = refused_ids(error, uploaded_ids, file_ids);
  // With no attachment to blame the draft is not touched.
  if (ids.empty()) return false;
  // Set by the callback, so that afterwards a draft that could not be loaded (answered with false)
  // can be told from one that failed later (answered with the error).
  bool loaded = false;
  bool marked = false;
  auto saved = update_draft(
      engine, draft_id,
      [&](Draft& draft) -> Result<bool> {
        loaded = true;
        for (auto& a : draft.attachments) {
          const auto file = file_reference(a);
          // An entry with an id of its own is judged by that id alone; the file reference counts
          // only for entries without one.
          if (a.id ? contains(ids, *a.id) : (file && contains(ids, *file))) {
            a.state = "failed";
            a.error = error.message;
            marked = true;
          }
        }
        return marked;
      },
      /*push=*/false);
  // A draft that cannot be loaded has nothing to mark.
  if (!saved) return loaded ? Result<bool>(fail(saved.error())) : Result<bool>(false);
  return marked;
}

}  // namespace kw::compose
