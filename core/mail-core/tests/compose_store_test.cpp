// The local draft store and deleting drafts, on a real store with a manual clock, against a
// scripted fake service.
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "changes/changes.hpp"
#include "compose/compose.hpp"
#include "draft_sync/draft_sync.hpp"
#include "drafts_fixture.hpp"
#include "mail_core/rpc.hpp"
#include "test_support.hpp"

namespace kw::compose {
namespace {

namespace fs = std::filesystem;
namespace fake = test::fake;
using compose::DraftSyncRow;
using nlohmann::json;

using DraftStoreTest = test::DraftsFixture;

// ---- Saving ----------------------------------------------------------------------------------

TEST_F(DraftStoreTest, ASaveGivesNewDraftsAnIdAndAcceptsOnlyStoredIdsAndAccounts) {
  // The caller passes a service id and a sync state, and neither survives. A save ignores both,
  // because the link to the service lives in draft_sync and the state is worked out from the queue
  // and that row.
  const Draft first = saved({.subject = "Lunch", .server_draft_id = "s1", .sync = "synced"});
  // 36 characters is the text form of a UUID. Index 14 is the first character of the third group
  // (8 + dash + 4 + dash), where version 4 puts its '4'.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.id[14], '4');
  EXPECT_EQ(first.sync, "saving");
  EXPECT_FALSE(first.server_draft_id);
  // The stored payload must not carry a link or state that could go stale. Indexing a parsed
  // temporary gives null for an absent key too, so this holds whether the key is written as null
  // or left out.
  EXPECT_EQ(json::parse(text("SELECT payload FROM drafts"))["serverDraftId"], nullptr);
  EXPECT_EQ(json::parse(text("SELECT payload FROM drafts"))["sync"], nullptr);

  EXPECT_NE(saved({.id = "draft:"}).id, "");  // "draft:" alone is a new draft too
  // One "draft:" prefix is taken off before the lookup, so this overwrites the first row instead
  // of adding one. The count stays at 2: the first draft and the one made from the bare prefix.
  EXPECT_EQ(saved({.id = "draft:" + first.id, .subject = "Lunch at one"}).id, first.id);
  EXPECT_EQ(integer("SELECT count(*) FROM drafts"), 2);
  EXPECT_EQ(text("SELECT json_extract(payload, '$.subject') FROM drafts WHERE id = '" + first.id + "'"),
            "Lunch at one");

  // An id that is given must already be stored; a save never creates a row under an id of the
  // caller's choosing. Only one prefix is removed, so "draft:draft:<id>" is looked up as
  // "draft:<id>" and not found. A stored id does not help when the account is unknown.
  struct Refused {
    Draft draft;
    const char* code;
  } refused[] = {
      {{.id = "gone-or-never-made", .account_id = "mb1"}, "draft_not_found"},
      {{.id = "../../x", .account_id = "mb1"}, "draft_not_found"},
      {{.id = "draft:draft:" + first.id, .account_id = "mb1"}, "draft_not_found"},
      {{.account_id = "someone-else"}, "account_not_found"},
      {{.id = first.id, .account_id = "../mb1"}, "account_not_found"},
  };
  for (auto& c : refused) {
    auto r = saveDraft(engine(), c.draft, true);
    ASSERT_FALSE(r) << c.draft.id;
    EXPECT_EQ(r.error().code, c.code);
  }
  // A refused save writes nothing, so the two drafts from above are still the only rows.
  EXPECT_EQ(integer("SELECT count(*) FROM drafts"), 2);
  EXPECT_EQ(saveDraft(engine(), {.id = "x", .account_id = "mb1"}, true).error().message,
            "That draft is no longer on this device.");
}

// Saves of one draft share a single queued push. Each save moves it to 2.5 seconds after that
// save, so steady typing sends one request, and the limit of ten seconds from the first save keeps
// steady typing from delaying it forever.
TEST_F(DraftStoreTest, SavesMoveOneQueuedPushButNeverPastTenSecondsAfterItWasQueued) {
  // Read before the save: the manual clock stands still, so created_at must equal this value
  // exactly.
  const std::int64_t start = clock_.wall_ms();
  Draft d = saved({.subject = "a"});
  auto queued = ops();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, "draft_push");
  EXPECT_EQ(queued[0].message_id, d.id);
  // The operation holds no draft content, only the draft's id in message_id, so one queued push
  // can stand for any number of later saves.
  EXPECT_EQ(queued[0].payload, "{}");
  EXPECT_EQ(queued[0].created_at, start);
  EXPECT_EQ(queued[0].next_at, start + 2500);
  EXPECT_TRUE(woken());

