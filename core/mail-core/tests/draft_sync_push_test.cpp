// The draft push through the pending-changes worker, against the fake service's drafts routes:
// idempotency keys, the refusals the push settles itself, conflicts, adopted files and parking.
#include <thread>

#include <gtest/gtest.h>

#include "draft_service_fixture.hpp"
#include "draft_sync/draft_sync.hpp"
#include "kw_base/time.hpp"

namespace kw::draft_sync {
namespace {

using compose::Draft;
using compose::DraftAttachment;
using nlohmann::json;
namespace fake = test::fake;

using DraftPush = test::DraftServiceFixture;

// A request without the header gives an empty string, so the result has one entry per request and
// its indexes match those of the requests.
std::vector<std::string> keys_of(const std::vector<test::FakeRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.header("idempotency-key").value_or(""));
  return out;
}

TEST_F(DraftPush, ARetryOfTheSameBodyRepeatsItsKeyAndAnEditTakesANewOne) {
  const Draft d = saved({.to = {"bo@y.test"}, .subject = "Lunch"});
  fake_.on("POST", "/v1/mailbox/drafts", fake::error(503, "unavailable", "Try later."));
  // The worker takes the 503 as a reason to try later and reports success, whereas calling
  // push_draft directly, as below, returns the error itself.
  ASSERT_TRUE(run_push(d.id));  // retried: the op stays
  ASSERT_TRUE(push_draft(engine(), d.id).error().kind == ErrorKind::Server);
  // The new subject changes the request body, so the third request must not reuse the key of the
  // first two.
  saved({.id = d.id, .to = {"bo@y.test"}, .subject = "Lunch at one"});
  ASSERT_FALSE(push_draft(engine(), d.id));
  const auto keys = keys_of(requests("/mailbox/drafts"));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_EQ(row_of(d.id).attempt_key, keys[2]);  // kept until an answer confirms it

  // A copy that exists: a new base version alone keeps the key of the same body.
  fake_.clear_log();
  // Writes a link to a copy "s1" into the row by hand. The key and body of the last failed attempt
  // stay in it, so the next push turns into a PATCH that can still be matched with that attempt.
  compose::DraftSyncRow row = row_of(d.id);
  row.server_id = "s1";
  row.server_version = "2024-05-01T12:00:00.000Z";
  ASSERT_TRUE(compose::upsert_sync_row(engine(), d.id, "mb1", row));
  fake_.on("PATCH", "/v1/mailbox/drafts/:id", fake::error(503, "unavailable", "Try later."));
  ASSERT_FALSE(push_draft(engine(), d.id));
  // Loaded again because the push may have written to the row; saving the older value would undo
  // that. Just the version differs afterwards.
  row = row_of(d.id);
  row.server_version = "2024-05-01T12:00:05.000Z";
  ASSERT_TRUE(compose::upsert_sync_row(engine(), d.id, "mb1", row));
  ASSERT_FALSE(push_draft(engine(), d.id));
  const auto patches = requests("/mailbox/drafts/s1");
  ASSERT_EQ(patches.size(), 2u);
  // The key survives the change from POST to PATCH and from one baseVersion to the next, so the
  // version takes no part in deciding whether the body is the same.
  EXPECT_EQ(keys_of(patches)[0], keys[2]);
  EXPECT_EQ(keys_of(patches)[1], keys[2]);
  EXPECT_EQ(patches[0].json()["baseVersion"], "2024-05-01T12:00:00.000Z");
  EXPECT_EQ(patches[1].json()["baseVersion"], "2024-05-01T12:00:05.000Z");
}

TEST_F(DraftPush, ACreatedCopyLinksTheDraftAndTheWorkerConfirms) {
  const Draft d = saved({.to = {" bo@y.test"}, .subject = "Lunch", .body = "Noon?"});
  ASSERT_TRUE(run_push(d.id));
  const compose::DraftSyncRow row = row_of(d.id);
  ASSERT_TRUE(row.server_id);
  const auto copy = mail_->message("mb1", *row.server_id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->folder, "drafts");
  // The address was saved with a leading space, which is trimmed on the way to the service.
  EXPECT_EQ(copy->to, "bo@y.test");
  EXPECT_EQ(row.server_version, time::utc_ms_text(copy->received_at));
  // pushed_at holds the updated_at of the draft that was sent, not the time of the push. Comparing
  // the two tells whether a later edit is still waiting.
  EXPECT_EQ(row.pushed_at, d.updated_at);
  EXPECT_FALSE(row.attempt_body);
  EXPECT_FALSE(op_of(d.id));
  EXPECT_EQ(stored(d.id).sync, "synced");

  // The next change is an update based on that version.
  saved({.id = d.id, .to = {"bo@y.test"}, .subject = "Lunch at one"});
  ASSERT_TRUE(run_push(d.id));
  // The log still holds the POST of the first push. Its path has no copy id, so this filter leaves
  // it out.
  const auto patch = requests("/mailbox/drafts/" + *row.server_id);
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].method, "PATCH");
  EXPECT_EQ(patch[0].json()["baseVersion"], *row.server_version);
  EXPECT_EQ(mail_->message("mb1", *row.server_id)->subject, "Lunch at one");
}

