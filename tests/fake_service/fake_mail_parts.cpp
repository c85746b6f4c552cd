// Message parts of the fake mailbox, and messages made from full detail answers.
#include <algorithm>

#include "fake_common.hpp"
#include "fake_mail.hpp"
#include "fake_mail_box.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// Keeps an absent member apart from an empty string: absent, null or any other type gives nullopt,
// while "" gives an empty string.
std::optional<std::string> optional_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The fallback also stands in for a value of another type, so 1 or "true" does not count as true.
bool bool_member(const json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The members the fake writes itself from the message (its row, body and attachment list).
constexpr std::string_view ROW_MEMBERS[] = {"id",          "folder", "from",     "fromName",    "to",
                                            "cc",          "bcc",    "subject",  "snippet",     "label",
                                            "avatarColor", "unread", "starred",  "receivedAt",  "mailboxId",
                                            "threadId",    "status", "bodyText", "threadCount", "threadHasMe"};

}  // namespace

void FakeMail::add_part_routes(FakeService& fake, const std::string& prefix) {
  fake.on("GET", prefix + "/mailbox/messages/:id/parts/:part",
          [this](const FakeRequest& r) { return failed_or(r, &FakeMail::part); });
}

FakeAnswer FakeMail::part(const FakeRequest& request) {
  // The lookup and the answer are made under mu_ in the lambda, which has returned before answered
  // runs. Only the bearer's own box is searched, so the id of a message in another mailbox gets
  // 404.
  return answered(FakeMailRoute::Part, request, [&] {
    std::lock_guard lock(mu_);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    auto it = b->messages.find(request.params.at("id"));
    if (it == b->messages.end()) return fake::error(404, "not_found", "That message was not found.");
    const auto& attachments = it->second.attachments;
    const auto found = std::find_if(attachments.begin(), attachments.end(),
                                    [&](const FakeAttachment& a) { return a.id == request.params.at("part"); });
    if (found == attachments.end()) return fake::error(404, "not_found", "That part was not found.");
    return fake::status(200, found->content, found->content_type);
  }());
}

// Splits the detail in two: members the fake knows fill the fields of the message, and the rest
// goes unchanged into m.detail.
std::string FakeMail::deliver_detail(const std::string& mailbox_id, const json& detail,
                                     const std::map<std::string, std::string>& contents) {
  FakeMessage m;
  m.id = fake::text_or(detail, "id");
  m.folder = fake::text_or(detail, "folder", "inbox");
  m.from = fake::text_or(detail, "from");
  m.from_name = fake::text_or(detail, "fromName");
  m.to = fake::text_or(detail, "to");
  m.cc = optional_member(detail, "cc");
  m.bcc = optional_member(detail, "bcc");
  m.subject = fake::text_or(detail, "subject");
  m.body = fake::text_or(detail, "bodyText");
  m.snippet = fake::text_or(detail, "snippet");
  m.label = optional_member(detail, "label");
  m.avatar_color = optional_member(detail, "avatarColor");
  m.unread = bool_member(detail, "unread", true);
  m.starred = bool_member(detail, "starred", false);
  // A missing or unreadable time leaves received_at at its default.
  if (auto at = time::parse_rfc3339_ms(fake::text_or(detail, "receivedAt"))) m.received_at = *at;
  m.thread_id = optional_member(detail, "threadId");
  m.status = optional_member(detail, "status");
  if (const auto list = detail.find("attachments"); list != detail.end() && list->is_array()) {
    for (const auto& a : *list) {
      FakeAttachment part{.id = fake::text_or(a, "id"),
                          .filename = fake::text_or(a, "filename"),
                          .content_type = fake::text_or(a, "contentType", "application/octet-stream")};
      const auto content = contents.find(part.id);
      // A part without given content still gets some that tells it apart: id "p1" yields "part
      // p1".
      part.content = content != contents.end() ? content->second : "part " + part.id;
      // Only an unsigned JSON number counts. Parsed text such as 5 is unsigned, but a json value
      // built from a plain C++ int is signed and is passed over.
      if (const auto listed = a.find("listedSize"); listed != a.end() && listed->is_number_unsigned()) {
        part.listed_size = listed->get<std::uint64_t>();
      }
      m.attachments.push_back(std::move(part));
    }
  }
  // ROW_MEMBERS does not name attachments, so that list ends up in both places: parsed into
  // m.attachments and copied whole into m.detail. A subject goes into its field alone.
  for (const auto& [key, value] : detail.items()) {
    if (std::find(std::begin(ROW_MEMBERS), std::end(ROW_MEMBERS), key) == std::end(ROW_MEMBERS)) m.detail[key] = value;
  }
  // "listedSize" is the fake's own: the service's detail never carries it.
  if (auto list = m.detail.find("attachments"); list != m.detail.end() && list->is_array()) {
    for (auto& a : *list) {
      // Only the copy in m.detail loses the member; the size read above stays in m.attachments.
      if (a.is_object()) a.erase("listedSize");
    }
  }
  // Keeps a detail without a body distinguishable from one with an empty body, since m.body is
  // plain text and cannot show the difference.
  if (!detail.contains("bodyText")) m.detail["bodyText"] = nullptr;
  return deliver(mailbox_id, std::move(m));
}

}  // namespace kw::test