  // With the clock at start + 2000, 4000 and 6000 the push moves to start + 4500, 6500 and 8500.
  // The save at 8000 would give 10500, and the limit holds it at 10000.
  for (std::int64_t at : {2000, 4000, 6000, 8000}) {
    clock_.advance(2000);
    d = saved(d);
    queued = ops();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].next_at, std::min(start + at + 2500, start + 10'000)) << at;
  }
  EXPECT_EQ(queued[0].next_at, queued[0].created_at + 10'000);

  // A push waiting for its retry keeps its time; the worker is still woken.
  run("UPDATE pending_ops SET attempts = 1, next_at = 42");
  (void)woken();
  // attempts = 1 marks the push as already tried. A new save must not replace the retry time, so
  // next_at stays 42 where an untried push would have moved.
  clock_.advance(500);
  d = saved(d);
  EXPECT_EQ(ops()[0].next_at, 42);
  EXPECT_TRUE(woken());

  // Two saves within one millisecond still differ.
  const Draft again = saved(d);
  // The clock has not moved since the last save, so updated_at is raised by at least one. Sync
  // status compares pushed_at with updated_at, and equal times would make a newer save look as if
  // it had been pushed.
  EXPECT_GE(again.updated_at, d.updated_at + 1);

  // Without push: the row and messagesChanged, but neither the queue nor replaced_at.
  run("DELETE FROM pending_ops");
  ASSERT_TRUE(compose::upsert_sync_row(engine(), d.id, "mb1", {.server_id = "s1", .replaced_at = 7}));
  (void)drain();
  (void)woken();
  // The incoming time 3 is older than replaced_at 7 and the subject differs, which with push on
  // would make a separate draft. A save without push skips that comparison: replaced_at stays 7
  // and the only event is messagesChanged, with no notice.
  const Draft quiet = saved({.id = d.id, .subject = "quiet", .updated_at = 3}, false);
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(woken());
  EXPECT_EQ(integer("SELECT replaced_at FROM draft_sync"), 7);
  EXPECT_EQ(quiet.subject, "quiet");
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<events::MessagesChanged>(sent[0]).account_id, "mb1");
}

// replaced_at records when the service's version replaced the stored draft. A pushed save whose
// own non-zero updated_at is below it was typed on top of the earlier text. If the content
// differs, the stored version moves to a new draft and the incoming one is saved under the
// original id; either way the mark is then cleared.
TEST_F(DraftStoreTest, AnOlderEditorCopyAfterAServiceReplacementIsKeptAsASeparateDraft) {
  // copy says whether a second draft appears, cleared whether replaced_at becomes null. They
  // differ for content that is equal up to blanks: the late save is settled, so the mark goes, but
  // there is nothing to keep apart. A time of 0 or one equal to 5000 does not count as older, so
  // the mark stays.
  struct Case {
    const char* name;
    std::string stored_subject;
    std::int64_t incoming_updated_at;
    Draft incoming;  // id and account filled in
    bool copy;
    bool cleared;
    const char* notice;
  } cases[] = {
      {"different content",
       "Lunch",
       4000,
       {.to = {"cy@y.test"}, .subject = "Lunch", .body = "Noon"},
       true,
       true,
       "\u201cLunch\u201d was also changed on another device. The newer version is kept, and the other one is saved as "
       "a separate draft."},
      {"same content up to blanks",
       "Lunch",
       4000,
       {.to = {" bo@y.test ", "  "}, .cc = {""}, .subject = " Lunch ", .body = "Hello\n\n  "},
       false,
       true,
       nullptr},
      {"no time given", "Lunch", 0, {.subject = "Else"}, false, false, nullptr},
      {"as new as the replacement", "Lunch", 5000, {.subject = "Else"}, false, false, nullptr},
      {"blank subject",
       "  ",
       4000,
       {.subject = "Else"},
       true,
       true,
       "A draft was also changed on another device. The newer version is kept, and the other one is saved as a "
       "separate draft."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queries below count whole tables, so each case has to start with them empty.
    run("DELETE FROM drafts; DELETE FROM draft_sync; DELETE FROM pending_ops");
    const Draft stored = saved({.to = {"bo@y.test"}, .subject = c.stored_subject, .body = "Hello", .mode = "reply"});
    // Gives the stored draft an upload, so that the check on the copy's attachments can tell a
    // dropped list from one that was empty anyway.
    record_attachments(stored.id, {{.id = "u1", .filename = "a", .content_type = "b", .state = "ready"}});
    ASSERT_TRUE(compose::upsert_sync_row(engine(), stored.id, "mb1", {.server_id = "s1", .replaced_at = 5000}));
    (void)drain();

    Draft incoming = c.incoming;
    incoming.id = stored.id;
    incoming.account_id = "mb1";
    incoming.updated_at = c.incoming_updated_at;
    auto result = saveDraft(engine(), incoming, true);
    ASSERT_TRUE(result) << result.error().message;
    // The caller gets its own text back in each case, so the editor's content does not change
    // under the user.
    EXPECT_EQ(result->subject, incoming.subject);

    EXPECT_EQ(integer("SELECT count(*) FROM drafts"), c.copy ? 2 : 1);
    // The helper shows an SQL null as "<null>", which is how a cleared mark reads here.
    EXPECT_EQ(text("SELECT replaced_at FROM draft_sync WHERE draft_id = '" + stored.id + "'"),
              c.cleared ? "<null>" : "5000");
    std::vector<std::string> notices;
    for (const auto& e : drain()) {
      if (auto* n = std::get_if<events::Notice>(&e)) notices.push_back(n->code + ": " + n->message);
    }
    EXPECT_EQ(notices, c.notice ? std::vector<std::string>{std::string("draft_conflict: ") + c.notice}
                                : std::vector<std::string>{});
    if (c.copy) {
      // The new row is found as the one whose id is not the original's. It holds the previously
      // stored subject and recipient, not the incoming ones.
      auto copy = Draft::parse(text("SELECT payload FROM drafts WHERE id <> '" + stored.id + "'"));
      ASSERT_TRUE(copy);
      // The stored draft was a reply; the copy becomes a plain draft.
      EXPECT_EQ(copy->mode, "draft");
      EXPECT_EQ(copy->subject, c.stored_subject);
      EXPECT_EQ(copy->to, std::vector<std::string>{"bo@y.test"});
      // Deleting a draft also deletes its uploads at the service, so two drafts naming u1 would
      // let the removal of one break the other. The copy therefore starts without attachments.
      EXPECT_TRUE(copy->attachments.empty());
      // The copy is new to the service and needs a push of its own, separate from the original's.
      EXPECT_EQ(integer("SELECT count(*) FROM pending_ops WHERE message_id = '" + copy->id + "'"), 1);
    }
  }
}

// The state is derived at each read. No push and no service copy gives "device"; a queued push
// gives "saving"; an empty queue gives "synced" if pushed_at has reached updated_at, and "saving"
// if it is behind.
TEST_F(DraftStoreTest, SyncStatusFollowsTheQueueAndTheServiceCopy) {
  Draft d = saved({.subject = "a"}, false);
  EXPECT_EQ(d.sync, "device");
  d = saved(d);
  EXPECT_EQ(d.sync, "saving");
  run("DELETE FROM pending_ops");
  // pushed_at equal to updated_at means the service holds exactly this save. The queue was emptied
  // first, since a waiting push would still read as "saving".
  ASSERT_TRUE(compose::upsert_sync_row(engine(), d.id, "mb1", {.server_id = "s1", .pushed_at = d.updated_at}));
  auto loaded = draft(engine(), "draft:" + d.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sync, "synced");
  EXPECT_EQ(loaded->server_draft_id, "s1");
  d = saved(d, false);
  EXPECT_EQ(d.sync, "saving");  // the copy holds an older save

  // A payload that names its service copy but has no row is linked when it is next read.
  Draft old{.id = "d-old", .account_id = "mb1", .server_draft_id = "s7", .updated_at = 10};
  // Written straight into the table, because a normal save would drop the service id from the
  // payload.
  run("INSERT INTO drafts (id, account_id, payload, updated_at) VALUES ('d-old', 'mb1', '" + old.serialize() +
      "', 10)");
  auto adopted = draft(engine(), "d-old");
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->sync, "saving");
  EXPECT_EQ(adopted->server_draft_id, "s7");
  // The link is made with pushed_at 0, as nothing tells which save the service holds. 0 is below
  // the draft's updated_at of 10, so the draft reads as "saving" and not as "synced".
  EXPECT_EQ(text("SELECT server_id || ':' || pushed_at FROM draft_sync WHERE draft_id = 'd-old'"), "s7:0");

  EXPECT_EQ(draft(engine(), "nope").error().code, "draft_not_found");
  // Valid JSON, but with a number as its id. A single read reports this as a "data" error, whereas
  // the list leaves unreadable rows out.
  run("INSERT INTO drafts (id, account_id, payload, updated_at) VALUES ('bad', 'mb1', '{\"id\":1}', 5)");
  auto bad = draft(engine(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "data");
}

TEST_F(DraftStoreTest, DraftsListsNewestFirstWithoutOutboxDraftsOrUnreadableRows) {
  const Draft a = saved({.subject = "a"});
  clock_.advance(10);
  const Draft b = saved({.subject = "b"});
  clock_.advance(10);
  const Draft c = saved({.subject = "c"});
  // The huge updated_at would put this row first in the list. One unreadable row must not make the
  // whole list fail, or the user would lose sight of the other drafts.
  run("INSERT INTO drafts (id, account_id, payload, updated_at) VALUES ('bad', 'mb1', 'not json', 99999999999999)");
  auto ids = [&] {
    std::vector<std::string> out;
    auto listed = drafts(engine());
    EXPECT_TRUE(listed) << listed.error().message;
    for (const auto& d : listed.value_or(std::vector<Draft>{})) {
      EXPECT_TRUE(d.sync);
      out.push_back(d.subject);
    }
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b", "a"}));
  // Puts a draft into the outbox in the given state. {0} is the draft id, used in both ids, and
  // the doubled braces come out as the literal payload {}.
  auto outbox = [&](const Draft& d, const char* state) {
    run(
        fmt::format("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, created_at) "
                    "VALUES ('o-{0}', 'mb1', '{0}', '{{}}', 'k', '{1}', 0, 0)",
                    d.id, state));
  };
  outbox(a, "queued");
  outbox(b, "refused");
  outbox(c, "sending");
  // Queued and sending drafts are hidden, since they are on their way out. A refused one is shown
  // again so that it can be edited.
  EXPECT_EQ(ids(), std::vector<std::string>{"b"});
  run("DELETE FROM outbox WHERE draft_id = '" + a.id + "'");
  run("UPDATE outbox SET state = 'sent' WHERE draft_id = '" + c.id + "'");
  // Without its outbox row a is an ordinary draft again, while c stays hidden after it was sent
  // even though its row in drafts still exists.
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));

  const auto page = rpc::call(engine(), "drafts", json::object());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0]["subject"], "b");
  EXPECT_EQ((*page)[0]["sync"], "saving");
}