TEST_F(DraftPush, BlankDraftsAreNotPushedUnlessTheyEmptyACopy) {
  // The greeting is blank just in its exact form: one line break after it already makes it
  // content, while a body of nothing but spaces and breaks is blank. In the last case the empty cc
  // entry counts for nothing and the bcc address alone makes the draft worth pushing.
  struct Case {
    const char* name;
    Draft draft;
    bool pushed;
  } cases[] = {
      {"the greeting alone", {.body = "Hi Ann \u2014 "}, false},
      {"nothing at all", {.to = {" "}, .body = "  \n"}, false},
      {"the greeting and a subject", {.subject = "Lunch", .body = "Hi Ann \u2014 "}, true},
      {"the greeting and a line break", {.body = "Hi Ann \u2014 \n"}, true},
      {"the greeting and more", {.body = "Hi Ann \u2014 noon?"}, true},
      {"a blank cc entry and a bcc", {.cc = {""}, .bcc = {"x@y.test"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(draft_is_blank(c.draft), !c.pushed);
    const Draft d = saved(c.draft);
    fake_.clear_log();
    // A blank draft is a success without a request, not an error, so the caller need not tell the
    // two apart.
    ASSERT_TRUE(push_draft(engine(), d.id));
    EXPECT_EQ(requests("/mailbox/drafts").size(), c.pushed ? 1u : 0u);
    // True for both kinds: a blank draft has nothing to send, and the others have just been sent.
    EXPECT_EQ(*nothing_to_push(engine(), d.id), true);
  }

  // Emptied after its copy was made: the copy is emptied too.
  const Draft d = saved({.subject = "Lunch"});
  ASSERT_TRUE(push_draft(engine(), d.id));
  saved({.id = d.id, .subject = ""});
  // The draft is blank now, but its copy still says "Lunch". Having a copy outweighs being blank,
  // or the old text would stay on the service.
  EXPECT_FALSE(*nothing_to_push(engine(), d.id));
  ASSERT_TRUE(push_draft(engine(), d.id));
  EXPECT_EQ(mail_->message("mb1", *row_of(d.id).server_id)->subject, "");

  // One in the outbox is never pushed.
  const Draft queued = saved({.subject = "Going out"});
  // The row is written directly, so nothing is really sent. Its draft_id is what ties the draft to
  // the outbox.
  run("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, created_at) VALUES ('o1', "
      "'mb1', '" +
      queued.id + "', '{}', 'k', 'queued', 0, 0)");
  fake_.clear_log();
  ASSERT_TRUE(push_draft(engine(), queued.id));
  EXPECT_TRUE(*nothing_to_push(engine(), queued.id));
  EXPECT_TRUE(requests("/mailbox/drafts").empty());
}

TEST_F(DraftPush, AServiceWithoutDraftsCountsAsPushed) {
  mail_->set_drafts_available(false);
  const Draft d = saved({.subject = "Lunch"});
  ASSERT_TRUE(run_push(d.id));
  const compose::DraftSyncRow row = row_of(d.id);
  EXPECT_FALSE(row.server_id);
  // No copy exists, yet pushed_at moves up to the draft's time and the op is removed. The draft
  // thus counts as settled, and the user sees no notice.
  EXPECT_EQ(row.pushed_at, d.updated_at);
  EXPECT_FALSE(row.attempt_key);
  EXPECT_FALSE(op_of(d.id));
  EXPECT_TRUE(notices().empty());
}

TEST_F(DraftPush, NotFoundIsReturnedUnlessTheRepliedMessageIsWhatIsGone) {
  // Both answers have the same status and code, so the push can suspect the replied message only
  // when its request named one. Without replyToId the 404 goes back to the caller.
  fake_.on("POST", "/v1/mailbox/drafts", [&](const test::FakeRequest& r) {
    if (r.json().contains("replyToId")) return fake::error(404, "not_found", "That message was not found.");
    return fake::error(404, "not_found", "Nothing here.");
  });
  const Draft plain = saved({.subject = "Lunch"});
  EXPECT_EQ(push_draft(engine(), plain.id).error().message, "Nothing here.");

  // With a reply, the second attempt goes without it, and the stored draft keeps it.
  fake_.clear_log();
  fake_.on("POST", "/v1/mailbox/drafts", [&](const test::FakeRequest& r) {
    if (r.json().contains("replyToId")) return fake::error(404, "not_found", "That message was not found.");
    test::FakeMessage copy{.id = "s9", .folder = "drafts", .subject = "Re: Lunch", .received_at = 1'700'000'000'000};
    json detail = mail_->row_json("mb1", copy);
    // The row's JSON is extended with an empty attachments list to serve as the detail that a
    // create answers with.
    detail["attachments"] = json::array();
    return fake::json(detail);
  });
  const Draft reply = saved({.subject = "Re: Lunch", .reply_to_id = "m-gone"});
  ASSERT_TRUE(push_draft(engine(), reply.id));
  const auto posts = requests("/mailbox/drafts");
  // The first POST names the missing message and is refused; the second leaves it out and is
  // answered with "s9".
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_FALSE(posts[1].json().contains("replyToId"));
  EXPECT_EQ(row_of(reply.id).server_id, "s9");
  EXPECT_EQ(stored(reply.id).reply_to_id, "m-gone");
}

TEST_F(DraftPush, ACopyGoneOnTheServiceIsMadeAgainWithANotice) {
  struct Case {
    const char* subject;
    // The name the notice shows: "  Lunch " is trimmed and put in quotes, and an empty subject
    // becomes "A draft".
    const char* shown;
  } cases[] = {{"  Lunch ", "\u201cLunch\u201d"}, {"", "\u201cA draft\u201d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const Draft d = saved({.to = {"bo@y.test"}, .subject = c.subject});
    ASSERT_TRUE(push_draft(engine(), d.id));
    const std::string first = *row_of(d.id).server_id;
    ASSERT_TRUE(mail_->remove("mb1", first));
    // The sync row still names the removed copy, so this edit goes out first as a PATCH. Its 404
    // is what leads to the POST of a new copy.
    saved({.id = d.id, .to = {"bo@y.test"}, .subject = c.subject, .body = "more"});
    drain();
    fake_.clear_log();
    ASSERT_TRUE(push_draft(engine(), d.id));
    const auto sent = requests("/mailbox/drafts");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(sent[1].method, "POST");
    const std::string second = *row_of(d.id).server_id;
    EXPECT_NE(second, first);
    EXPECT_EQ(mail_->message("mb1", second)->body, "more");
    const auto shown = notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].code, "draft_recreated");
    EXPECT_EQ(
        shown[0].message,
        std::string(c.shown) + " was sent or discarded on another device. Your latest changes are kept as a draft.");
  }
}

// Conflicts are settled by time: the version of the service's copy against the time of the local
// save. The manual clock stands at that save, so a test picks the winner by placing the other
// device's change after or before time::now_ms().
class DraftConflict : public DraftPush {
 protected:
  // A draft with a confirmed copy, then saved again here; gives its id and the copy's id.
  std::pair<std::string, std::string> pushed_and_edited(const std::string& body) {
    const Draft d = saved({.to = {"bo@y.test"}, .subject = "Lunch", .body = "Noon?"});
    EXPECT_TRUE(run_push(d.id));
    // Puts the local save one second after the push, which leaves room for a change on the service
    // between the two.
    clock_.advance(1000);
    saved({.id = d.id, .to = {"bo@y.test"}, .subject = "Lunch", .body = body});
    drain();
    fake_.clear_log();
    return {d.id, *row_of(d.id).server_id};
  }
  // Another device changes the copy, its version at `at` (Unix ms).
  void changed_elsewhere(const std::string& copy, const std::string& body, std::int64_t at) {
    ASSERT_TRUE(mail_->update("mb1", copy, [&](test::FakeMessage& m) {
      m.body = body;
      m.received_at = at;
    }));
  }
  // Counts by the mode in the stored JSON: a version kept apart has the mode "draft", the draft
  // made by saved() does not. A continued service draft has that mode too, so the count holds
  // because these tests continue none.
  std::size_t conflict_copies() {
    return integer("SELECT count(*) FROM drafts WHERE payload LIKE '%\"mode\":\"draft\"%'");
  }
};

TEST_F(DraftConflict, TheSameContentIsSentAgainOnTheCurrentVersion) {
  // The two bodies differ in trailing spaces alone, which counts as the same content. Even a newer
  // copy on the service then causes no conflict, just a second PATCH.
  const auto [id, copy] = pushed_and_edited("Noon?  ");
  changed_elsewhere(copy, "Noon?", time::now_ms() + 5000);
  const std::string current = time::utc_ms_text(mail_->message("mb1", copy)->received_at);
  ASSERT_TRUE(run_push(id));
  const auto patches = requests("/mailbox/drafts/" + copy);
  ASSERT_EQ(patches.size(), 2u);
  // The second request is based on the version the copy has now, since repeating the old base
  // would be refused again.
  EXPECT_EQ(patches[1].json()["baseVersion"], current);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(conflict_copies(), 0u);
}

TEST_F(DraftConflict, ANewerServiceCopyStandsAndTheLocalVersionIsKeptApart) {
  const auto [id, copy] = pushed_and_edited("Noon here");
  // Five seconds after the local save, so the service's text takes over this draft and "Noon here"
  // moves to a draft of its own.
  changed_elsewhere(copy, "One there", time::now_ms() + 5000);
  ASSERT_TRUE(run_push(id));
  EXPECT_EQ(stored(id).body, "One there");
  EXPECT_EQ(conflict_copies(), 1u);
  EXPECT_EQ(text("SELECT payload FROM drafts WHERE id != '" + id + "'").find("Noon here") != std::string::npos, true);
  // Both kinds of event are counted in one pass, because draining for the first would throw away
  // the second.
  std::size_t replaced = 0, conflicts = 0;
  for (const auto& e : drain()) {
    if (auto* r = std::get_if<events::DraftReplaced>(&e)) replaced += r->draft_id == id ? 1 : 0;
    if (auto* n = std::get_if<events::Notice>(&e)) conflicts += n->code == "draft_conflict" ? 1 : 0;
  }
  EXPECT_EQ(replaced, 1u);
  EXPECT_EQ(conflicts, 1u);
  EXPECT_EQ(mail_->message("mb1", copy)->body, "One there");  // nothing more pushed
}

TEST_F(DraftConflict, ANewerLocalDraftIsPushedAndTheServiceVersionKeptApart) {
  const auto [id, copy] = pushed_and_edited("Noon here");
  // Half a second before the local save but half a second after the push: the base version is
  // stale, yet the local text is the newer one.
  changed_elsewhere(copy, "One there", time::now_ms() - 500);
  ASSERT_TRUE(run_push(id));
  EXPECT_EQ(mail_->message("mb1", copy)->body, "Noon here");
  EXPECT_EQ(stored(id).body, "Noon here");
  EXPECT_EQ(conflict_copies(), 1u);
  EXPECT_NE(text("SELECT payload FROM drafts WHERE id != '" + id + "'").find("One there"), std::string::npos);
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].code, "draft_conflict");
}

