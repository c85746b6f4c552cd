// The outbox routes of the fake mailbox: uploads of a draft's files, their removal, and sending
// under the Idempotency-Key, so a repeated request delivers nothing twice.
#include <algorithm>

#include "fake_common.hpp"
#include "fake_mail.hpp"
#include "fake_mail_box.hpp"
#include "kw_base/json.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

// Reads a list leniently: an absent or non-array member gives an empty list, and items that are
// not strings are dropped, so ["a", 1, "b"] becomes a and b. A badly typed cc, bcc or
// attachmentIds is therefore not refused by send_locked.
std::vector<std::string> texts_member(const json& object, const char* key) {
  std::vector<std::string> out;
  const json* value = kw::json::member(object, key);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The separator goes in only when out already has text, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string.
std::string comma_joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Takes one refusal, if one is set.
std::optional<FakeAnswer> take(std::optional<FakeAnswer>& answer, int& times) {
  if (!answer) return std::nullopt;
  FakeAnswer out = *answer;
  // A count of zero or less is never lowered, so that refusal stays until it is replaced. With
  // times 2, the first call leaves 1, the second reaches 0 and clears the answer, and the third
  // finds none. Both callers hold mu_.
  if (times > 0 && --times == 0) answer.reset();
  return out;
}

}  // namespace

// The handlers capture this, so the FakeMail must outlive the serving of these routes.
void FakeMail::add_outbox_routes(FakeService& fake, const std::string& prefix) {
  fake.on("POST", prefix + "/mailbox/attachments", [this](const FakeRequest& r) { return upload(r); });
  fake.on("DELETE", prefix + "/mailbox/attachments/:id", [this](const FakeRequest& r) { return delete_upload(r); });
  fake.on("POST", prefix + "/mailbox/send", [this](const FakeRequest& r) { return send(r); });
}

FakeAnswer FakeMail::validation_refusal(const std::vector<std::string>& fields) {
  return fake::json({{"message", fields}}, 400);
}

FakeAnswer FakeMail::missing_attachments(const std::vector<std::string>& ids) {
  return fake::json({{"error",
                      {{"code", "attachment_not_found"},
                       {"message", "An attached file is no longer on the service."},
                       {"detail", {{"missing", ids}}}}}},
                    400);
}

// Uses find instead of operator[], so asking about a mailbox without an outbox creates none. The
// result is a copy made under mu_, which stays as it is while later requests change the outbox.
std::vector<FakeUpload> FakeMail::uploads(const std::string& mailbox_id) const {
  std::lock_guard lock(mu_);
  auto it = outboxes_.find(mailbox_id);
  return it == outboxes_.end() ? std::vector<FakeUpload>{} : it->second.uploads;
}

std::vector<std::string> FakeMail::deleted_uploads(const std::string& mailbox_id) const {
  std::lock_guard lock(mu_);
  auto it = outboxes_.find(mailbox_id);
  return it == outboxes_.end() ? std::vector<std::string>{} : it->second.deleted;
}

std::vector<FakeDelivery> FakeMail::deliveries(const std::string& mailbox_id) const {
  std::lock_guard lock(mu_);
  auto it = outboxes_.find(mailbox_id);
  return it == outboxes_.end() ? std::vector<FakeDelivery>{} : it->second.deliveries;
}

// Counts keyed sends whose answer is not stored yet; a send without a key is never entered here.
std::size_t FakeMail::sends_in_flight() const {
  std::lock_guard lock(mu_);
  return sends_in_flight_.size();
}

// Replaces the answer and its count together, so nothing of an earlier count carries over; nullopt
// lifts the refusal.
void FakeMail::refuse_uploads(std::optional<FakeAnswer> answer, int times) {
  std::lock_guard lock(mu_);
  upload_refusals_ = {std::move(answer), times};
}

void FakeMail::refuse_sends(std::optional<FakeAnswer> answer, int times) {
  std::lock_guard lock(mu_);
  send_refusals_ = {std::move(answer), times};
}

// Sends every scheduled draft of the mailbox at once, whatever time it was scheduled for, and
// returns the ids.
std::vector<std::string> FakeMail::deliver_scheduled(const std::string& mailbox_id) {
  std::vector<std::string> sent;
  {
    std::lock_guard lock(mu_);
    Box& b = box(mailbox_id);
    for (const auto& [id, m] : b.messages) {
      if (m.folder == "drafts" && m.scheduled_at) sent.push_back(id);
    }
    // The ids are gathered first, so no message is changed while the loop above is still walking
    // b.messages.
    for (const auto& id : sent) {
      update_locked(b, id, [](FakeMessage& m) {
        m.folder = "sent";
        m.scheduled_at.reset();
        m.received_at = time::now_ms();
      });
    }
  }
  for (const auto& id : sent) send_event(mailbox_id, "message.received", {{"id", id}, {"folder", "sent"}});
  return sent;
}