// ---- The page's saves ------------------------------------------------------------------------

TEST_F(DraftStoreTest, ThePagesSaveKeepsTheStoredAttachmentListAndChecksIdsAndAccounts) {
  const Draft d = saved({.subject = "a"});
  const DraftAttachment ready{.id = "u1",
                              .filename = "a.pdf",
                              .content_type = "application/pdf",
                              .size_bytes = 5,
                              .local_path = (fx_->data_dir() / "outgoing/mb1" / d.id / "0-a.pdf").string(),
                              .uploaded_at = 1,
                              .state = "ready"};
  record_attachments(d.id, {ready});

  // A file of the user's, which the page names as a local copy of its own entry.
  test::TempDir home;
  const fs::path secret = home / "id_ed25519";
  std::ofstream(secret) << "private";

  // The page sends back a list with a changed state, a changed path and an added entry. None of it
  // may be stored: attachments change through record_attachments, not through the page's save, so
  // a path named by the page never becomes part of a draft.
  Draft page = d;
  page.subject = "b";
  page.attachments = {ready,
                      {.filename = "id_ed25519",
                       .content_type = "text/plain",
                       .size_bytes = 7,
                       .local_path = secret.string(),
                       .state = "ready",
                       .error = "x"}};
  page.attachments[0].state = "uploading";
  page.attachments[0].local_path = "/etc/passwd";
  auto answer = rpc::call(engine(), "saveDraft", json{{"draft", json(page)}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["subject"], "b");
  auto stored = draft(engine(), d.id);
  ASSERT_TRUE(stored);
  // The stored entry is unchanged in every field, and the answer carries that same list, so the
  // page is corrected by what it gets back.
  EXPECT_EQ(stored->attachments, std::vector<DraftAttachment>{ready});
  EXPECT_EQ((*answer)["attachments"], json(std::vector<DraftAttachment>{ready}));

  // A new draft from the page starts without attachments.
  page.id = "";
  // An empty id means there is no stored list to keep, so the new draft gets an empty one instead
  // of the page's entries.
  auto fresh = rpc::call(engine(), "saveDraft", json{{"draft", json(page)}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["attachments"], json::array());

  // Deleting it reads and removes nothing of the user's.
  ASSERT_TRUE(rpc::call(engine(), "deleteDraft", json{{"id", (*fresh)["id"]}}));
  EXPECT_TRUE(fs::exists(secret));

  // The same id and account rules as for a direct save hold through the call interface. A null
  // recipient list fails while the draft is being read from JSON, hence "bad_argument".
  struct Refused {
    json draft;
    const char* code;
  } refused[] = {
      {{{"id", "not-a-stored-draft"}, {"accountId", "mb1"}}, "draft_not_found"},
      {{{"id", "draft:draft:x"}, {"accountId", "mb1"}}, "draft_not_found"},
      {{{"id", ""}, {"accountId", "mb2"}}, "account_not_found"},
      {{{"id", ""}, {"accountId", "mb1"}, {"to", nullptr}}, "bad_argument"},
  };
  for (const auto& c : refused) {
    auto r = rpc::call(engine(), "saveDraft", json{{"draft", c.draft}});
    ASSERT_FALSE(r) << c.draft;
    EXPECT_EQ(r.error().code, c.code) << c.draft;
  }
  // Only d is left: the fresh draft was deleted above and no refused save added a row.
  EXPECT_EQ(integer("SELECT count(*) FROM drafts"), 1);
}

// The callback edits the stored draft and decides what follows: true writes it, false leaves it as
// it is and still succeeds, and an error is handed back to the caller unchanged.
TEST_F(DraftStoreTest, UpdateDraftChangesTheStoredVersionOrWritesNothing) {
  const Draft d = saved({.subject = "a", .body = "keep"}, false);
  clock_.advance(5);
  auto changed = update_draft(
      engine(), "draft:" + d.id,
      [](Draft& stored) -> Result<bool> {
        stored.subject = "b";
        return true;
      },
      true);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->subject, "b");
  EXPECT_EQ(changed->body, "keep");
  // The clock moved by 5, so the new time is exactly 5 later, and body is kept because the
  // callback worked on the stored version.
  EXPECT_EQ(changed->updated_at, d.updated_at + 5);
  EXPECT_EQ(changed->sync, "saving");

  (void)drain();
  auto declined = update_draft(
      engine(), d.id, [](Draft&) -> Result<bool> { return false; }, false);
  ASSERT_TRUE(declined);
  // Even with the clock standing still a write would raise updated_at by at least one, so an equal
  // time, together with no events, shows that nothing was written.
  EXPECT_EQ(declined->updated_at, changed->updated_at);
  EXPECT_TRUE(drain().empty());

  auto refused = update_draft(
      engine(), d.id, [](Draft&) -> Result<bool> { return fail(ApiError::new_("nope", "No.")); }, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "nope");
  EXPECT_EQ(text("SELECT json_extract(payload, '$.subject') FROM drafts"), "b");

  EXPECT_EQ(update_draft(
                engine(), "gone", [](Draft&) -> Result<bool> { return true; }, false)
                .error()
                .code,
            "draft_not_found");
}

// Uploads are matched by id, files sent along by the part after "file:" in their state. An
// attachment that neither list names, such as "up", was not part of the request and is never
// marked.
TEST_F(DraftStoreTest, RefusalsMarkTheAttachmentsTheyNameByCode) {
  const std::vector<std::string> uploaded{"u1", "u2"};
  const std::vector<std::string> files{"f1"};
  // A usable "missing" list narrows the marks to its entries; without one, or with a plain string
  // in its place, everything sent is marked. The size codes mark only the files. The partId codes
  // mark that one part, or nothing if it is not a string. Other codes mark nothing, whatever their
  // detail says.
  struct Case {
    const char* code;
    std::optional<json> detail;
    std::vector<std::string> file_ids;
    std::vector<std::string> failed;  // filenames marked
  } cases[] = {
      {"attachment_not_found", json{{"missing", {"u2"}}}, files, {"b"}},
      {"attachment_not_found", json{{"missing", {"f1"}}}, files, {"f"}},
      {"attachment_not_found", std::nullopt, files, {"a", "b", "f"}},
      {"attachment_not_found", json{{"missing", "u2"}}, files, {"a", "b", "f"}},
      {"attachment_too_large", std::nullopt, files, {"f"}},
      {"attachments_too_large", std::nullopt, files, {"f"}},
      {"message_too_large", std::nullopt, files, {"f"}},
      {"attachment_count_exceeded", std::nullopt, {}, {}},
      {"file_attachment_missing", json{{"partId", "u1"}}, files, {"a"}},
      {"attachment_region_mismatch", json{{"partId", 7}}, files, {}},
      {"forbidden", json{{"missing", {"u1"}}}, files, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Keeps one row per case, as updated_at is read below without naming a draft.
    run("DELETE FROM drafts");
    const Draft d = saved({}, false);
    record_attachments(d.id, {{.id = "u1", .filename = "a", .content_type = "t", .state = "ready"},
                              {.id = "u2", .filename = "b", .content_type = "t", .state = "ready"},
                              {.filename = "f", .content_type = "t", .state = "file:f1"},
                              {.filename = "up", .content_type = "t", .state = "uploading"}});
    const std::int64_t before = integer("SELECT updated_at FROM drafts");
    ApiError error = ApiError::new_(c.code, "The service refused it.");
    error.detail = c.detail;
    auto marked = mark_failed_attachments(engine(), d.id, uploaded, c.file_ids, error);
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, !c.failed.empty());
    auto after = draft(engine(), d.id);
    ASSERT_TRUE(after);
    std::vector<std::string> failed;
    for (const auto& a : after->attachments) {
      if (a.state == "failed") {
        failed.push_back(a.filename);
        EXPECT_EQ(a.error, "The service refused it.");
      }
    }
    EXPECT_EQ(failed, c.failed);
    if (c.failed.empty()) {
      // With nothing to mark the draft is not rewritten, so its time does not move.
      EXPECT_EQ(integer("SELECT updated_at FROM drafts"), before);
    }
    // Marking is a change on the device only and must not queue a push.
    EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), 0);
  }
  // The draft may have been deleted while the request was running. That counts as nothing marked,
  // not as an error.
  EXPECT_EQ(mark_failed_attachments(engine(), "gone", uploaded, files, ApiError::new_("attachment_not_found", "x")),
            Result<bool>(false));
}