TEST_F(DraftConflict, AConflictEveryTimeGivesUpAfterTheEighthAttempt) {
  // The same text as the service's copy below, so each refusal is settled by sending again and no
  // version is kept apart.
  const auto [id, copy] = pushed_and_edited("Noon?");
  std::int64_t version = time::now_ms();
  fake_.on("PATCH", "/v1/mailbox/drafts/:id", [&](const test::FakeRequest&) {
    test::FakeMessage current{.id = copy, .folder = "drafts", .to = "bo@y.test", .subject = "Lunch", .body = "Noon?"};
    // Every refusal reports a version 1 ms later than the last, so the base taken from one answer
    // is already stale in the next request.
    current.received_at = ++version;
    json detail = mail_->row_json("mb1", current);
    detail["bodyText"] = current.body;
    detail["attachments"] = json::array();
    return fake::json(
        {{"error", {{"code", "draft_conflict"}, {"message", "Changed."}, {"detail", {{"current", detail}}}}}}, 409);
  });
  // Giving up still returns success: eight requests go out within this one run, the op is removed
  // and a notice tells the user, while the local draft stays as it was.
  ASSERT_TRUE(run_push(id));
  EXPECT_EQ(requests("/mailbox/drafts/").size(), 8u);
  EXPECT_FALSE(op_of(id));
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].code, "draft_sync_failed");
  EXPECT_EQ(shown[0].message, "This draft could not be saved to Kestrelwing. It is safe on this device.");
  EXPECT_EQ(stored(id).body, "Noon?");
}

