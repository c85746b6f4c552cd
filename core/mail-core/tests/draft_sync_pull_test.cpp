// The draft pull and continuing service drafts, against the fake service: versions, copies that
// left "drafts", local changes that keep the pull away, and the folder pass that hands over.
#include <thread>

#include <gtest/gtest.h>

#include "draft_service_fixture.hpp"
#include "draft_sync/draft_sync.hpp"
#include "reading/reading.hpp"
#include "sync/sync.hpp"

namespace kw::draft_sync {
namespace {

using compose::Draft;
namespace fake = test::fake;

// These tests bring a draft to a confirmed copy, or deliver a message straight into the fake
// mailbox, then change the mailbox behind the engine's back and run the pull, the folder pass or
// continueDraft. Results are read from the tables, the events and the request log. Reading events
// empties their queue, so a test drains before the step whose events it checks.
class DraftPull : public test::DraftServiceFixture {
 protected:
  // A draft whose copy the service confirmed; gives its id and the copy's.
  std::pair<std::string, std::string> pushed(const std::string& body = "Noon?") {
    const Draft d = saved({.to = {"bo@y.test"}, .subject = "Lunch", .body = body});
    EXPECT_TRUE(run_push(d.id));
    // Events and the request log are emptied together, so what a test counts later comes from its
    // own steps and not from this push.
    drain();
    fake_.clear_log();
    return {d.id, *row_of(d.id).server_id};
  }
  // Takes the waiting events off the queue, so the answer covers the time since the last drain and
  // a second call starts from nothing. A replacement of another draft does not count.
  bool replaced(const std::string& id) {
    for (const auto& e : drain()) {
      if (auto* r = std::get_if<events::DraftReplaced>(&e); r && r->draft_id == id) return true;
    }
    return false;
  }
  // Both halves must be gone: the draft can't be loaded and its sync row is absent. A row left
  // behind makes this false.
  bool gone(const std::string& id) { return !compose::draft(engine(), id) && !*compose::load_sync_row(engine(), id); }
};

TEST_F(DraftPull, ANewVersionReplacesTheDraftAndTheSameOneChangesNothing) {
  const auto [id, copy] = pushed();
  // The copy still has the version the push recorded. The pull has to ask to learn that, hence one
  // request and no DraftReplaced event.
  pull_server_draft(engine(), stored(id));
  EXPECT_EQ(requests("/mailbox/messages/").size(), 1u);
  EXPECT_FALSE(replaced(id));

  // A copy's version is its received_at written as UTC text, so the edit moves that by 10 ms along
  // with the body.
  ASSERT_TRUE(mail_->update("mb1", copy, [](test::FakeMessage& m) {
    m.body = "One, there";
    m.received_at += 10;
  }));
  pull_server_draft(engine(), stored(id));
  EXPECT_EQ(stored(id).body, "One, there");
  EXPECT_EQ(stored(id).sync, "synced");
  EXPECT_TRUE(replaced(id));
  EXPECT_EQ(row_of(id).server_version, time::utc_ms_text(mail_->message("mb1", copy)->received_at));
}

TEST_F(DraftPull, AChangeNotOnTheServiceYetSendsNoRequest) {
  const auto [id, copy] = pushed();
  // The service has something newer, so an empty request log at the end shows that the local
  // change held the pull back.
  ASSERT_TRUE(mail_->update("mb1", copy, [](test::FakeMessage& m) { m.received_at += 10; }));
  saved({.id = id, .to = {"bo@y.test"}, .subject = "Lunch", .body = "Mine"}, /*push=*/false);  // unpushed
  pull_server_draft(engine(), stored(id));
  saved({.id = id, .to = {"bo@y.test"}, .subject = "Lunch", .body = "Mine"});  // queued
  compose::DraftSyncRow row = row_of(id);
  // With pushed_at equal to the draft's updated_at, the row reads as if this save were confirmed.
  // The queued push is then what must keep the pull away.
  row.pushed_at = stored(id).updated_at;
  ASSERT_TRUE(compose::upsert_sync_row(engine(), id, "mb1", row));
  pull_server_draft(engine(), stored(id));
  EXPECT_TRUE(requests("/mailbox/messages/").empty());
  EXPECT_EQ(stored(id).body, "Mine");
}

TEST_F(DraftPull, ACopyGoneOrSentDropsTheDraft) {
  struct Case {
    const char* name;
    // Acts on the fake mailbox directly, as another device would, so the engine learns of it
    // through the pull.
    std::function<void(test::FakeMail&, const std::string&)> elsewhere;
  } cases[] = {
      {"gone", [](test::FakeMail& m, const std::string& copy) { m.remove("mb1", copy); }},
      {"sent", [](test::FakeMail& m, const std::string& copy) { m.move("mb1", copy, "sent"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, copy] = pushed();
    // A removed copy can't be fetched, while a moved one still exists but outside "drafts". Both
    // outcomes drop the draft together with its sync row.
    c.elsewhere(*mail_, copy);
    pull_server_draft(engine(), stored(id));
    EXPECT_TRUE(gone(id));
    bool changed = false;
    for (const auto& e : drain()) changed = changed || std::holds_alternative<events::MessagesChanged>(e);
    EXPECT_TRUE(changed);
  }
}

TEST_F(DraftPull, AFailedFetchChangesNothing) {
  const auto [id, copy] = pushed();
  // A 503 says nothing about whether the copy still exists, so unlike a missing copy it must not
  // drop the draft.
  mail_->fail_requests("mb1", fake::error(503, "unavailable", "Try later."));
  pull_server_draft(engine(), stored(id));
  mail_->fail_requests("mb1", std::nullopt);
  // One request: the pull does not repeat a failed fetch by itself.
  EXPECT_EQ(requests("/mailbox/messages/").size(), 1u);
  EXPECT_EQ(stored(id).body, "Noon?");
  EXPECT_FALSE(replaced(id));
}

// A save made while the copy is being fetched is the user's latest: the pull leaves it.
TEST_F(DraftPull, ASaveDuringTheFetchIsKept) {
  const auto [id, copy] = pushed();
  ASSERT_TRUE(mail_->update("mb1", copy, [](test::FakeMessage& m) {
    m.body = "Theirs";
    m.received_at += 10;
  }));
  // Read before the thread starts, so the pull works from a draft that is older than the save
  // below.
  const Draft before = stored(id);
  auto held = mail_->hold(test::FakeMailRoute::Message);
  std::thread pull([&] { pull_server_draft(engine(), before); });
  // Waits until the pull's request has reached the fake service. Without this the save could land
  // before the fetch began, and the test would prove nothing about a save made during it.
  ASSERT_TRUE(held->wait_held());
  // The manual clock stands still unless moved; 5 ms gives the save a later time than the draft
  // the pull was given.
  clock_.advance(5);
  saved({.id = id, .to = {"bo@y.test"}, .subject = "Lunch", .body = "Mine, typed meanwhile"});
  // Released once the save is stored. Joining first would wait for a thread whose request is still
  // held.
  held->release();
  pull.join();
  EXPECT_EQ(stored(id).body, "Mine, typed meanwhile");
  EXPECT_FALSE(replaced(id));
}

TEST_F(DraftPull, TheDraftsPassPullsChangedAndVanishedCopies) {
  const auto [changed, changed_copy] = pushed("Noon?");
  const auto [vanished, vanished_copy] = pushed("Two");
  // The control: it is in the same folder as the other two, but its copy does not change.
  const auto [kept, kept_copy] = pushed("Three");
  ASSERT_TRUE(mail_->update("mb1", changed_copy, [](test::FakeMessage& m) {
    m.body = "Later";
    m.received_at += 10;
  }));
  ASSERT_TRUE(mail_->remove("mb1", vanished_copy));
  // No draft is pulled by hand here. The pass over the folder has to find the changed version and
  // the missing copy and hand both drafts to the pull.
  ASSERT_TRUE(sync::sync_folder(engine(), "mb1", "drafts"));
  EXPECT_EQ(stored(changed).body, "Later");
  EXPECT_TRUE(gone(vanished));
  EXPECT_EQ(stored(kept).body, "Three");
  EXPECT_EQ(requests("/mailbox/messages/" + kept_copy).size(), 0u);  // its version was the same
}

TEST_F(DraftPull, ContinuingAServiceDraft) {
  const std::string id = mail_->deliver(
      "mb1", {.folder = "drafts", .from = "ann@x.test", .to = "bo@y.test", .subject = "Plans", .body = "Draft text"});

  // Not on the device: refused without a request.
  auto missing = continueDraft(engine(), id);
  // The message is on the service but has no row in the local store, and continuing starts from
  // that row.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "This draft is no longer on this device.");
  EXPECT_TRUE(requests().empty());

  sync_row(id);
  auto first = continueDraft(engine(), id);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->mode, "draft");
  EXPECT_EQ(first->sync, "synced");
  EXPECT_EQ(first->server_draft_id, id);
  EXPECT_EQ(first->subject, "Plans");
  EXPECT_EQ(first->body, "Draft text");
  EXPECT_EQ(first->to, std::vector<std::string>{"bo@y.test"});
  // Making the local draft from the copy for the first time is not recorded as a replacement.
  EXPECT_FALSE(row_of(first->id).replaced_at);

  // The second call finds the draft already linked to this message and returns it, so the table
  // still holds one.
  auto again = continueDraft(engine(), id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(integer("SELECT count(*) FROM drafts"), 1);
}

TEST_F(DraftPull, OnlyAServiceDraftContinues) {
  struct Case {
    const char* folder;
    bool scheduled;
    bool continues;
  } cases[] = {
      {"inbox", false, false},
      {"sent", false, false},
      {"archive", false, false},
      {"drafts", true, true},  // a scheduled message waits in "drafts"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    test::FakeMessage m{.folder = c.folder, .from = "bo@y.test", .to = "ann@x.test", .subject = "Kept"};
    // 3,600,000 ms is one hour past the manual clock, so the message is still waiting to go out.
    if (c.scheduled) m.scheduled_at = clock_.wall_ms() + 3'600'000;
    const std::string id = mail_->deliver("mb1", std::move(m));
    sync_row(id);
    const std::int64_t drafts_before = integer("SELECT count(*) FROM drafts");
    fake_.clear_log();
    (void)drain();
    auto continued = continueDraft(engine(), id);
    if (c.continues) {
      ASSERT_TRUE(continued) << continued.error().message;
      EXPECT_EQ(continued->server_draft_id, id);
      continue;
    }
    ASSERT_FALSE(continued);
    EXPECT_EQ(continued.error().code, "not_found");
    EXPECT_EQ(continued.error().message, "This draft is no longer on this device.");
    // Nothing asked, made or linked; and a discard has nothing of the message to remove.
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(integer("SELECT count(*) FROM drafts"), drafts_before);
    // A count over the whole table works because the case that continues, and so adds a sync row,
    // comes last.
    EXPECT_EQ(integer("SELECT count(*) FROM draft_sync"), 0);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(text("SELECT folder FROM messages WHERE id = '" + id + "'"), c.folder);
  }
}

TEST_F(DraftPull, ContinuingOfflineUsesTheStoredDetail) {
  const std::string stored_one =
      mail_->deliver("mb1", {.folder = "drafts", .from = "ann@x.test", .subject = "Kept", .body = "Stored"});
  const std::string never_read = mail_->deliver("mb1", {.folder = "drafts", .from = "ann@x.test", .subject = "Not"});
  sync_row(stored_one);
  sync_row(never_read);
  // Both messages have a row, but this one also gets a stored detail with a body. That is the
  // difference the two calls below depend on.
  auto detail = api::MessageDetail::deserialize(mail_->row_json("mb1", *mail_->message("mb1", stored_one)));
  ASSERT_TRUE(detail) << detail.error();
  detail->body_text = "Stored";
  ASSERT_TRUE(reading::store_message_detail(engine(), "mb1", *detail));

  mail_->fail_requests("mb1", fake::error(503, "unavailable", "Try later."));
  auto offline = continueDraft(engine(), stored_one);
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_EQ(offline->body, "Stored");
  // With no stored detail to fall back on, the error of the failed fetch is passed on unchanged.
  auto failed = continueDraft(engine(), never_read);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "unavailable");
}

TEST_F(DraftPull, ContinuingADraftSentMeanwhileRemovesItsMessage) {
  const std::string id = mail_->deliver("mb1", {.folder = "drafts", .from = "ann@x.test", .subject = "Gone"});
  sync_row(id);
  ASSERT_TRUE(mail_->remove("mb1", id));
  drain();
  auto result = continueDraft(engine(), id);
  ASSERT_FALSE(result);
  // Not the "not_found" of a message unknown to this device: the row was here, and the service
  // answered that the copy is gone. The stale row is then removed, with an event so that lists can
  // follow.
  EXPECT_EQ(result.error().code, "draft_not_found");
  EXPECT_EQ(result.error().message, "This draft was sent or discarded on another device.");
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE id = '" + id + "'"), 0);
  bool changed = false;
  for (const auto& e : drain()) changed = changed || std::holds_alternative<events::MessagesChanged>(e);
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace kw::draft_sync