FakeAnswer FakeMail::upload(const FakeRequest& request) {
  // The lambda is called to make the argument, so mu_ is released again before answered gets the
  // finished answer.
  return answered(FakeMailRoute::Upload, request, [&] {
    std::lock_guard lock(mu_);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    // Checked after the token and before the form: a request without a valid token uses up no
    // refusal, a malformed upload does.
    if (auto refusal = take(upload_refusals_.answer, upload_refusals_.times)) return *refusal;
    if (request.form.size() != 1 || request.form[0].name != "file") {
      return fake::error(400, "validation", "Send one part named file.");
    }
    const FakeFormPart& part = request.form[0];
    FakeUpload upload{.id = new_id(),
                      .header_filename = part.filename,
                      .content_type = part.content_type,
                      .content = part.content,
                      .attached = request.query_param("attached")};
    // The reply must be built before the upload is moved into the outbox, as it reads the id,
    // names and size from it.
    const json view = {{"id", upload.id},
                       {"filename", upload.header_filename},
                       {"contentType", upload.content_type},
                       {"sizeBytes", upload.content.size()}};
    outboxes_[b->mailbox_id].uploads.push_back(std::move(upload));
    return fake::json(view);
  }());
}

FakeAnswer FakeMail::delete_upload(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  Box* b = box_of_bearer(request);
  if (!b) return fake::error(401, "unauthorized", "Sign in again.");
  Outbox& out = outboxes_[b->mailbox_id];
  // Refers to the request's own text, not to the upload's, so it can still be recorded after the
  // erase.
  const std::string& id = request.params.at("id");
  auto it = std::find_if(out.uploads.begin(), out.uploads.end(), [&](const FakeUpload& u) { return u.id == id; });
  if (it == out.uploads.end()) return fake::error(404, "not_found", "That file was not found.");
  out.uploads.erase(it);
  out.deleted.push_back(id);
  return fake::status(204);
}

// Works in three steps. Under mu_ it looks the key up, stores the messages and marks the key as in
// flight; without the lock it sends the events and passes the answer through answered; under mu_
// again it keeps the answer for repeats. A request without a key skips the bookkeeping and
// delivers each time.
FakeAnswer FakeMail::send(const FakeRequest& request) {
  std::string mailbox_id;
  std::string key;
  std::vector<std::pair<std::string, std::string>> stored;  // (id, folder) of what it delivered
  FakeAnswer answer;
  {
    std::lock_guard lock(mu_);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    mailbox_id = b->mailbox_id;
    key = request.header("idempotency-key").value_or("");
    if (!key.empty()) {
      if (auto it = keys_.find({mailbox_id, key}); it != keys_.end()) {
        ++replays_;
        FakeAnswer again = it->second;
        return again.replayed();
      }
      if (sends_in_flight_.contains({mailbox_id, key})) {
        return fake::json({{"error",
                            {{"code", "idempotency_key_in_flight"},
                             {"message", "That message is still being sent."},
                             {"detail", {{"retryAfterMs", 1000}}}}}},
                          409);
      }
    }
    // A refusal returns before the key is marked or stored, so the same key can be tried again and
    // may then deliver.
    if (auto refusal = send_locked(*b, request, key, stored)) return *refusal;
    // The first entry is the message itself; a copy to the sender's own inbox, if there is one,
    // comes second.
    const std::string& delivered = stored.front().first;
    answer = fake::json({{"message", row_locked(*b, b->messages.at(delivered))}, {"emailId", delivered}});
    // Marked under the same lock as the delivery, so no repeat of the key can slip in between and
    // deliver again.
    if (!key.empty()) sends_in_flight_.insert({mailbox_id, key});
  }
  for (const auto& [id, folder] : stored) send_event(mailbox_id, "message.received", {{"id", id}, {"folder", folder}});
  // The answer may be held here (the delivery is made): a repeat of the key meanwhile gets 409.
  answer = answered(FakeMailRoute::Send, request, std::move(answer));
  if (!key.empty()) {
    std::lock_guard lock(mu_);
    // A lost answer is lost on the way only: a repeat of the key is answered in full.
    FakeAnswer kept = answer;
    kept.dropped = false;
    // Storing the answer and clearing the mark share one lock, so a repeat finds either the mark
    // or the answer. If it could find neither, it would deliver a second time.
    keys_[{mailbox_id, key}] = std::move(kept);
    sends_in_flight_.erase({mailbox_id, key});
  }
  return answer;
}

