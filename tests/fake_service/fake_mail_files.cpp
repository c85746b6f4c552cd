// The files routes of the fake mailbox: the list of every attachment of the mailbox's messages,
// and each file's content.
#include <charconv>

#include "fake_common.hpp"
#include "fake_mail.hpp"
#include "fake_mail_box.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

constexpr std::size_t DEFAULT_FILES_PAGE = 50;
// A cursor is this prefix and the number of matching files already passed: "files-50" starts at
// the 51st.
constexpr std::string_view CURSOR_PREFIX = "files-";

// The service's kind word of a file, from its content type.
std::string kind_of(std::string_view content_type) {
  // Parameters are cut off and case is ignored: "Text/CSV; charset=utf-8" is compared as
  // "text/csv".
  const std::string type = fake::ascii_lower(content_type.substr(0, content_type.find(';')));
  if (type.starts_with("image/")) return "image";
  if (type == "application/pdf") return "pdf";
  if (type.starts_with("video/")) return "video";
  if (type.starts_with("audio/")) return "audio";
  // Must stay ahead of the general "text/" test below, which would otherwise claim CSV and
  // tab-separated files as "text".
  if (type == "text/csv" || type == "text/tab-separated-values" || type == "application/vnd.ms-excel" ||
      type == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" ||
      type == "application/vnd.oasis.opendocument.spreadsheet") {
    return "spreadsheet";
  }
  if (type == "application/msword" ||
      type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document" ||
      type == "application/vnd.oasis.opendocument.text" || type == "application/rtf") {
    return "document";
  }
  if (type.starts_with("text/")) return "text";
  return "other";
}

// The file check the message's detail gives the attachment, if any.
const json* file_safety_of(const FakeMessage& m, const std::string& part_id) {
  // The result points into the message's detail, so it is valid only while the message is
  // unchanged. A missing list, an unknown part and a part without a file check all give nullptr.
  const auto list = m.detail.find("attachments");
  if (list == m.detail.end() || !list->is_array()) return nullptr;
  for (const auto& a : *list) {
    if (!a.is_object() || a.value("id", "") != part_id) continue;
    const auto safety = a.find("fileSafety");
    return safety != a.end() ? &*safety : nullptr;
  }
  return nullptr;
}

// Tells whether a name can stand between quotes in the header as it is: printable ASCII without a
// quote, backslash or semicolon. Spaces are fine, an empty name is not.
bool plain_name(std::string_view name) {
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\' || c == ';') return false;
  }
  return !name.empty();
}

// Gives the download header for a filename. A plain name is quoted; any other is written as
// percent-encoded UTF-8, keeping only letters, digits and - . _ ~. So "é.txt", whose first letter
// is the bytes C3 A9, becomes "%C3%A9.txt".
std::string disposition(std::string_view name) {
  if (plain_name(name)) return "attachment; filename=\"" + std::string(name) + "\"";
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  for (char c : name) {
    // char may be signed, so a byte above 0x7F could be negative. Without the cast the shift below
    // would index outside HEX.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[u >> 4]);
      out.push_back(HEX[u & 15]);
    }
  }
  return out;
}

}  // namespace

void FakeMail::add_file_routes(FakeService& fake, const std::string& prefix) {
  fake.on("GET", prefix + "/mailbox/files", [this](const FakeRequest& r) { return files(r); });
  fake.on("GET", prefix + "/mailbox/files/:id/content", [this](const FakeRequest& r) { return file_content(r); });
}

void FakeMail::set_files_attachable(bool on) {
  std::lock_guard lock(mu_);
  files_attachable_ = on;
}

void FakeMail::set_files_available(bool on) {
  std::lock_guard lock(mu_);
  files_available_ = on;
}

void FakeMail::set_file_lengths_stated(bool on) {
  std::lock_guard lock(mu_);
  file_lengths_stated_ = on;
}

// The answer is given to every signed-in download until this is called again without one.
void FakeMail::fail_file_downloads(std::optional<FakeAnswer> answer) {
  std::lock_guard lock(mu_);
  file_download_failure_ = std::move(answer);
}

std::size_t FakeMail::file_downloads() const {
  std::lock_guard lock(mu_);
  return file_downloads_;
}