TEST_F(DraftPush, FilesNamedByTheDraftBecomeTheCopysAttachments) {
  const std::string message = mail_->deliver(
      "mb1", {.from = "bo@y.test", .subject = "Plans", .attachments = {{.filename = "plan.pdf", .content = "12345"}}});
  const std::string file_id = mail_->message("mb1", message)->attachments[0].id;
  const Draft d = saved({.subject = "Plans"});
  ASSERT_TRUE(compose::update_draft(
      engine(), d.id,
      [&](Draft& draft) -> Result<bool> {
        // The state "file:" plus an id names a file the service already holds, here that of the
        // delivered message, so the push sends the id in fileIds.
        draft.attachments.push_back(
            {.filename = "plan.pdf", .content_type = "application/pdf", .size_bytes = 5, .state = "file:" + file_id});
        return true;
      },
      true));
  ASSERT_TRUE(run_push(d.id));
  EXPECT_EQ(requests("/mailbox/drafts")[0].json()["fileIds"], json::array({file_id}));
  const Draft after = stored(d.id);
  ASSERT_EQ(after.attachments.size(), 1u);
  const DraftAttachment& a = after.attachments[0];
  EXPECT_EQ(a.state, "ready");
  // The copy gets an attachment with an id of its own. The id it was made from moves to
  // source_file_id, and the state becomes "ready".
  EXPECT_TRUE(a.id && *a.id != file_id);
  EXPECT_EQ(a.source_file_id, file_id);
  // Writing the attachment's new id back into the draft must not count as an edit, or each push
  // would queue another.
  EXPECT_EQ(after.sync, "synced");
  EXPECT_FALSE(op_of(d.id));
}