// Needs mu_ held by the caller. Every check comes before the draft is removed or a message is
// stored, so a refused send changes no message. On success it returns nullopt and has filled
// stored with the id and folder of each message.
std::optional<FakeAnswer> FakeMail::send_locked(Box& b, const FakeRequest& request, const std::string& key,
                                                std::vector<std::pair<std::string, std::string>>& stored) {
  if (auto refusal = take(send_refusals_.answer, send_refusals_.times)) return refusal;
  const json body = request.json();
  const auto to = fake::text_member(body, "to");
  if (!body.is_object() || !to || to->empty()) return validation_refusal({"Add an address to send to."});
  std::optional<std::int64_t> send_at;
  const auto send_at_text = fake::text_member(body, "sendAt");
  if (send_at_text) {
    auto ms = time::parse_rfc3339_ms(*send_at_text);
    if (!ms) return validation_refusal({"sendAt is not a date-time."});
    send_at = *ms;
  }
  const auto draft_id = fake::text_member(body, "draftId");
  if (draft_id) {
    auto it = b.messages.find(*draft_id);
    // A message that has already left the drafts folder counts as not found, so it cannot be sent
    // again as a draft.
    if (it == b.messages.end() || it->second.folder != "drafts") {
      return fake::error(404, "not_found", "That draft was not found.");
    }
  }
  Outbox& out = outboxes_[b.mailbox_id];
  // Gathers every unknown id before refusing: for a, b and c with only b uploaded, the answer
  // names a and c.
  std::vector<std::string> missing;
  std::vector<FakeAttachment> attachments;
  for (const auto& id : texts_member(body, "attachmentIds")) {
    auto it = std::find_if(out.uploads.begin(), out.uploads.end(), [&](const FakeUpload& u) { return u.id == id; });
    if (it == out.uploads.end()) {
      missing.push_back(id);
    } else {
      // The file is copied and the upload stays in the outbox, so a later send can attach the same
      // id.
      attachments.push_back(
          {.filename = it->header_filename, .content_type = it->content_type, .content = it->content});
    }
  }
  if (!missing.empty()) return missing_attachments(missing);

  const auto mailbox = boxes_.mailbox_by_id(b.mailbox_id);
  const std::string own = mailbox ? mailbox->address : std::string();
  const std::vector<std::string> cc = texts_member(body, "cc");
  const std::vector<std::string> bcc = texts_member(body, "bcc");
  // A scheduled message waits in drafts with scheduled_at set, which is what deliver_scheduled
  // looks for. Its content comes from the request alone, not from the draft it replaces.
  FakeMessage message{.folder = send_at ? "drafts" : "sent",
                      .from = own,
                      .from_name = mailbox ? mailbox->display_name : std::string(),
                      .to = *to,
                      .cc = cc.empty() ? std::nullopt : std::optional(comma_joined(cc)),
                      .bcc = bcc.empty() ? std::nullopt : std::optional(comma_joined(bcc)),
                      .subject = fake::text_member(body, "subject").value_or(""),
                      .body = fake::text_member(body, "body").value_or(""),
                      .unread = false,
                      .scheduled_at = send_at,
                      .attachments = std::move(attachments)};
  if (draft_id) remove_locked(b, *draft_id);  // the draft becomes the message
  deliver_locked(b, message);
  // The message is built without an id, so the id is read only after deliver_locked.
  stored.emplace_back(message.id, message.folder);
  out.deliveries.push_back({key, body, message.id, draft_id, send_at_text});
  // Mail to the mailbox itself also arrives in its inbox (once it is sent).
  bool to_self = fake::ascii_lower(*to) == own;
  for (const auto& c : cc) to_self = to_self || fake::ascii_lower(c) == own;
  // Without the check on own, an unknown mailbox would have an empty address, and an empty cc
  // entry would match it.
  if (to_self && !send_at && !own.empty()) {
    FakeMessage copy = message;
    // Messages are looked up by id, so the inbox copy must not carry the id of the sent one.
    copy.id.clear();
    copy.folder = "inbox";
    copy.unread = true;
    deliver_locked(b, copy);
    stored.emplace_back(copy.id, copy.folder);
  }
  return std::nullopt;
}

}  // namespace kw::test