// Lists one page of files, newest message first. Each request walks the order from its start and
// counts matching files up to the cursor's offset, so no paging state is kept between requests.
FakeAnswer FakeMail::files(const FakeRequest& request) {
  return answered(FakeMailRoute::Files, request, [&] {
    std::lock_guard lock(mu_);
    // Checked before the session, so a switched-off route looks absent to everyone, signed in or
    // not.
    if (!files_available_) return fake::no_route(request);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    std::size_t limit = DEFAULT_FILES_PAGE;
    if (const auto asked = request.query_param("limit")) {
      // from_chars stops at the first character that is no digit, so the end is compared too:
      // "20x" is refused, as are "-1" and an empty text.
      const auto [end, ec] = std::from_chars(asked->data(), asked->data() + asked->size(), limit);
      if (ec != std::errc() || end != asked->data() + asked->size()) {
        return fake::error(400, "validation", "limit must be a number.");
      }
    }
    std::size_t offset = 0;
    if (const auto cursor = request.query_param("cursor")) {
      const std::string_view text(*cursor);
      // The min keeps substr from throwing on a cursor shorter than the prefix. Whether the prefix
      // is really there is tested below, together with the digits.
      const auto digits = text.substr(std::min(text.size(), CURSOR_PREFIX.size()));
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
      if (!text.starts_with(CURSOR_PREFIX) || ec != std::errc() || end != digits.data() + digits.size()) {
        return fake::error(400, "invalid_cursor", "That cursor is not valid.");
      }
    }
    const auto kind = request.query_param("kind");
    const std::string q = fake::ascii_lower(request.query_param("q").value_or(""));
    json data = json::array();
    std::size_t matched = 0;
    bool more = false;
    for (const auto& [received, message_id] : b->order) {
      const FakeMessage& m = b->messages.at(message_id);
      // Whole messages before the page are passed over unseen when nothing filters.
      if (!kind && q.empty() && matched + m.attachments.size() <= offset) {
        // The count still moves on as if each file had been looked at. With offset 50 and 48
        // counted, a message with two files is passed over, and the next message starts the page.
        matched += m.attachments.size();
        continue;
      }
      for (const auto& a : m.attachments) {
        const std::string file_kind = kind_of(a.content_type);
        // Files that are filtered out are not counted, so the offset in a cursor fits only the
        // same kind and q it was given for.
        if (kind && *kind != file_kind) continue;
        if (!q.empty() && fake::ascii_lower(a.filename).find(q) == std::string::npos) continue;
        if (matched++ < offset) continue;
        // Tested only once a further file has matched, so more is true just when another page has
        // something to show. With limit 50 and exactly 50 matches it stays false and the cursor is
        // null.
        if (data.size() == limit) {
          more = true;
          break;
        }
        // For a sent message the counterpart is the recipient, whose name is given as null; for
        // any other folder it is the sender. A listed_size, when set, is shown in place of the
        // content's real length.
        const bool sent = m.folder == "sent";
        json row = {
            {"id", a.id},
            {"filename", a.filename},
            {"contentType", a.content_type},
            {"sizeBytes", a.listed_size ? a.listed_size : a.content.size()},
            {"kind", file_kind},
            {"direction", sent ? "sent" : "received"},
            {"counterpart", {{"address", sent ? m.to : m.from}, {"name", sent ? json(nullptr) : json(m.from_name)}}},
            {"occurredAt", time::utc_ms_text(m.received_at)},
            {"message", {{"id", m.id}, {"subject", m.subject}, {"folder", m.folder}, {"mailboxId", b->mailbox_id}}}};
        if (const json* safety = file_safety_of(m, a.id)) row["fileSafety"] = *safety;
        data.push_back(std::move(row));
      }
      // The break above leaves only the loop over one message's files; this one ends the walk over
      // messages.
      if (more) break;
    }
    // The next offset adds the rows of this page to the ones before it: offset 50 with 50 rows
    // gives "files-100".
    const json cursor = more ? json(std::string(CURSOR_PREFIX) + std::to_string(offset + data.size())) : json(nullptr);
    return fake::json({{"data", std::move(data)},
                       {"page", {{"cursor", cursor}, {"hasMore", more}}},
                       {"attachable", files_attachable_}});
  }());
}

FakeAnswer FakeMail::file_content(const FakeRequest& request) {
  FakeAnswer answer = [&] {
    std::lock_guard lock(mu_);
    // Counts every request to this route, also those that end in an error.
    ++file_downloads_;
    if (!files_available_) return fake::no_route(request);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    // Comes after the session check, so a request that is not signed in still gets 401 instead of
    // the scripted failure.
    if (file_download_failure_) return *file_download_failure_;
    const std::string& id = request.params.at("id");
    for (const auto& [message_id, m] : b->messages) {
      for (const auto& a : m.attachments) {
        // The stored id is lowercased and the id from the path is taken as it stands, so a stored
        // "Att-1" is found under "att-1".
        if (fake::ascii_lower(a.id) != id) continue;
        FakeAnswer found = file_lengths_stated_ ? fake::status(200, a.content, a.content_type)
                                                : fake::chunked({a.content}, a.content_type);
        // In chunked transfer a chunk of length zero ends the body, so an empty file must not send
        // one as content.
        if (a.content.empty()) found.chunks.clear();
        return found.header("Content-Disposition", disposition(a.filename));
      }
    }
    return fake::error(404, "not_found", "That file was not found.");
  }();
  // The lambda has already returned and released mu_ when answered is called.
  return answered(FakeMailRoute::FileContent, request, std::move(answer));
}

}  // namespace kw::test
