// The drafts routes of the fake mailbox: draft copies kept as messages of the folder "drafts" with
// their receivedAt as the version.
#include <algorithm>
#include <charconv>

#include "fake_common.hpp"
#include "fake_mail.hpp"
#include "fake_mail_box.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

FakeAnswer draft_not_found() { return fake::error(404, "draft_not_found", "That draft was not found."); }

// Joins the texts of a list into one header-like line: ["a", "b"] gives "a, b". Entries that are
// not texts are skipped, and a list without any text gives no value instead of an empty one.
std::optional<std::string> comma_joined_texts(const json& list) {
  std::string out;
  for (const auto& entry : list) {
    if (!entry.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += entry.get<std::string>();
  }
  return out.empty() ? std::nullopt : std::optional<std::string>(out);
}

// A missing list passes. The values checked here come from non_null_member, so a null member
// passes as well.
bool is_string_list(const json* value) {
  return !value ||
         (value->is_array() && std::all_of(value->begin(), value->end(), [](const json& e) { return e.is_string(); }));
}

// Looks up a member and treats null like a missing one. An object of another type also gives
// nullptr, which lets write_draft_locked look members up before it has checked the body. The
// pointer points into the object and must not outlive it.
const json* non_null_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

void FakeMail::add_draft_routes(FakeService& fake, const std::string& prefix) {
  fake.on("POST", prefix + "/mailbox/drafts", [this](const FakeRequest& r) { return create_draft(r); });
  fake.on("PATCH", prefix + "/mailbox/drafts/:id", [this](const FakeRequest& r) { return update_draft(r); });
  fake.on("DELETE", prefix + "/mailbox/drafts/:id", [this](const FakeRequest& r) { return delete_draft(r); });
}

void FakeMail::set_drafts_available(bool on) {
  std::lock_guard lock(mu_);
  drafts_available_ = on;
}

// Fills the copy from the request as a complete draft: a text, recipient or attachment member left
// out empties its field instead of keeping the old value. It returns an error answer, or nothing
// on success. Every error returns before the first write to copy, so a refused draft is left as it
// was. The caller holds mu_.
std::optional<FakeAnswer> FakeMail::write_draft_locked(Box& b, FakeMessage& copy, const json& body) {
  const json* to = non_null_member(body, "to");
  const json* cc = non_null_member(body, "cc");
  const json* bcc = non_null_member(body, "bcc");
  const json* subject = non_null_member(body, "subject");
  const json* text = non_null_member(body, "body");
  const json* alias = non_null_member(body, "fromAliasId");
  const json* uploads = non_null_member(body, "attachmentIds");
  const json* files = non_null_member(body, "fileIds");
  // All types are checked here together, because the code below calls get on the values without
  // testing them again.
  if (!body.is_object() || (to && !to->is_string()) || !is_string_list(cc) || !is_string_list(bcc) ||
      (subject && !subject->is_string()) || (text && !text->is_string()) || (alias && !alias->is_string()) ||
      !is_string_list(uploads) || !is_string_list(files)) {
    return fake::invalid("The draft has a member of the wrong type.");
  }

  std::vector<FakeAttachment> attachments;
  // The request names the full list of attachments. An id already on the draft keeps its stored
  // attachment, an unknown id becomes a new one with the id as its filename, and an attachment the
  // request does not name is dropped.
  for (const auto& id : uploads ? *uploads : json::array()) {
    const auto kept = std::find_if(copy.attachments.begin(), copy.attachments.end(),
                                   [&](const FakeAttachment& a) { return a.id == id.get<std::string>(); });
    attachments.push_back(kept != copy.attachments.end()
                              ? *kept
                              : FakeAttachment{.id = id.get<std::string>(), .filename = id.get<std::string>()});
  }
  // A file id refers to an attachment of any message in the box, so each one is searched for
  // through all messages. If several share the id, the last one walked is taken.
  for (const auto& id : files ? *files : json::array()) {
    const std::string file_id = id.get<std::string>();
    std::optional<FakeAttachment> found;
    for (const auto& [message_id, m] : b.messages) {
      for (const auto& a : m.attachments) {
        if (a.id == file_id) found = a;
      }
    }
    if (!found) {
      FakeAnswer missing = fake::json({{"error",
                                        {{"code", "file_attachment_missing"},
                                         {"message", "That file is no longer in Files."},
                                         {"detail", {{"partId", file_id}}}}}},
                                      422);
      return missing;
    }
    // The draft gets its own copy under a new id. A later update keeps it by naming that new id in
    // attachmentIds, not by the file id it came from.
    found->id = new_id();
    attachments.push_back(std::move(*found));
  }

  const auto mailbox = boxes_.mailbox_by_id(b.mailbox_id);
  copy.folder = "drafts";
  copy.from = mailbox ? mailbox->address : std::string();
  copy.from_name = mailbox ? mailbox->display_name : std::string();
  // An alias id that is not in the address book leaves the mailbox's own address as the sender.
  // Only the address changes, never from_name.
  if (alias) {
    for (const auto& a : address_books_[b.mailbox_id].aliases) {
      if (a.id == alias->get<std::string>()) copy.from = a.address;
    }
  }
  copy.to = to ? to->get<std::string>() : std::string();
  copy.cc = cc ? comma_joined_texts(*cc) : std::nullopt;
  copy.bcc = bcc ? comma_joined_texts(*bcc) : std::nullopt;
  copy.subject = subject ? subject->get<std::string>() : std::string();
  copy.body = text ? text->get<std::string>() : std::string();
  copy.snippet = copy.body.substr(0, std::min<std::size_t>(copy.body.size(), 140));
  copy.unread = false;
  copy.attachments = std::move(attachments);
  // The version moves on with every change, also within one millisecond.
  copy.received_at = std::max(time::now_ms(), copy.received_at + 1);
  return std::nullopt;
}

FakeAnswer FakeMail::create_draft(const FakeRequest& request) {
  return keyed(FakeMailRoute::Drafts, request, [&](Box& b) {
    // Read under the lock that keyed holds. A key that has already succeeded is answered before
    // this check, also after the drafts have been switched off.
    if (!drafts_available_) return fake::no_route(request);
    FakeMessage copy{.id = new_id()};
    if (auto refused = write_draft_locked(b, copy, request.json())) return *refused;
    // The id is copied out and index reads the draft before the move below empties it. The change
    // is recorded once the message is in the box.
    const std::string id = copy.id;
    index(b, copy);
    b.messages.emplace(id, std::move(copy));
    record_change(b, id);
    return fake::json(detail_locked(b, b.messages.at(id)));
  });
}

FakeAnswer FakeMail::update_draft(const FakeRequest& request) {
  return keyed(FakeMailRoute::Drafts, request, [&](Box& b) {
    if (!drafts_available_) return fake::no_route(request);
    const std::string& id = request.params.at("id");
    auto it = b.messages.find(id);
    // A message in any other folder counts as no draft, so this route cannot overwrite ordinary
    // mail.
    if (it == b.messages.end() || it->second.folder != "drafts") return draft_not_found();
    const json body = request.json();
    // With a baseVersion the update goes through only if the draft still has that version; without
    // one it overwrites whatever is stored. Each write raises received_at by at least 1: a draft
    // at 1000 written again in the same millisecond becomes 1001, and a writer still holding 1000
    // gets the conflict.
    if (const json* base = non_null_member(body, "baseVersion")) {
      bool current = false;
      // A version that is not a text or not a date-time counts as outdated, so it is answered with
      // 409 and not as an invalid request.
      if (base->is_string()) {
        const auto at = time::parse_rfc3339_ms(base->get<std::string>());
        current = at && *at == it->second.received_at;
      }
      if (!current) {
        return fake::json({{"error",
                            {{"code", "draft_conflict"},
                             {"message", "This draft was changed on another device."},
                             {"detail", {{"current", detail_locked(b, it->second)}}}}}},
                          409);
      }
    }
    // The write works on a copy, so a refused body leaves the stored draft and its version
    // unchanged.
    FakeMessage copy = it->second;
    if (auto refused = write_draft_locked(b, copy, body)) return *refused;
    // The new version changes received_at, which is part of the key in the box's order. The stored
    // message must therefore be replaced through update_locked and not assigned directly.
    update_locked(b, id, [&](FakeMessage& m) { m = std::move(copy); });
    return fake::json(detail_locked(b, b.messages.at(id)));
  });
}

FakeAnswer FakeMail::delete_draft(const FakeRequest& request) {
  return keyed(FakeMailRoute::Drafts, request, [&](Box& b) {
    if (!drafts_available_) return fake::no_route(request);
    const std::string& id = request.params.at("id");
    auto it = b.messages.find(id);
    if (it == b.messages.end() || it->second.folder != "drafts") return draft_not_found();
    // The draft is removed outright and does not pass through the trash folder.
    remove_locked(b, id);
    return fake::status(204);
  });
}

}  // namespace kw::test