TEST_F(DraftPush, AnEditDuringThePushParksTheOp) {
  const Draft d = saved({.subject = "Lunch"});
  auto held = mail_->hold(test::FakeMailRoute::Drafts);
  std::thread worker([&] { EXPECT_TRUE(run_push(d.id)); });
  // The push has read the draft and its request is waiting at the service, so the save below falls
  // between sending and confirming.
  ASSERT_TRUE(held->wait_held());
  const Draft edited = saved({.id = d.id, .subject = "Lunch at one"});
  held->release();
  worker.join();
  // The confirmation covers the version that was sent, not the one saved meanwhile.
  EXPECT_EQ(row_of(d.id).pushed_at, d.updated_at);
  // Parking is not a failure: the attempts stay at 0, and the op is put off by 2500 ms with its
  // created_at set to now.
  EXPECT_EQ(integer("SELECT attempts FROM pending_ops WHERE kind = 'draft_push'"), 0);
  EXPECT_EQ(integer("SELECT next_at FROM pending_ops WHERE kind = 'draft_push'"), time::now_ms() + 2500);
  EXPECT_EQ(integer("SELECT created_at FROM pending_ops WHERE kind = 'draft_push'"), time::now_ms());
  EXPECT_EQ(stored(edited.id).sync, "saving");
}

