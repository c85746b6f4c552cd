// The change routes of the fake mailbox: flags, snoozes, deletions, the trash, bulk changes and
// cancelled schedules, each keyed by its Idempotency-Key.
#include <vector>

#include "fake_common.hpp"
#include "fake_mail.hpp"
#include "fake_mail_box.hpp"
#include "kw_base/json.hpp"
#include "kw_base/time.hpp"

namespace kw::test {

using nlohmann::json;

namespace {

FakeAnswer refused(const FakeRefusal& refusal) { return fake::error(refusal.status, refusal.code, refusal.message); }

FakeAnswer message_not_found() { return fake::error(404, "not_found", "That message was not found."); }

}  // namespace

void FakeMail::add_change_routes(FakeService& fake, const std::string& prefix) {
  fake.on("PATCH", prefix + "/mailbox/messages/:id", [this](const FakeRequest& r) { return patch(r); });
  fake.on("DELETE", prefix + "/mailbox/messages/:id", [this](const FakeRequest& r) { return delete_route(r); });
  fake.on("POST", prefix + "/mailbox/trash/empty", [this](const FakeRequest& r) { return empty_trash(r); });
  fake.on("POST", prefix + "/mailbox/messages/bulk", [this](const FakeRequest& r) { return bulk(r); });
  fake.on("DELETE", prefix + "/mailbox/messages/:id/schedule",
          [this](const FakeRequest& r) { return cancel_schedule(r); });
}

// Plans a refusal for one message id, replacing one planned before. The empty id stands for the
// request to empty the trash, since empty_trash looks its refusal up under "".
void FakeMail::refuse(const std::string& message_id, FakeRefusal refusal) {
  std::lock_guard lock(mu_);
  refusals_[message_id] = std::move(refusal);
}

void FakeMail::lift_refusal(const std::string& message_id) {
  std::lock_guard lock(mu_);
  refusals_.erase(message_id);
}

std::size_t FakeMail::replays() const {
  std::lock_guard lock(mu_);
  return replays_;
}

// Gives the refusal planned for the id, if there is one, and uses it up by one. The caller must
// already hold mu_, because this reads and erases from refusals_ without locking.
std::optional<FakeAnswer> FakeMail::refusal_locked(const std::string& message_id) {
  auto it = refusals_.find(message_id);
  if (it == refusals_.end()) return std::nullopt;
  FakeAnswer answer = refused(it->second);
  // A positive times counts down: with 2, the first two lookups are refused and the second erases
  // the entry. A refusal that starts at 0 is never counted, so it stays until lift_refusal or a
  // new refuse. The answer is built above because the erase ends the life of what it points to.
  if (it->second.times > 0 && --it->second.times == 0) refusals_.erase(it);
  return answer;
}

// Runs a change on the box of the signed-in mailbox, at most once with success per
// Idempotency-Key. The whole change happens under mu_, so apply may use the _locked helpers but
// must not take mu_ itself. The inner lambda is called on the spot, so the lock is released before
// answered receives the finished answer.
FakeAnswer FakeMail::keyed(FakeMailRoute route, const FakeRequest& request,
                           const std::function<FakeAnswer(Box&)>& apply) {
  return answered(route, request, [&] {
    std::lock_guard lock(mu_);
    Box* b = box_of_bearer(request);
    if (!b) return fake::error(401, "unauthorized", "Sign in again.");
    const auto key = request.header("idempotency-key");
    if (key) {
      // The stored key is the mailbox id with the header's text, without the route or the body.
      // Whatever the request asks, a key that has succeeded gets its first answer back and apply
      // is not run.
      if (auto it = keys_.find({b->mailbox_id, *key}); it != keys_.end()) {
        ++replays_;
        // The stored answer is copied first, so marking this one as replayed leaves the stored one
        // as it was for the next retry.
        FakeAnswer again = it->second;
        return again.replayed();
      }
    }
    FakeAnswer answer = apply(*b);
    // Only successes are kept. After a refusal or a failed check the same key runs the change
    // again: with a refusal of times 1, the first try gets the error and the retry makes the
    // change.
    if (key && answer.status >= 200 && answer.status <= 299) keys_[{b->mailbox_id, *key}] = answer;
    return answer;
  }());
}

FakeAnswer FakeMail::patch(const FakeRequest& request) {
  return keyed(FakeMailRoute::Patch, request, [&](Box& b) {
    const std::string& id = request.params.at("id");
    // The refusal is looked up before the body is read, so a request with a malformed body also
    // uses up one of a counted refusal.
    if (auto refusal = refusal_locked(id)) return *refusal;
    const json body = request.json();
    if (!body.is_object()) return fake::invalid("The body must be a JSON object.");
    // Each pointer stays null when its member is left out, and the update below then leaves that
    // field alone.
    const json* unread = kw::json::member(body, "unread");
    const json* starred = kw::json::member(body, "starred");
    const json* folder = kw::json::member(body, "folder");
    const json* snooze = kw::json::member(body, "snoozeUntil");
    if ((unread && !unread->is_boolean()) || (starred && !starred->is_boolean()) || (folder && !folder->is_string()) ||
        (snooze && !snooze->is_string() && !snooze->is_null())) {
      return fake::invalid("A member has the wrong type.");
    }
    // The time is parsed before anything is changed, so a bad snoozeUntil leaves the message
    // untouched even when the other members are valid.
    std::optional<std::int64_t> until;
    if (snooze && snooze->is_string()) {
      auto ms = time::parse_rfc3339_ms(snooze->get<std::string>());
      if (!ms) return fake::invalid("snoozeUntil is not a date-time.");
      until = *ms;
    }
    const std::int64_t now = time::now_ms();
    const bool found = update_locked(b, id, [&](FakeMessage& m) {
      if (unread) m.unread = unread->get<bool>();
      if (starred) m.starred = starred->get<bool>();
      if (folder) m.folder = folder->get<std::string>();
      // This comes after the folder member is applied and overrides it: folder "archive" together
      // with a snooze time leaves the message in "inbox".
      if (snooze && until) {
        m.snoozed_until = until;
        m.folder = "inbox";
      } else if (snooze) {
        // A null snoozeUntil ends the snooze and marks the message as resurfaced now. Its folder
        // is not touched here.
        m.snoozed_until.reset();
        m.resurfaced_at = now;
      }
    });
    if (!found) return message_not_found();
    return fake::json(row_locked(b, b.messages.at(id)));
  });
}

FakeAnswer FakeMail::delete_route(const FakeRequest& request) {
  return keyed(FakeMailRoute::Delete, request, [&](Box& b) {
    const std::string& id = request.params.at("id");
    if (auto refusal = refusal_locked(id)) return *refusal;
    if (!remove_locked(b, id)) return message_not_found();
    return fake::json({{"deleted", id}});
  });
}

FakeAnswer FakeMail::empty_trash(const FakeRequest& request) {
  return keyed(FakeMailRoute::EmptyTrash, request, [&](Box& b) {
    if (auto refusal = refusal_locked("")) return *refusal;
    // The ids are collected first, so that no message is removed from the map while the loop is
    // still walking it.
    std::vector<std::string> trash;
    for (const auto& [id, m] : b.messages) {
      if (m.folder == "trash") trash.push_back(id);
    }
    for (const auto& id : trash) remove_locked(b, id);
    return fake::json({{"deleted", trash.size()}});
  });
}

// Applies one action to many messages and answers with success even when some ids fail: each
// failing id is listed in failed and the rest go on. Only a wrong shape of the request stops the
// whole.
FakeAnswer FakeMail::bulk(const FakeRequest& request) {
  return keyed(FakeMailRoute::Bulk, request, [&](Box& b) {
    const json body = request.json();
    const json* action = kw::json::member(body, "action");
    const json* ids = kw::json::member(body, "ids");
    const json* from = kw::json::member(body, "fromFolder");
    if (!action || !action->is_string() || !ids || !ids->is_array() || (from && !from->is_string())) {
      return fake::invalid("action and ids are required.");
    }
    // Any action other than "delete" is taken as the name of the folder to move to, so "archive"
    // files the messages under "archive" without a check of the name.
    const std::string target = action->get<std::string>();
    const bool conversation = kw::json::member(body, "conversation") &&
                              kw::json::member(body, "conversation")->is_boolean() &&
                              kw::json::member(body, "conversation")->get<bool>();
    // Counts changed messages, not ids: one id whose conversation reaches three messages adds 3.
    std::uint64_t done = 0;
    json failed = json::array();
    for (const auto& element : *ids) {
      // An element that is not a string becomes the empty id and goes through the same lookups, so
      // it does not stop the ids after it.
      const std::string id = element.is_string() ? element.get<std::string>() : std::string();
      if (auto refusal = refusal_locked(id)) {
        // The refusal is already a finished answer, so its code and message are read back out of
        // the JSON body. Its HTTP status is not passed on.
        const json error = json::parse(refusal->body)["error"];
        failed.push_back({{"id", id}, {"code", error["code"]}, {"message", error["message"]}});
        continue;
      }
      auto seed = b.messages.find(id);
      if (seed == b.messages.end()) {
        failed.push_back({{"id", id}, {"code", "not_found"}, {"message", "That message was not found."}});
        continue;
      }
      // The folder limits which messages of a conversation are reached, and falls back to the one
      // the named message is in. It has no effect on a single message.
      const std::string folder = from ? from->get<std::string>() : seed->second.folder;
      std::vector<std::string> reached{id};
      if (conversation && seed->second.thread_id) {
        // The named message is dropped from the list and comes back only if it is in the chosen
        // folder itself. With fromFolder "inbox" and a named message in "trash", only the thread's
        // inbox messages change.
        reached.clear();
        // A copy: moving a message re-indexes its thread.
        const auto members = b.threads[*seed->second.thread_id];
        for (const auto& member_id : members) {
          // at() throws for an unknown id, so threads may only list ids that are in messages.
          if (b.messages.at(member_id).folder == folder) reached.push_back(member_id);
        }
      }
      for (const auto& member_id : reached) {
        const bool changed = target == "delete"
                                 ? remove_locked(b, member_id)
                                 : update_locked(b, member_id, [&](FakeMessage& m) { m.folder = target; });
        done += changed ? 1 : 0;
      }
    }
    return fake::json({{"done", done}, {"failed", std::move(failed)}});
  });
}

FakeAnswer FakeMail::cancel_schedule(const FakeRequest& request) {
  return keyed(FakeMailRoute::CancelSchedule, request, [&](Box& b) {
    const std::string& id = request.params.at("id");
    if (auto refusal = refusal_locked(id)) return *refusal;
    auto it = b.messages.find(id);
    // A scheduled message that has gone out is no longer scheduled: there is nothing to cancel.
    if (it == b.messages.end() || !it->second.scheduled_at) return message_not_found();
    // Only the scheduled time is cleared. A second cancel under a new key then finds none and gets
    // 404, while a repeat under the same key gets the first answer again.
    update_locked(b, id, [](FakeMessage& m) { m.scheduled_at.reset(); });
    return fake::json(detail_locked(b, b.messages.at(id)));
  });
}

}  // namespace kw::test
