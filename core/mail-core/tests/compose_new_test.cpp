// New drafts (blank, replies, replies to all, forwards with their parts, copies to send again)
// and files of the Files view joining a draft, against the fake service.
#include <cctype>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "compose/compose.hpp"
#include "compose/compose_files.hpp"
#include "draft_service_fixture.hpp"
#include "mail_core/rpc.hpp"

namespace kw::compose {
namespace {

using nlohmann::json;
namespace fake = test::fake;

// Adds counted uploads to the draft service, and helpers that build a source message, make a draft
// from it and wait for its forwarded parts.
class NewDrafts : public test::DraftServiceFixture {
 protected:
  void SetUp() override {
    test::DraftServiceFixture::SetUp();
    // Echoes the name, type and size of the part under the next free id, so uploads_ tells how
    // many parts reached the service.
    fake_.on("POST", "/v1/mailbox/attachments", [this](const test::FakeRequest& r) {
      const auto& part = r.form.at(0);
      return fake::json({{"id", "u" + std::to_string(++uploads_)},
                         {"filename", part.filename},
                         {"contentType", part.content_type},
                         {"sizeBytes", part.content.size()}});
    });
  }
  // A message on the service and in the store.
  std::string message(test::FakeMessage m) {
    // Delivery puts the message on the service; sync_row then brings its row into the store, where
    // newDraft needs to find the source.
    const std::string id = mail_->deliver("mb1", std::move(m));
    sync_row(id);
    return id;
  }
  // Takes the mode first and the account last, while newDraft wants the account first; without an
  // account, newDraft picks one itself.
  Draft made(const std::string& mode, const std::optional<std::string>& source,
             const std::optional<std::string>& account = std::nullopt) {
    auto d = newDraft(engine(), account, mode, source);
    // gtest's fatal assertions cannot be used in a function that returns a value. A failure is
    // therefore noted here and an empty draft returned, so the caller's checks run on and may fail
    // as well.
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : Draft{};
  }
  // Waits (real time) until the forward task has handled every entry.
  Draft forwarded(const std::string& id) {
    // Up to 500 looks with 10 ms between them, so it gives up after about five seconds. An entry
    // counts as handled once its state no longer starts with "forward:", which holds for failed
    // entries as well as ready ones.
    for (int i = 0; i < 500; ++i) {
      const Draft d = stored(id);
      if (std::none_of(d.attachments.begin(), d.attachments.end(),
                       [](const DraftAttachment& a) { return a.state.starts_with("forward:"); })) {
        return d;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Records the failure without ending the test; the draft is returned as it stands, so the
    // caller's checks show which entries are stuck.
    ADD_FAILURE() << "the forward task did not finish";
    return stored(id);
  }
  int uploads_ = 0;
};

// The run at the start may mix prefixes, bracketed numbers and spaces: "RE: [2] Fwd:  Lunch" comes
// down to "Lunch" before the new prefix is put on. A "re:" further inside the subject stays, and
// an empty subject gives the bare prefix.
TEST_F(NewDrafts, RepliesAndForwardsStripOneLeadingRunOfPrefixes) {
  struct Case {
    const char* subject;
    const char* reply;
    const char* forward;
  } cases[] = {
      {"RE: [2] Fwd:  Lunch", "Re: Lunch", "Fwd: Lunch"},
      {"aw:sv: Antw:[3]  Plans ", "Re: Plans", "Fwd: Plans"},
      {"Lunch re: plans", "Re: Lunch re: plans", "Fwd: Lunch re: plans"},
      {"", "Re: ", "Fwd: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string id = message({.from = "bo@y.test", .from_name = "Bo", .to = "ann@x.test", .subject = c.subject});
    EXPECT_EQ(made("reply", id).subject, c.reply);
    EXPECT_EQ(made("forward", id).subject, c.forward);
  }
}

// " Bo  Young Zed " is greeted as "Bo". A blank name falls back to the part of the address before
// the "@", and an address without one is used whole. A message in "sent" is answered to its first
// recipient instead of its sender, so there "cy" is greeted.
TEST_F(NewDrafts, ARepliesGreetsTheFirstWordOfTheNameOrTheLocalPart) {
  struct Case {
    const char* from;
    const char* name;
    const char* folder;
    const char* to;
    // The one address the reply goes to, with the blanks around it removed.
    const char* reply_to;
    const char* greeting;
  } cases[] = {
      {"bo@y.test", " Bo  Young Zed ", "inbox", "ann@x.test", "bo@y.test", "Hi Bo \u2014 "},
      {"bo@y.test", "  ", "inbox", "ann@x.test", "bo@y.test", "Hi bo \u2014 "},
      {"nobody", "", "inbox", "ann@x.test", "nobody", "Hi nobody \u2014 "},
      {"ann@x.test", "Ann", "sent", " cy@z.test , dd@z.test", "cy@z.test", "Hi cy \u2014 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    const std::string id =
        message({.folder = c.folder, .from = c.from, .from_name = c.name, .to = c.to, .subject = "Lunch"});
    const Draft reply = made("reply", id);
    EXPECT_EQ(reply.to, std::vector<std::string>{c.reply_to});
    EXPECT_EQ(reply.body, c.greeting);
    EXPECT_EQ(reply.reply_to_id, id);
    EXPECT_EQ(reply.mode, "reply");
    EXPECT_EQ(reply.account_id, "mb1");
    EXPECT_EQ(reply.sync, "device");  // stored without a push
  }
}

TEST(ReplyAll, DropsOwnAddressesTheTargetBlanksAndAdjacentRepeats) {
  const std::vector<std::string> own{"ann@x.test", "hello@x.test"};
  EXPECT_EQ(reply_all_recipients(own, "Bo@Y.test", "ann@x.test, BO@y.test,, cy@z.test, Cy@Z.test",
                                 {"  ", " DD@z.test", "cy@z.test", "HELLO@x.test"}),
            (std::vector<std::string>{"cy@z.test", "dd@z.test", "cy@z.test"}));
  EXPECT_TRUE(reply_all_recipients(own, "bo@y.test", "", {}).empty());
}

TEST_F(NewDrafts, AReplyToAllCopiesTheOtherRecipients) {
  const std::string id =
      message({.from = "bo@y.test", .to = "ann@x.test, Cy@z.test", .cc = "dd@z.test", .subject = "Lunch"});
  // The sender alone goes into "to"; the other recipients, taken first from "to" and then from
  // "cc", go into "cc" without the account's own address.
  const Draft all = made("replyAll", id);
  EXPECT_EQ(all.to, std::vector<std::string>{"bo@y.test"});
  EXPECT_EQ(all.cc, (std::vector<std::string>{"cy@z.test", "dd@z.test"}));
}

TEST_F(NewDrafts, AForwardCarriesTheTextAndEveryAttachment) {
  const std::string id =
      message({.from = "bo@y.test",
               .from_name = "Bo",
               .subject = "Re: Plans",
               .body = "See both.",
               .attachments = {{.filename = "a.pdf", .content_type = "application/pdf", .content = "AAA"},
                               {.filename = "b.txt", .content_type = "text/plain", .content = "BB"}}});
  const Draft fwd = made("forward", id);
  EXPECT_EQ(fwd.subject, "Fwd: Plans");
  // The quoted header keeps the source's subject, "Re: Plans", although the draft's own subject
  // has had that prefix replaced.
  EXPECT_EQ(fwd.body,
            "\n\n\u2014\u2014 Forwarded message \u2014\u2014\nFrom: Bo <bo@y.test>\nSubject: Re: Plans\n\nSee both.");
  const auto parts = mail_->message("mb1", id)->attachments;
  ASSERT_EQ(fwd.attachments.size(), 2u);
  // newDraft answers before the parts are fetched. Until the task has handled an entry, its state
  // holds the message id and the part id that it is to be filled from.
  EXPECT_EQ(fwd.attachments[0].state, "forward:" + id + ":" + parts[0].id);
  EXPECT_EQ(fwd.attachments[1].filename, "b.txt");

  const Draft done = forwarded(fwd.id);
  for (const auto& a : done.attachments) {
    EXPECT_EQ(a.state, "ready") << a.filename;
    // A finished entry has both an id from the service and a path to its local copy.
    EXPECT_TRUE(a.id && a.local_path);
  }
  EXPECT_EQ(uploads_, 2);
}

// The entries are saved by hand with a source that is not in the store, and the task is called
// directly, so its result can be checked without waiting. The last state has one colon more than
// the first and must end the same way.
TEST_F(NewDrafts, AForwardWhoseSourceLeftMarksItsEntriesFailed) {
  const Draft d = saved({.subject = "Fwd: Plans",
                         .attachments = {{.filename = "a.pdf", .content_type = "t", .state = "forward:gone:p1"},
                                         {.filename = "kept", .content_type = "t", .state = "ready"},
                                         {.filename = "b.pdf", .content_type = "t", .state = "forward:gone:p2:x"}}},
                        false);
  copy_forwarded_parts(engine(), d.id);
  const Draft after = stored(d.id);
  // Only the entries that wait for a part are marked; the ready one between them keeps its state.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(after.attachments[i].state, "failed");
    EXPECT_EQ(after.attachments[i].error, "This message is no longer on this device.");
  }
  EXPECT_EQ(after.attachments[1].state, "ready");
  EXPECT_EQ(uploads_, 0);

  // Without attachments a forward fetches and uploads nothing.
  const std::string plain = message({.from = "bo@y.test", .subject = "Plain"});
  // Empties the request log, so that the check for part downloads sees only what this forward asks
  // for.
  fake_.clear_log();
  EXPECT_TRUE(made("forward", plain).attachments.empty());
  EXPECT_TRUE(requests("/parts/").empty());
  EXPECT_EQ(uploads_, 0);
}

// A resend takes the subject over with its "Re:" and adds neither greeting nor quote. The blank
// between the two commas is dropped, and the new draft is not tied to the message as a reply.
TEST_F(NewDrafts, AResendCopiesTheMessageToItsRecipients) {
  const std::string id = message(
      {.folder = "sent", .from = "ann@x.test", .to = "bo@y.test, ,cy@z.test", .subject = "Re: Plans", .body = "Again"});
  const Draft again = made("resend", id);
  EXPECT_EQ(again.subject, "Re: Plans");
  EXPECT_EQ(again.to, (std::vector<std::string>{"bo@y.test", "cy@z.test"}));
  EXPECT_EQ(again.body, "Again");
  EXPECT_FALSE(again.reply_to_id);
}

// The account asked for comes first, then the last one used, then the first in the list. A
// remembered account that has gone is passed over, but asking for one that has gone is an error.
TEST_F(NewDrafts, ABlankDraftTakesTheAccountAskedTheLastUsedOrTheFirst) {
  // With a second account, the last one used and the first one can differ.
  boxes_.add({.id = "mb2", .address = "cy@x.test", .password = "pw2", .display_name = "Cy", .color = ""});
  ASSERT_TRUE(auth::sign_in(engine(), "cy@x.test", "pw2", false));
  auto set_last = [&](const char* value) {
    run("DELETE FROM settings WHERE key = 'last_from_account'");
    if (value) {
      auto db = engine().db();
      // A failed ASSERT inside a lambda leaves only the lambda; the test itself would run on.
      ASSERT_TRUE(store::set_setting(db, "last_from_account", value));
    }
  };
  set_last("mb2");
  EXPECT_EQ(made("new", std::nullopt, std::string("mb1")).from_address, "ann@x.test");
  EXPECT_EQ(made("new", std::nullopt).account_id, "mb2");
  set_last("mb-removed");
  EXPECT_EQ(made("new", std::nullopt).account_id, "mb1");
  // A reply without a source is not refused: it keeps its mode and starts empty.
  const Draft reply = made("reply", std::nullopt);
  EXPECT_EQ(reply.mode, "reply");
  EXPECT_TRUE(reply.subject.empty() && reply.to.empty());

  auto unknown = newDraft(engine(), std::string("mb-removed"), "new", std::nullopt);
  EXPECT_EQ(unknown.error().code, "account_not_found");
  // With no account left there is nothing to fall back on, which has its own code, apart from that
  // of an unknown account.
  run("DELETE FROM accounts");
  auto none = newDraft(engine(), std::nullopt, "new", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "no_account");
  EXPECT_EQ(none.error().message, "Sign in to an address first.");
}

// In mode "new" the source only loses its unread mark in the store; nothing of its subject, people
// or text goes into the draft.
TEST_F(NewDrafts, ANewDraftWithASourceOpensItButStaysBlank) {
  const std::string id = message({.from = "bo@y.test", .subject = "Lunch", .unread = true});
  const Draft blank = made("new", id);
  EXPECT_TRUE(blank.subject.empty() && blank.to.empty() && blank.body.empty());
  EXPECT_EQ(blank.from_address, "ann@x.test");
  EXPECT_EQ(integer("SELECT unread FROM messages WHERE id = '" + id + "'"), 0);

  // For a reply the source has to be there, so an unknown id is refused and not treated as a
  // missing source.
  auto missing = newDraft(engine(), std::nullopt, "reply", std::string("m-absent"));
  EXPECT_EQ(missing.error().message, "This message is no longer on this device.");

  // The method: "mode" defaults to "new".
  auto answer = rpc::call(engine(), "newDraft", json::object());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["mode"], "new");
}

// ---- Files of the Files view -------------------------------------------------------------

class FilesAttach : public NewDrafts {
 protected:
  void SetUp() override {
    NewDrafts::SetUp();
    // Delivered to the service but not synced into the store, since these tests need no more than
    // the id of its file.
    const std::string id = mail_->deliver(
        "mb1",
        {.from = "bo@y.test", .subject = "Plans", .attachments = {{.filename = "plan.pdf", .content = "12345"}}});
    // The attachment's id serves as the id of the file in the Files view.
    file_id_ = mail_->message("mb1", id)->attachments[0].id;
  }
  // The size of 5 matches the content "12345" delivered in SetUp.
  PickedFile picked(std::string id, std::string type = "application/pdf") {
    return {.id = std::move(id), .filename = "plan.pdf", .content_type = std::move(type), .size_bytes = 5};
  }
  // max() gives one row even when no setting matches, and coalesce turns its null into an empty
  // text, so the query does not come back without a row.
  std::string setting() {
    return text("SELECT coalesce(max(value), '') FROM settings WHERE key = 'files_attachable:mb1'");
  }
  std::string file_id_;
};

// Only a yes is kept for good: it is stored as "1" and then answered from the store. A no is asked
// again, and a failed request counts as a no without being stored.
TEST_F(FilesAttach, TheAnswerIsAskedUntilTheServiceSaidYes) {
  EXPECT_TRUE(filesAttachable(engine(), "mb1"));
  EXPECT_EQ(setting(), "1");
  const auto asked = requests("/mailbox/files");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "limit=1");
  EXPECT_TRUE(filesAttachable(engine(), "mb1"));
  EXPECT_EQ(requests("/mailbox/files").size(), 1u);  // a stored yes is believed

  // Puts a stored no in place of the yes, which would otherwise be believed without a request.
  ASSERT_TRUE(cache_files_attachable(engine(), "mb1", false));
  mail_->set_files_attachable(false);
  EXPECT_FALSE(filesAttachable(engine(), "mb1"));
  mail_->set_files_attachable(true);
  EXPECT_TRUE(filesAttachable(engine(), "mb1"));  // a stored no is asked again
  // One request for the first question and one for each of the two asked while a no was stored.
  EXPECT_EQ(requests("/mailbox/files").size(), 3u);

  run("DELETE FROM settings WHERE key = 'files_attachable:mb1'");
  // Takes the place of the handler that answered so far, so the questions from here on meet a 503.
  fake_.on("GET", "/v1/mailbox/files", fake::error(503, "unavailable", "Try later."));
  EXPECT_FALSE(filesAttachable(engine(), "mb1"));
  EXPECT_EQ(setting(), "");
  auto answer = rpc::call(engine(), "filesAttachable", json{{"accountId", "mb1"}});
  ASSERT_TRUE(answer);
  // The method answers false while the service is failing; the failure does not reach the caller
  // as an error.
  EXPECT_EQ(*answer, json({{"attachable", false}}));
}

// Accepted ids come out in lower case with dashes. The input may be dashed or 32 bare digits,
// either of them in braces, and outer spaces are dropped; the "URN:UUID:" prefix goes with the
// dashed form but not with the bare one. A missing digit, a letter beyond f or an unclosed brace
// gives no id.
TEST_F(FilesAttach, FileIdsAreReadInTheirStandardForms) {
  struct Case {
    std::string picked;
    std::optional<std::string> id;
  } cases[] = {
      {"0B1C2D3E-4F50-4617-8283-949596979899", "0b1c2d3e-4f50-4617-8283-949596979899"},
      {" {0b1c2d3e-4f50-4617-8283-949596979899} ", "0b1c2d3e-4f50-4617-8283-949596979899"},
      {"URN:UUID:0b1c2d3e-4f50-4617-8283-949596979899", "0b1c2d3e-4f50-4617-8283-949596979899"},
      {"0b1c2d3e4f5046178283949596979899", "0b1c2d3e-4f50-4617-8283-949596979899"},
      {"{0b1c2d3e4f5046178283949596979899}", "0b1c2d3e-4f50-4617-8283-949596979899"},
      {"urn:uuid:0b1c2d3e4f5046178283949596979899", std::nullopt},
      {"0b1c2d3e-4f50-4617-8283-94959697989", std::nullopt},
      {"0b1c2d3e-4f50-4617-8283-94959697989g", std::nullopt},
      {"{0b1c2d3e-4f50-4617-8283-949596979899", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_id_of(c.picked), c.id) << c.picked;
}

TEST_F(FilesAttach, AFileJoinsOnceAndIsPushedAtOnce) {
  const Draft d = saved({.subject = "Plans"});
  std::string braced = "{" + file_id_ + "}";
  // toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two spellings of one id in a single call: both are brought to the standard form before they
  // are compared, so one entry comes of them.
  const PickedFile files[] = {picked(braced, " "), picked(file_id_)};
  auto attached = attachFromFiles(engine(), d.id, files);
  ASSERT_TRUE(attached) << attached.error().message;
  ASSERT_EQ(attached->attachments.size(), 1u);
  const DraftAttachment& a = attached->attachments[0];
  EXPECT_EQ(a.state, "ready");  // the service made it an attachment of the copy
  EXPECT_EQ(a.source_file_id, file_id_);
  // The first pick came with a blank type, which falls back to the general one. The second pick's
  // application/pdf is not used, because its file had already joined.
  EXPECT_EQ(a.content_type, "application/octet-stream");
  // The call has pushed the draft itself and had the answer, so no push is left in the queue.
  EXPECT_FALSE(op_of(d.id));
  EXPECT_EQ(attached->sync, "synced");

  // Every file named already: nothing stored, nothing asked.
  fake_.clear_log();
  const std::int64_t before = stored(d.id).updated_at;
  // With the clock moved on, a needless save would show up as a changed updated_at.
  clock_.advance(10);
  auto again = attachFromFiles(engine(), d.id, std::span(files, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->updated_at, before);
  EXPECT_TRUE(requests().empty());
}

TEST_F(FilesAttach, RefusalsStoreNothing) {
  const Draft d = saved({.subject = "Plans"});
  // One bad id refuses the whole call, even though a good file stands before it in the list.
  const PickedFile bad[] = {picked(file_id_), picked("not-a-uuid")};
  auto refused = attachFromFiles(engine(), d.id, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_argument");
  EXPECT_EQ(refused.error().message, "files: not a file id");

  mail_->set_files_attachable(false);
  const PickedFile one[] = {picked(file_id_)};
  auto unavailable = attachFromFiles(engine(), d.id, one);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code, "files_attach_unavailable");
  EXPECT_EQ(unavailable.error().message,
            "This server cannot attach from Files yet. Save the file and attach it instead.");

  // The service still says no to files at this point, yet the size is what gets reported, so the
  // limits are judged before that answer counts.
  const PickedFile huge[] = {{.id = file_id_, .filename = "big", .size_bytes = 100'000'000}};
  EXPECT_EQ(attachFromFiles(engine(), d.id, huge).error().code, "attachment_too_large");
  EXPECT_TRUE(stored(d.id).attachments.empty());
  EXPECT_EQ(stored(d.id).updated_at, d.updated_at);
}

// The push is held at the service, so the call can return only when its own wait runs out. The
// fixture's clock supplies the eight seconds, and the test does not have to sit through them.
TEST_F(FilesAttach, ASlowPushIsLeftQueuedAfterEightSeconds) {
  const Draft d = saved({.subject = "Plans"});
  auto held = mail_->hold(test::FakeMailRoute::Drafts);
  // Gives the result a value before the thread starts. It is written on that thread and read here
  // only after join(), so it needs no lock.
  Result<Draft> attached = fail(ApiError::new_("unset", "unset"));
  std::thread call([&] {
    const PickedFile one[] = {picked(file_id_)};
    attached = attachFromFiles(engine(), d.id, one);
  });
  ASSERT_TRUE(held->wait_held());
  // The clock may move only once the call is asleep on it. If it moved sooner, the wait could
  // begin after the jump and then nothing would end it.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(FILES_PUSH_WAIT_MS);
  call.join();
  ASSERT_TRUE(attached) << attached.error().message;
  // Without the service's answer the entry keeps its "file:" state, where a push that finished in
  // time would have made it ready. The queued push is what completes it later.
  EXPECT_EQ(attached->attachments.at(0).state, "file:" + file_id_);
  EXPECT_TRUE(op_of(d.id));
  // Released only after the checks; sooner, the push could finish and change the state they look
  // at.
  held->release();
}

TEST_F(FilesAttach, TheMethodReadsItsFiles) {
  const Draft d = saved({.subject = "Plans"});
  // The content type is left out of the JSON, so the method has to accept a file without one.
  auto answer =
      rpc::call(engine(), "attachFromFiles",
                json{{"draftId", d.id},
                     {"files", json::array({{{"id", file_id_}, {"filename", "plan.pdf"}, {"sizeBytes", 5u}}})}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["attachments"][0]["sourceFileId"], file_id_);
}

}  // namespace
}  // namespace kw::compose