// ---- Deleting --------------------------------------------------------------------------------

TEST_F(DraftStoreTest, DeletingADraftRemovesItsUploadsFilesAndPushAndQueuesItsServiceCopy) {
  std::vector<std::string> deletes;
  // Each upload's DELETE is answered with a 500, so the test also shows that a failed clean-up at
  // the service does not keep the draft.
  fake_.on("DELETE", "/v1/mailbox/attachments/:id", [&](const test::FakeRequest& r) {
    deletes.push_back(r.params.at("id"));
    return fake::error(500, "server_error", "Down.");
  });
  // What gets queued depends on what the service may hold. Never pushed: nothing. A known copy:
  // its id. A create without an answer has no id, so the operation carries the attempted body and
  // its key, and message_id stays null.
  struct Case {
    const char* name;
    std::optional<DraftSyncRow> row;
    bool local_copy;
    std::optional<std::string> op_message;
    std::optional<json> payload;
  } cases[] = {
      {"never pushed", std::nullopt, false, std::nullopt, std::nullopt},
      {"an unconfirmed create",
       DraftSyncRow{.attempt_body = R"({"to":"bo@y.test","cc":[]})", .attempt_key = "k-create"}, false, std::nullopt,
       json{{"create", {{"to", "bo@y.test"}, {"cc", json::array()}}}, {"createKey", "k-create"}}},
      {"a known copy", DraftSyncRow{.server_id = "s1", .pushed_at = 1}, true, "s1", json{{"serverId", "s1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM pending_ops; DELETE FROM draft_sync");
    deletes.clear();
    // Saved with a push, which the deletion has to take out of the queue; left there, it would
    // name a draft that no longer exists.
    const Draft d = saved({.subject = "bye"});
    record_attachments(d.id, {{.id = "u1", .filename = "a", .content_type = "t", .state = "ready"},
                              {.filename = "b", .content_type = "t", .state = "uploading"},
                              {.id = "u2", .filename = "c", .content_type = "t", .state = "failed"}});
    if (c.row) {
      ASSERT_TRUE(compose::upsert_sync_row(engine(), d.id, "mb1", *c.row));
    }
    if (c.local_copy) service_draft("s1");
    const fs::path folder = fx_->data_dir() / "outgoing" / "mb1" / d.id;
    fs::create_directories(folder);
    std::ofstream(folder / "0-a") << "a";
    (void)drain();

    ASSERT_TRUE(deleteDraft(engine(), "draft:" + d.id));
    // The entry without an id was never uploaded, so it causes no request. The failed one has an
    // id and is deleted like the ready one.
    EXPECT_EQ(deletes, (std::vector<std::string>{"u1", "u2"}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(integer("SELECT count(*) FROM drafts"), 0);
    EXPECT_EQ(integer("SELECT count(*) FROM draft_sync"), 0);
    const auto queued = ops();  // the push is gone, the delete queued
    if (c.payload) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].kind, "draft_delete");
      EXPECT_EQ(queued[0].message_id, c.op_message);
      // Compared as text. The JSON library sorts object keys, so both sides have the same order,
      // and the stored body must be nested as an object, not as a quoted string.
      EXPECT_EQ(queued[0].payload, c.payload->dump());
      // A deletion is due at once, without the 2.5 seconds that a push waits for further edits.
      EXPECT_EQ(queued[0].next_at, queued[0].created_at);
      EXPECT_TRUE(woken());
    } else {
      EXPECT_TRUE(queued.empty());
    }
    // The local row of the service copy goes right away, before the queued delete has run, so the
    // draft does not linger in the message list.
    EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE id = 's1'"), 0);
    const auto sent = drain();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::get<events::MessagesChanged>(sent.back()).account_id, "mb1");
  }
}