TEST_F(DraftPush, TheWorkerDeletesServiceDraftsByIdOrByRepeatingTheCreate) {
  const Draft d = saved({.subject = "Lunch"});
  ASSERT_TRUE(push_draft(engine(), d.id));
  const std::string copy = *row_of(d.id).server_id;
  sync_row(copy);
  ASSERT_TRUE(compose::deleteDraft(engine(), d.id));
  auto op = integer("SELECT id FROM pending_ops WHERE kind = 'draft_delete'");
  ASSERT_TRUE(changes::run_pending_op(engine(), op));
  EXPECT_FALSE(mail_->message("mb1", copy));
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), 0);

  // A create whose answer never came: repeated under its key (the service answers with the copy
  // it made), then that copy deleted.
  const Draft lost = saved({.subject = "Lost answer"});
  // The create fails without making a copy, but its key and body stay in the sync row.
  fake_.on("POST", "/v1/mailbox/drafts", fake::status(503));
  ASSERT_FALSE(push_draft(engine(), lost.id));
  // Cleared first, because assigning directly would build the new fake while the old one still
  // exists. The new one puts its own drafts routes in place of the 503.
  mail_ = nullptr;
  mail_ = std::make_unique<test::FakeMail>(fake_, boxes_);  // the drafts routes answer again
  // Read before the draft is deleted, to have the key to compare with afterwards.
  const compose::DraftSyncRow row = row_of(lost.id);
  ASSERT_TRUE(compose::deleteDraft(engine(), lost.id));
  fake_.clear_log();
  op = integer("SELECT id FROM pending_ops WHERE kind = 'draft_delete'");
  ASSERT_TRUE(changes::run_pending_op(engine(), op));
  const auto sent = requests("/mailbox/drafts");
  // With no id to delete by, the op repeats the create under the saved key to learn the copy's id,
  // then deletes that copy. Nothing is left in "drafts".
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("idempotency-key"), row.attempt_key);
  EXPECT_EQ(sent[1].method, "DELETE");
  EXPECT_TRUE(mail_->messages("mb1", "drafts").empty());
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), 0);

  // A copy gone already counts as deleted.
  ASSERT_TRUE(compose::queue_draft_delete(engine(), "mb1", json{{"serverId", "s-gone"}}, std::string("s-gone")));
  op = integer("SELECT id FROM pending_ops WHERE kind = 'draft_delete'");
  ASSERT_TRUE(changes::run_pending_op(engine(), op));
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace kw::draft_sync
