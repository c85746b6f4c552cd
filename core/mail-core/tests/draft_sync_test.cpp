// The device side of the draft sync: comparing contents, taking service copies into device
// drafts, dropping drafts, and the push's request body.
#include "draft_sync/draft_sync.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "compose/compose.hpp"
#include "drafts_fixture.hpp"
#include "test_support.hpp"

namespace kw::draft_sync {
namespace {

namespace fs = std::filesystem;
using compose::Draft;
using compose::DraftAttachment;
using nlohmann::json;

// Builds the service's copy "s1" with deliberate padding: spaces around From and subject, mixed
// case in From, and two line feeds after the body. Comparing must see past that padding, while
// merging must keep it, so changing these texts shifts the expectations of several tests below.
api::MessageDetail copy_of(std::string to, std::optional<std::string> cc = std::nullopt) {
  api::MessageDetail copy;
  copy.row.id = "s1";
  copy.row.folder = "drafts";
  copy.row.from = "  Ann.Alias@X.test ";
  copy.row.to = std::move(to);
  copy.row.cc = std::move(cc);
  copy.row.subject = "  Lunch ";
  // These seconds are noon UTC on 1 May 2024. With the 250 million nanoseconds they become the
  // "2024-05-01T12:00:00.250Z" that the apply test expects as the stored server version.
  copy.row.received_at = {.seconds = 1'714'564'800, .nanos = 250'000'000};
  copy.body_text = "Noon?\n\n";
  return copy;
}

// An empty id marks an entry with no upload behind it, such as one whose state is "file:" plus a
// library file id. Fields not set here, among them source_file_id and uploaded_at, keep their
// defaults.
DraftAttachment entry(std::optional<std::string> id, std::string name, std::uint64_t size, std::string state) {
  return {.id = std::move(id),
          .filename = std::move(name),
          .content_type = "t",
          .size_bytes = size,
          .state = std::move(state)};
}

TEST(DraftContents, CompareTrimmedRecipientsSubjectsAndBodyEnds) {
  // Blank recipients are dropped and the rest trimmed, so the two padded addresses remain and the
  // cc list ends up empty. The body loses white space at its end only.
  const Draft draft{.to = {" bo@y.test", "", "cy@y.test "}, .cc = {"  "}, .subject = " Lunch ", .body = "Noon?\n "};
  const compose::DraftContent content = compose::draft_content(draft);
  EXPECT_EQ(content, (compose::DraftContent{{"bo@y.test", "cy@y.test"}, {}, {}, "Lunch", "Noon?"}));
  // The copy carries its recipients as one comma-separated text. Splitting it gives three pieces,
  // the blank middle one is dropped, and the rest equals the draft's list.
  EXPECT_TRUE(compose::same_content(content, compose::server_content(copy_of("bo@y.test, ,cy@y.test"))));
  EXPECT_FALSE(compose::same_content(content, compose::server_content(copy_of("bo@y.test"))));
  EXPECT_FALSE(compose::same_content(content, compose::server_content(copy_of("bo@y.test, cy@y.test", "dd@y.test"))));
  Draft leading = draft;
  leading.body = " Noon?";  // white space at the start counts
  EXPECT_FALSE(compose::same_content(compose::draft_content(leading), content));

  // With no plain text the body is derived from the HTML: the tags go and the paragraph closes
  // with a line feed. With neither form the result is an empty string, not an error.
  api::MessageDetail html = copy_of("");
  html.body_text.reset();
  html.body_html = "<p>Hello <b>there</b></p>";
  EXPECT_EQ(compose::server_body_text(html), "Hello there\n");
  html.body_html.reset();
  EXPECT_EQ(compose::server_body_text(html), "");
}

TEST(DraftRequestOfADraft, TrimsRecipientsAndNamesReadyUploadsAndFileReferences) {
  // The trailing space of the body is sent as typed, because trimming belongs to the comparison
  // and not to the request. A missing alias is written as null, while replyToId and fileIds are
  // left out altogether when unset.
  const Draft plain{.id = "d1", .account_id = "mb1", .subject = "s", .body = "b "};
  EXPECT_EQ(compose::build_draft_request(plain).serialize(),
            R"({"to":"","cc":[],"bcc":[],"subject":"s","body":"b ","fromAliasId":null,"attachmentIds":[]})");

  // Of the five entries two are sent: "u1" because it is ready, and "f1" from the state "file:f1".
  // A failed upload keeps its id but is skipped, as are an unfinished one and a "file:" with
  // nothing after the colon.
  const Draft full{.id = "d1",
                   .account_id = "mb1",
                   .from_alias_id = "al1",
                   .to = {"  a@x.test ", "", "c@x.test"},
                   .cc = {" ", "d@x.test "},
                   .bcc = {"e@x.test"},
                   .subject = " s ",
                   .reply_to_id = "m1",
                   .server_draft_id = "s1",
                   .attachments = {entry("u1", "a", 1, "ready"), entry(std::nullopt, "f", 2, "file:f1"),
                                   entry("u2", "b", 3, "failed"), entry(std::nullopt, "g", 4, "file:"),
                                   entry(std::nullopt, "h", 5, "uploading")}};
  const api::DraftRequest request = compose::build_draft_request(full);
  EXPECT_EQ(request.to, "a@x.test, c@x.test");
  EXPECT_EQ(request.cc, std::vector<std::string>{"d@x.test"});
  EXPECT_EQ(request.subject, " s ");
  EXPECT_EQ(request.attachment_ids, std::vector<std::string>{"u1"});
  EXPECT_EQ(request.file_ids, std::vector<std::string>{"f1"});
  // A known server draft id does not by itself set a base version, so the serialized request below
  // carries none either.
  EXPECT_FALSE(request.base_version);
  EXPECT_EQ(request.serialize(),
            R"({"to":"a@x.test, c@x.test","cc":["d@x.test"],"bcc":["e@x.test"],"subject":" s ","body":"",)"
            R"("replyToId":"m1","fromAliasId":"al1","attachmentIds":["u1"],"fileIds":["f1"]})");
}

class ServiceCopyTest : public test::DraftsFixture {
 public:
  // The base set-up must come first, as it opens the signed-in engine whose store takes this row.
  // The address is stored in lower case, while the copies write it in mixed case with spaces
  // around it.
  void SetUp() override {
    DraftsFixture::SetUp();
    run("INSERT OR REPLACE INTO addresses (account_id, address, alias_id) VALUES ('mb1', 'ann.alias@x.test', 'al7')");
  }
};

TEST_F(ServiceCopyTest, MergingTakesTheCopysContentAndKeepsLocalEntriesItDoesNotStandFor) {
  api::MessageDetail copy = copy_of("bo@y.test, , cy@y.test ", " dd@y.test,");
  // The first attachment meets its local entry by id. The second has an id the draft does not
  // know, but the name and size of the local "f.txt" entry, and so stands for that file reference.
  copy.attachments = {{.id = "u1", .filename = "a.pdf", .content_type = "application/pdf", .size_bytes = 10},
                      {.id = "p2", .filename = "f.txt", .content_type = "text/plain", .size_bytes = 4}};
  Draft draft{.id = "d1",
              .account_id = "mb1",
              .html = "<p>old</p>",
              .reply_to_id = "m1",
              .attachments = {entry("u1", "a.pdf", 10, "ready"), entry(std::nullopt, "f.txt", 4, "file:f1"),
                              entry(std::nullopt, "g.txt", 4, "file:f2"), entry(std::nullopt, "up", 3, "uploading"),
                              entry("u9", "gone", 1, "ready"), entry("u8", "bad", 1, "failed")},
              .mode = "reply",
              .variables = {{"a", "b"}},
              .updated_at = 77};
  // Only the device knows this link to the library file, so the merge has to carry it over from
  // the old entry when it takes the copy's "u1".
  draft.attachments[0].source_file_id = "lib1";
  ASSERT_TRUE(compose::merge_server_draft(engine(), draft, copy));

  EXPECT_EQ(draft.to, (std::vector<std::string>{"bo@y.test", "cy@y.test"}));
  EXPECT_EQ(draft.cc, std::vector<std::string>{"dd@y.test"});
  EXPECT_EQ(draft.subject, "  Lunch ");
  EXPECT_EQ(draft.body, "Noon?\n\n");
  EXPECT_FALSE(draft.html);
  EXPECT_EQ(draft.from_address, "  Ann.Alias@X.test ");
  EXPECT_EQ(draft.from_alias_id, "al7");  // found whatever the case
  EXPECT_EQ(draft.reply_to_id, "m1");
  EXPECT_EQ(draft.mode, "reply");
  EXPECT_EQ(draft.updated_at, 77);

  std::vector<std::string> names;
  for (const auto& a : draft.attachments) names.push_back(a.filename + ":" + a.state);
  // The copy's attachments come first, then the local entries it does not cover: a file reference,
  // a running upload and a failed one. "gone" was ready and is absent from the copy, so it counts
  // as removed there and disappears.
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.pdf:ready", "f.txt:ready", "g.txt:file:f2", "up:uploading", "bad:failed"}));
  EXPECT_EQ(draft.attachments[0].source_file_id, "lib1");
  // An attachment taken over from the copy is stamped with the current time and needs no local
  // file.
  EXPECT_EQ(draft.attachments[1].uploaded_at, clock_.wall_ms());
  EXPECT_FALSE(draft.attachments[1].local_path);

  // Merging again with an unknown sender must clear the alias found before; keeping it would send
  // from the wrong identity.
  copy.row.from = "nobody@x.test";
  ASSERT_TRUE(compose::merge_server_draft(engine(), draft, copy));
  EXPECT_FALSE(draft.from_alias_id);
}

TEST_F(ServiceCopyTest, ApplyingACopySavesWithoutPushLinksTheDraftAndAnnouncesTheReplacement) {
  auto made = compose::saveDraft(engine(), {.account_id = "mb1", .subject = "old"}, false);
  ASSERT_TRUE(made);
  auto events = engine().subscribe();
  // Moves the manual clock so that the time of the applied save differs from that of the first
  // save.
  clock_.advance(1000);
  auto applied = compose::apply_server_draft(engine(), *made, copy_of("bo@y.test"));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->subject, "  Lunch ");
  auto row = compose::load_sync_row(engine(), made->id);
  ASSERT_TRUE(row && *row);
  // pushed_at equals the draft's own updated_at, so the draft reads as "synced" and no push is
  // queued. replaced_at carries the same time.
  EXPECT_EQ(**row, (compose::DraftSyncRow{.server_id = "s1",
                                          .server_version = "2024-05-01T12:00:00.250Z",
                                          .pushed_at = applied->updated_at,
                                          .replaced_at = applied->updated_at}));
  auto again = compose::draft(engine(), made->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sync, "synced");
  EXPECT_EQ(again->server_draft_id, "s1");
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops"), 0);
  const auto sent = test::drain_events(events);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<events::MessagesChanged>(sent[0]));
  EXPECT_EQ(std::get<events::DraftReplaced>(sent[1]).draft_id, made->id);
}

TEST_F(ServiceCopyTest, DroppingADraftLocallyLeavesItsQueuedPush) {
  // The last argument asks for a push, which puts the "draft_push" operation in the queue that
  // must outlive the draft.
  auto made = compose::saveDraft(engine(), {.account_id = "mb1"}, true);
  ASSERT_TRUE(made);
  ASSERT_TRUE(compose::upsert_sync_row(engine(), made->id, "mb1", {.server_id = "s1"}));
  // Attachment files of a draft lie under outgoing, then account id, then draft id. Dropping the
  // draft has to remove the folder along with the file in it.
  const fs::path folder = fx_->data_dir() / "outgoing" / "mb1" / made->id;
  fs::create_directories(folder);
  std::ofstream(folder / "0-a") << "a";
  auto events = engine().subscribe();
  compose::delete_draft_local(engine(), *made);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(integer("SELECT count(*) FROM drafts"), 0);
  EXPECT_EQ(integer("SELECT count(*) FROM draft_sync"), 0);
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops WHERE kind = 'draft_push'"), 1);
  EXPECT_EQ(test::drain_events(events).size(), 1u);
}

}  // namespace
}  // namespace kw::draft_sync