TEST_F(DraftStoreTest, AttachmentDeletesThatFailAuthAndRenewalStillLetTheDraftGo) {
  int deletes = 0;
  fake_.on("DELETE", "/v1/mailbox/attachments/:id", [&](const test::FakeRequest&) {
    ++deletes;
    return fake::error(401, "unauthorized", "No.");
  });
  const Draft d = saved({}, false);
  record_attachments(d.id, {{.id = "u1", .filename = "a", .content_type = "t", .state = "ready"},
                            {.id = "u2", .filename = "b", .content_type = "t", .state = "ready"}});
  // Without a session the renewal that follows a 401 cannot succeed, which locks the account
  // halfway through the attachments.
  boxes_.revoke_sessions("ann@x.test");
  ASSERT_TRUE(deleteDraft(engine(), d.id));
  // The first DELETE's renewal fails and locks the account; the second attachment then has no
  // token, so it is done without a request.
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(integer("SELECT count(*) FROM drafts"), 0);
}

TEST_F(DraftStoreTest, DeletingAServiceDraftQueuesItsDeletionOrDeletesTheDeviceDraftThatContinuesIt) {
  service_draft("s1");
  (void)drain();
  // The id of a service draft is accepted as well as that of a device draft. With no device draft
  // linked to it, the message row is removed and the delete queued directly.
  ASSERT_TRUE(deleteDraft(engine(), "s1"));
  auto queued = ops();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload, R"({"serverId":"s1"})");
  EXPECT_EQ(queued[0].message_id, "s1");
  EXPECT_EQ(integer("SELECT count(*) FROM messages"), 0);
  const auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<events::MessagesChanged>(sent[0]).account_id, "mb1");

  // A device draft continues the service draft s2: deleting s2 deletes it, and through its row
  // the service copy.
  run("DELETE FROM pending_ops");
  service_draft("s2");
  const Draft d = saved({.subject = "continued"}, false);
  // This row is the only link between the two, and deletion finds the device draft through its
  // server_id. Deleting just the service copy would leave a device draft whose next push has lost
  // its target.
  ASSERT_TRUE(compose::upsert_sync_row(engine(), d.id, "mb1", {.server_id = "s2"}));
  ASSERT_TRUE(deleteDraft(engine(), "s2"));
  EXPECT_EQ(integer("SELECT count(*) FROM drafts"), 0);
  queued = ops();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload, R"({"serverId":"s2"})");
  EXPECT_EQ(integer("SELECT count(*) FROM messages"), 0);

  // Neither a device draft nor a service draft.
  service_draft("m-inbox");
  run("UPDATE messages SET folder = 'inbox'");
  // A service message counts as a draft only in the drafts folder, so the inbox message is
  // refused. A bare "draft:" starts a new draft when saving, but names nothing that could be
  // deleted.
  for (const char* id : {"nope", "m-inbox", "draft:"}) {
    auto r = deleteDraft(engine(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().code, "draft_not_found");
  }
}

TEST_F(DraftStoreTest, RemovingTheDraftFolderFollowsNoSymbolicLink) {
  const Draft d = saved({}, false);
  test::TempDir outside;
  std::ofstream(outside / "keep.txt") << "keep";
  const fs::path folder = fx_->data_dir() / "outgoing" / "mb1" / d.id;
  fs::create_directories(folder);
  fs::create_directory_symlink(outside.path(), folder / "link");
  ASSERT_TRUE(deleteDraft(engine(), d.id));
  EXPECT_FALSE(fs::exists(folder));
  // The link itself goes with the folder, but what it points to stays.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // An account folder that is itself a link is not entered.
  const Draft e = saved({}, false);
  fs::remove_all(fx_->data_dir() / "outgoing" / "mb1");
  fs::create_directory_symlink(outside.path(), fx_->data_dir() / "outgoing" / "mb1");
  // Puts a folder with the draft's id behind the link. If the account folder were followed, the
  // path would lead here and this folder would be removed.
  fs::create_directories(outside / e.id);
  ASSERT_TRUE(deleteDraft(engine(), e.id));
  EXPECT_TRUE(fs::exists(outside / e.id));
}

TEST_F(DraftStoreTest, TheWorkerTakesDraftPushesInTurnWithOtherChanges) {
  // The message starts unread, so that marking it read below is a real change that gets queued.
  api::MessageRow row{.id = "m1", .folder = "inbox", .from = "cy@y.test", .unread = true};
  row.received_at = {.seconds = clock_.wall_ms() / 1000};
  ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&row, 1)));
  const Draft d = saved({.subject = "waits"});
  ASSERT_TRUE(changes::set_flags(engine(), std::vector<std::string>{"m1"}, {.unread = false}));
  fake_.on("PATCH", "/v1/mailbox/messages/:id", fake::json(json::object()));
  // A minute takes both operations past their due times. The flag change comes out first although
  // the draft was saved before it.
  clock_.advance(60'000);
  const auto head = changes::next_op(engine());
  ASSERT_TRUE(head && head->id);
  EXPECT_EQ(text(fmt::format("SELECT kind FROM pending_ops WHERE id = {}", *head->id)), "flags");
  ASSERT_TRUE(changes::run_pending_op(engine(), *head->id));
  const auto next = changes::next_op(engine());
  ASSERT_TRUE(next && next->id);
  // Filtering by kind as well as id makes the query yield the draft's id only if the next
  // operation really is the push.
  EXPECT_EQ(text(fmt::format("SELECT message_id FROM pending_ops WHERE id = {} AND kind = 'draft_push'", *next->id)),
            d.id);
}

}  // namespace
}  // namespace kw::compose
