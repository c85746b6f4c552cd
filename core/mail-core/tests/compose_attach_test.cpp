/*
 * Drives the attachment code of a draft against a fake mailbox service: limits, content types, the
 * copy kept on disk, the upload, and the state in which each entry ends. The first tests call
 * plain functions on lists or settings; the later ones share the AttachFlow fixture, whose
 * handlers hand out upload ids and record deletions. There the bytes are checked against the
 * limits, copied into the draft's folder and uploaded, after which the entry turns ready or
 * failed. Tests read the result from three places: the stored draft, the folder and the request
 * log of the fake service.
 */
#include "compose/compose_attach.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "drafts_fixture.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/rpc.hpp"
#include "test_support.hpp"

namespace kw::compose {
namespace {

namespace fs = std::filesystem;
namespace fake = test::fake;
using nlohmann::json;

using AttachTest = test::DraftsFixture;

// The limit tests vary only the size and the number of entries, so the name and the type are mere
// fillers.
DraftAttachment sized(std::uint64_t size) {
  return {.filename = "f", .content_type = "t", .size_bytes = size, .state = "ready"};
}

// The rules run in a fixed order, file size, then total, then count, and the first one broken
// gives the code. Sizes in the messages are rounded up: 7'340'032 bytes are exactly 7 MiB, so a
// single byte more already reads as 8 MiB.
TEST(AttachmentLimits, RefuseByFileThenTotalThenCountWithSizesInWholeMiB) {
  const auto limits = store::DEFAULT_ATTACHMENT_LIMITS;
  const std::vector<DraftAttachment> none;
  // Twenty one-byte entries fill the count while the total stays at 20 bytes, so one more
  // byte-sized file can break only the count rule.
  const std::vector<DraftAttachment> twenty(20, sized(1));
  // A second file of 4 MiB is within the 7 MiB for one file, yet the sum of 8 MiB is over the
  // limit for the message.
  const std::vector<DraftAttachment> half{sized(4 * 1'048'576)};
  struct Case {
    const char* name;
    const std::vector<DraftAttachment>* current;
    std::uint64_t size;
    // Null when the file must be accepted.
    const char* code;
    // Null when the code alone is compared.
    const char* message;
  } cases[] = {
      {"at the file limit", &none, 7'340'032, nullptr, nullptr},
      {"one byte over", &none, 7'340'033, "attachment_too_large",
       "a.bin is 8 MiB \u2014 each file can be up to 7 MiB."},
      {"over the total", &half, 4 * 1'048'576, "attachments_too_large",
       "Together these files are 8 MiB \u2014 a message can carry up to 7 MiB."},
      {"the 21st file", &twenty, 1, "too_many_attachments", "A message can carry up to 20 files."},
      {"both too large and too many: the first rule", &twenty, 8'000'000, "attachment_too_large", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_attachment_limits(limits, *c.current, "a.bin", c.size);
    if (!c.code) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, c.code);
    if (c.message) {
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
  // Sizes that would wrap the total saturate instead.
  const std::vector<DraftAttachment> huge{sized(UINT64_MAX)};
  // Plain addition of UINT64_MAX and 5 would wrap to 4 and pass. Held at UINT64_MAX, the sum is
  // over the total limit of UINT64_MAX - 1. The limit for one file is set to the maximum so that
  // the first rule cannot answer instead.
  EXPECT_EQ(check_attachment_limits({UINT64_MAX, UINT64_MAX - 1, 20}, huge, "a", 5).error().code,
            "attachments_too_large");
  // Zero stays zero and a started MiB counts as a whole one: 1 byte gives 1 MiB, and 7 x 1'048'576
  // + 1 gives 8 MiB.
  for (auto [bytes, text] : std::initializer_list<std::pair<std::uint64_t, const char*>>{
           {0, "0 MiB"}, {1, "1 MiB"}, {1'048'576, "1 MiB"}, {7'340'032, "7 MiB"}, {7'340'033, "8 MiB"}}) {
    EXPECT_EQ(size_text(bytes), text);
  }
}

// The setting is taken as a whole or not at all. A missing key, a repeated key, a string in place
// of a number or text after the object brings back the three defaults together, while an unknown
// key such as "later" is passed over.
TEST_F(AttachTest, TheLimitsSettingCountsOnlyWhenItReadsWhole) {
  struct Case {
    // Without a value the settings row is absent, which must read as the defaults.
    std::optional<std::string> setting;
    api::AttachmentLimits limits;
  } cases[] = {
      {std::nullopt, store::DEFAULT_ATTACHMENT_LIMITS},
      {R"({"maxBytes":10,"maxMessageBytes":30,"maxCount":2,"later":1})", {10, 30, 2}},
      {R"({"maxBytes":10,"maxMessageBytes":30})", store::DEFAULT_ATTACHMENT_LIMITS},  // no maxCount: all defaults
      {R"({"maxBytes":10,"maxMessageBytes":30,"maxCount":2,"maxCount":3})", store::DEFAULT_ATTACHMENT_LIMITS},
      {R"({"maxBytes":"10","maxMessageBytes":30,"maxCount":2})", store::DEFAULT_ATTACHMENT_LIMITS},
      {R"({"maxBytes":10,"maxMessageBytes":30,"maxCount":2} x)", store::DEFAULT_ATTACHMENT_LIMITS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<none>"));
    // Removes the row of the case before, so that a case without a setting really runs without
    // one.
    run("DELETE FROM settings WHERE key = 'attachment_limits'");
    if (c.setting) {
      auto db = engine().db();
      ASSERT_TRUE(store::set_setting(db, "attachment_limits", *c.setting));
    }
    auto read = store::attachment_limits(engine());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.limits);
  }
}

// The text after the last dot decides, with upper and lower case alike, so "x.tar.gz" is judged by
// "gz". A name without a dot, with nothing after it or with an unknown extension gets
// application/octet-stream.
TEST(ContentTypes, AreGuessedFromTheExtension) {
  for (auto [name, type] :
       std::initializer_list<std::pair<const char*, const char*>>{{"a.pdf", "application/pdf"},
                                                                  {"Photo.JPG", "image/jpeg"},
                                                                  {"notes", "application/octet-stream"},
                                                                  {"archive.weird", "application/octet-stream"},
                                                                  {"trailing.", "application/octet-stream"},
                                                                  {"x.tar.gz", "application/gzip"}}) {
    EXPECT_EQ(guess_content_type(name), type) << name;
  }
}

// An entry with an id is listed whatever its state, so the failed u2 counts. Without an id, the
// text after "file:" is used. The uploading entry has neither and a bare "file:" names nothing,
// which leaves u1, f1 and u2 in list order.
TEST(AttachmentIds, NameUploadsAndFileReferencesInOrder) {
  const std::vector<DraftAttachment> list{
      {.id = "u1", .filename = "a", .content_type = "t", .state = "ready"},
      {.filename = "b", .content_type = "t", .state = "uploading"},
      {.filename = "c", .content_type = "t", .state = "file:f1"},
      {.filename = "d", .content_type = "t", .state = "file:"},
      {.id = "u2", .filename = "e", .content_type = "t", .state = "failed"},
  };
  EXPECT_EQ(uploaded_attachment_ids(list), (std::vector<std::string>{"u1", "f1", "u2"}));
}

// Adds upload and delete handlers whose behaviour a test can change between calls through the
// members below.
class AttachFlow : public test::DraftsFixture {
 protected:
  void SetUp() override {
    test::DraftsFixture::SetUp();
    // The hook runs before the answer is built, so whatever it does to the draft happens while the
    // upload is still open. A refusal returns before the counter is raised and therefore uses up
    // no id.
    fake_.on("POST", "/v1/mailbox/attachments", [this](const test::FakeRequest& r) {
      if (during_upload_) during_upload_();
      if (refuse_) return fake::error(400, "bad_file", "The service refused it.");
      const auto& part = r.form.at(0);
      return fake::json({{"id", "u" + std::to_string(++uploads_)},
                         {"filename", part.filename},
                         {"contentType", part.content_type},
                         {"sizeBytes", part.content.size()}});
    });
    // Notes the id before answering, so that a test can check which service copies were dropped
    // and in which order.
    fake_.on("DELETE", "/v1/mailbox/attachments/:id", [this](const test::FakeRequest& r) {
      deleted_.push_back(r.params.at("id"));
      return fake::status(204);
    });
  }
  // Grants are not held by the fixture object; without this a path allowed in one test could still
  // be readable in the next.
  void TearDown() override {
    grants::clear();
    test::DraftsFixture::TearDown();
  }
  // Where the local copies are expected: one folder for each draft, below the one of mailbox
  // "mb1".
  fs::path folder(const Draft& d) { return fx_->data_dir() / "outgoing" / "mb1" / d.id; }
  // Gives a snapshot of the log, so a result does not grow with later calls and must be asked for
  // again. Refused uploads are in it too, which makes it differ from the uploads_ counter.
  std::vector<test::FakeRequest> uploads() {
    std::vector<test::FakeRequest> out;
    for (const auto& r : fake_.requests()) {
      if (r.method == "POST" && r.path == "/v1/mailbox/attachments") out.push_back(r);
    }
    return out;
  }
  // Writes the file beside the data directory, as a file of the user's own would be, and puts that
  // directory's name into the file name to tell apart the files of different fixtures. The path
  // returned has its ".." resolved, and tests use that same form for the grant and for the attach.
  fs::path file_of(const std::string& name, const std::string& content) {
    const fs::path p = fx_->data_dir() / ".." / (fx_->data_dir().filename().string() + "-picked-" + name);
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is handed on.
    std::ofstream(p, std::ios::binary) << content;
    picked_.push_back(p);
    return fs::weakly_canonical(p);
  }
  // Not a hook that gtest knows: the destructor calls it, after TearDown has run.
  void TearDownFiles() {
    for (const auto& p : picked_) fs::remove(p);
  }
  ~AttachFlow() override { TearDownFiles(); }

  // Runs inside the upload handler when set. A lambda that captures locals by reference has to be
  // cleared before those locals go away.
  std::function<void()> during_upload_;
  bool refuse_ = false;
  // Counts accepted uploads and is also the number in the newest id, so "u" + uploads_ names the
  // latest one.
  int uploads_ = 0;
  std::vector<std::string> deleted_;
  std::vector<fs::path> picked_;
};

TEST_F(AttachFlow, BytesAreCopiedPrivatelyUploadedAndRecordedAsReady) {
  const Draft d = saved({.subject = "files"});
  // A draft can be named with the "draft:" prefix, as here, or by its bare id, as in the second
  // call below.
  auto first = attachBytes(engine(), "draft:" + d.id, "a/b\\c.pdf", "%PDF-1");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->attachments.size(), 1u);
  const auto& a = first->attachments[0];
  EXPECT_EQ(a.filename, "a/b\\c.pdf");
  EXPECT_EQ(a.content_type, "application/pdf");
  EXPECT_EQ(a.size_bytes, 6u);
  EXPECT_EQ(a.state, "ready");
  EXPECT_EQ(a.id, "u1");
  EXPECT_EQ(a.uploaded_at, clock_.wall_ms());
  EXPECT_EQ(a.error, std::nullopt);
  // The copy is named by the entry's position, a dash and the file name with both kinds of slash
  // turned into underscores, which keeps it a single path component. The entry itself keeps the
  // name as given.
  const fs::path copy = folder(d) / "0-a_b_c.pdf";
  EXPECT_EQ(a.local_path, copy.string());
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask leaves just the permission bits: the copy is open to its owner only, and so is the
  // folder checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder(d).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second upload names the first one and the draft's Files-view file.
  record_attachments(d.id, {first->attachments[0], {.filename = "f", .content_type = "t", .state = "file:f9"}});
  auto second = attachBytes(engine(), d.id, "notes", "hello");
  ASSERT_TRUE(second) << second.error().message;
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "");
  // The ids already in the draft go into the query joined by a comma, which is written %2C there.
  // u1 comes from the first upload and f9 from the "file:" state; the first upload had nothing to
  // name, hence its empty query.
  EXPECT_EQ(sent[1].query, "attached=u1%2Cf9");
  EXPECT_EQ(sent[1].form.at(0).content_type, "application/octet-stream");
  EXPECT_EQ(sent[1].form.at(0).content, "hello");
  // Two entries stood in the list before this one, so its copy is numbered 2.
  EXPECT_EQ(second->attachments.at(2).local_path, (folder(d) / "2-notes").string());
  // Every change was saved with push: the draft's push is queued.
  EXPECT_EQ(integer("SELECT count(*) FROM pending_ops WHERE kind = 'draft_push'"), 1);
}

// Each name is tried through the rpc method, so the base64 decoding and the JSON form of the entry
// are covered along the way.
TEST_F(AttachFlow, ALongNameIsAttachedWholeWhileItsCopyFitsTheSystem) {
  const Draft d = saved({});
  std::string cjk;
  for (int i = 0; i < 82; ++i) cjk += "\xe6\x97\xa5";  // 246 bytes of one letter
  // The first name has 250 bytes, just within the 255 checked below even with its number in front.
  // The second has 4096 and has to be shortened for the copy. The last two consist of dots, and
  // ".." used as it stands would name the parent folder.
  const std::string names[] = {cjk + ".pdf", std::string(4092, 'L') + ".pdf", "..", "...."};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto attached =
        rpc::call(engine(), "attachBytes", json{{"draftId", d.id}, {"filename", names[i]}, {"base64", "JVBERi0x"}});
    ASSERT_TRUE(attached) << i << ": " << attached.error().message;
    const json& entry = (*attached)["attachments"].at(i);
    EXPECT_EQ(entry["filename"], names[i]) << "the entry keeps the whole name";
    EXPECT_EQ(entry["state"], "ready");
    const fs::path copy = entry["localPath"].get<std::string>();
    // Holds for ".." as well: its copy lies in the draft's folder and not above it.
    EXPECT_EQ(copy.parent_path(), folder(d));
    // size() counts bytes and not letters, and bytes are what the system's limit on a file name is
    // measured in.
    EXPECT_LE(copy.filename().string().size(), 255u);
    EXPECT_EQ(test::read_file(copy), "%PDF-1");
  }
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), std::size(names));
  EXPECT_EQ(sent[0].form.at(0).filename, names[0]) << "the service gets the whole name";
  EXPECT_EQ(sent[0].form.at(0).content_type, "application/pdf");
}

// The entry is recorded before the upload, so a refusal leaves it in the draft as failed, with the
// service's message and without an id. The caller gets the service's own error code.
TEST_F(AttachFlow, ARefusedUploadMarksTheEntryFailedAndLimitsRefuseBeforeAnyCopy) {
  const Draft d = saved({});
  refuse_ = true;
  auto failed = attachBytes(engine(), d.id, "a.txt", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "bad_file");
  auto stored = draft(engine(), d.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->attachments.size(), 1u);
  EXPECT_EQ(stored->attachments[0].state, "failed");
  EXPECT_EQ(stored->attachments[0].error, "The service refused it.");
  EXPECT_EQ(stored->attachments[0].id, std::nullopt);

  // One byte over the default limit. The failed entry holds position 0, so a copy would have been
  // called "1-big.bin"; its absence and the unchanged upload count show that the limit is judged
  // before anything is written or sent.
  auto big = attachBytes(engine(), d.id, "big.bin", std::string(7'340'033, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "attachment_too_large");
  EXPECT_FALSE(fs::exists(folder(d) / "1-big.bin"));
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(attachBytes(engine(), "gone", "a", "x").error().code, "draft_not_found");
}

// Unlike attachBytes, attach is given a path, so the file itself has to pass: it needs a grant,
// must be a regular file and must fit the limits.
TEST_F(AttachFlow, AttachReadsOnlyGrantedRegularFilesAndNoMoreThanTheLimit) {
  const Draft d = saved({});
  const fs::path ok = file_of("ok.txt", "hi");
  // Not picked in a dialog: refused, nothing read or sent.
  auto ungranted = attach(engine(), d.id, ok);
  ASSERT_FALSE(ungranted);
  // The FIFO below gets the same code, so the code alone does not tell a missing grant from a
  // wrong kind of file.
  EXPECT_EQ(ungranted.error().code, "file");
  EXPECT_TRUE(uploads().empty());

  // The path refused a moment ago passes once granted, so the grant was the only thing it lacked.
  grants::allow_read(ok);
  auto attached = attach(engine(), d.id, ok);
  ASSERT_TRUE(attached) << attached.error().message;
  EXPECT_EQ(attached->attachments.at(0).filename, ok.filename().string());
  EXPECT_EQ(uploads().at(0).form.at(0).content, "hi");

  // A FIFO is refused without waiting for a writer.
  const fs::path fifo = fx_->data_dir() / "pipe";
  // A plain open of a FIFO for reading blocks until something opens it for writing. Nothing does
  // so here, so such an open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  grants::allow_read(fifo);
  auto piped = attach(engine(), d.id, fifo);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().code, "file");

  // Over maxBytes: refused before it is read, the name and its whole size in the message.
  {
    // Lowers the limit for one file to 1 MiB and sets a total far above the next file's size, so
    // that only the file rule can refuse it.
    auto db = engine().db();
    ASSERT_TRUE(
        store::set_setting(db, "attachment_limits", R"({"maxBytes":1048576,"maxMessageBytes":9000000,"maxCount":20})"));
  }
  // Two MiB and one byte, which the message rounds up to 3 MiB.
  const fs::path five = file_of("five.bin", std::string(2 * 1'048'576 + 1, 'x'));
  grants::allow_read(five);
  auto over = attach(engine(), d.id, five);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "attachment_too_large");
  EXPECT_EQ(over.error().message, five.filename().string() + " is 3 MiB \u2014 each file can be up to 1 MiB.");
  // Still the one upload of ok.txt: neither the FIFO nor the oversized file reached the service.
  EXPECT_EQ(uploads().size(), 1u);
}

// The files share one name, so only the number in front keeps their copies apart.
TEST_F(AttachFlow, ACopyNeverReplacesAnotherEntrysCopy) {
  const Draft d = saved({});
  ASSERT_TRUE(attachBytes(engine(), d.id, "x.txt", "first"));
  ASSERT_TRUE(attachBytes(engine(), d.id, "x.txt", "second"));
  // Removing the first moves the second to position 0; its copy keeps the name "1-x.txt".
  auto removed = removeAttachment(engine(), d.id, 0);
  ASSERT_TRUE(removed);
  // Removing an entry drops both of its copies, u1 at the service and "0-x.txt" on disk.
  EXPECT_EQ(deleted_, (std::vector<std::string>{"u1"}));
  EXPECT_FALSE(fs::exists(folder(d) / "0-x.txt"));
  // The new entry gets position 1, but "1-x.txt" still holds the second file's bytes, so the new
  // copy is numbered 2 instead.
  auto again = attachBytes(engine(), d.id, "x.txt", "third");
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(again->attachments.size(), 2u);
  EXPECT_EQ(again->attachments[0].local_path, (folder(d) / "1-x.txt").string());
  EXPECT_EQ(again->attachments[1].local_path, (folder(d) / "2-x.txt").string());
  EXPECT_EQ(test::read_file(folder(d) / "1-x.txt"), "second");
  EXPECT_EQ(test::read_file(folder(d) / "2-x.txt"), "third");
}

// attach_file looks its entry up by key, so the list may change around it. If the entry is missing
// at the start, nothing is sent and the call fails. If it goes away during the upload, the call
// still succeeds and the user's list stays as it was left.
TEST_F(AttachFlow, TheUploadGoesIntoTheEntryItsKeyNamesWhereverItMovedAndNowhereElse) {
  const Draft d = saved({});
  const fs::path dir = folder(d);
  fs::create_directories(dir);
  std::ofstream(dir / "1-b") << "b";
  const DraftAttachment before{.id = "u0", .filename = "a", .content_type = "text/plain", .state = "ready"};
  const DraftAttachment uploading{.filename = "b",
                                  .content_type = "text/plain",
                                  .size_bytes = 1,
                                  .local_path = (dir / "1-b").string(),
                                  .state = "uploading"};
  const DraftAttachment after{.filename = "c", .content_type = "application/pdf", .state = "forward:m1:p3"};
  // Made once and used for each case, so it has to match by what the entry holds and not by where
  // it stands.
  const AttachmentKey key = AttachmentKey::of(uploading);
  struct Case {
    const char* name;
    std::vector<DraftAttachment> at_start;  // the list when the upload is asked for
    std::vector<DraftAttachment> during;    // the list the user leaves while it runs
    // Whether the upload is expected to reach the service.
    bool uploads;
  } cases[] = {
      {"unchanged", {before, uploading, after}, {before, uploading, after}, true},
      {"the entry before it removed", {before, uploading, after}, {uploading, after}, true},
      {"the entry itself removed during the upload", {before, uploading, after}, {before, after}, true},
      {"the entry removed before the upload", {before, after}, {before, after}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole list, which also undoes the ready state left by the case before.
    record_attachments(d.id, c.at_start);
    // Plays the user's edit in the middle of the upload, since the handler calls it before
    // answering.
    during_upload_ = [&] { record_attachments(d.id, c.during); };
    // Uploads of earlier cases stay in the log, so each case compares with the count at its own
    // start.
    const auto sent_before = uploads().size();
    auto uploaded = attach_file(engine(), d.id, key, dir / "1-b");
    during_upload_ = nullptr;
    if (!c.uploads) {
      ASSERT_FALSE(uploaded);
      EXPECT_EQ(uploaded.error().code, "attachment_gone");
      EXPECT_EQ(uploads().size(), sent_before);
    } else {
      ASSERT_TRUE(uploaded) << uploaded.error().message;
      // Sent under the named entry's own name and type, whatever stood at its old position.
      EXPECT_EQ(uploads().back().form.at(0).filename, "b");
      EXPECT_EQ(uploads().back().form.at(0).content_type, "text/plain");
    }
    auto stored = draft(engine(), d.id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->attachments.size(), c.during.size());
    // Compared with the list the user left, not with the one at the start: the entry "b" has
    // become ready with the newest id, and the others must equal what was recorded.
    for (std::size_t i = 0; i < c.during.size(); ++i) {
      const auto& a = stored->attachments[i];
      if (c.during[i].filename == "b") {
        EXPECT_EQ(a.state, "ready");
        EXPECT_EQ(a.id, "u" + std::to_string(uploads_));
      } else {
        EXPECT_EQ(a, c.during[i]) << i;  // neighbours untouched
      }
    }
  }
  // A forwarded part not fetched yet is named by its state.
  std::ofstream(dir / "part") << "pdf";
  record_attachments(d.id, {after, before});
  ASSERT_TRUE(attach_file(engine(), d.id, AttachmentKey::of(after), dir / "part"));
  auto stored = draft(engine(), d.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->attachments[0].state, "ready");
  EXPECT_EQ(stored->attachments[0].local_path, (dir / "part").string());
  EXPECT_EQ(stored->attachments[1], before);
  EXPECT_EQ(uploads().back().form.at(0).filename, "c");
  // The entry is ready now, so the key made from its "forward:" state finds nothing and the part
  // cannot be uploaded a second time.
  EXPECT_EQ(attach_file(engine(), d.id, AttachmentKey::of(after), dir / "part").error().code, "attachment_gone");
}

TEST_F(AttachFlow, RemovingDeletesTheServiceAndLocalCopiesOnlyOfWhatItRemoves) {
  const Draft d = saved({});
  // Stands for a file of the user's own that an entry points to.
  const fs::path outside = file_of("keep.txt", "mine");
  record_attachments(
      d.id, {{.filename = "never", .content_type = "t", .state = "uploading"},
             {.id = "u5", .filename = "own", .content_type = "t", .local_path = outside.string(), .state = "ready"}});
  // Past the end: nothing removed, no error, no request.
  auto past = removeAttachment(engine(), d.id, 7);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->attachments.size(), 2u);
  // Never uploaded: no request.
  ASSERT_TRUE(removeAttachment(engine(), d.id, 0));
  // "own" has moved down to position 0, which is why the next call names 0 again.
  EXPECT_TRUE(deleted_.empty());
  // Uploaded: its service copy goes; a local path outside the data directory is left alone.
  auto last = removeAttachment(engine(), d.id, 0);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->attachments.empty());
  EXPECT_EQ(deleted_, (std::vector<std::string>{"u5"}));
  EXPECT_TRUE(fs::exists(outside));
}

// The same operations called by method name with JSON arguments; success answers the draft as
// JSON, and refusals carry an error code.
TEST_F(AttachFlow, TheArmsReadTheirArgumentsAndAnswerTheDraft) {
  const Draft d = saved({});
  auto bytes = rpc::call(engine(), "attachBytes", json{{"draftId", d.id}, {"filename", "a.txt"}, {"base64", "aGk="}});
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ((*bytes)["attachments"][0]["state"], "ready");
  // A single character cannot be whole base64, so decoding fails before an entry is made.
  auto bad = rpc::call(engine(), "attachBytes", json{{"draftId", d.id}, {"filename", "a"}, {"base64", "a"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_argument");
  auto removed = rpc::call(engine(), "removeAttachment", json{{"draftId", d.id}, {"index", 0u}});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE((*removed)["attachments"].empty());
  // This test grants no path, so the call is refused and the file need not exist on the machine.
  auto ungranted = rpc::call(engine(), "attach", json{{"draftId", d.id}, {"path", "/etc/hostname"}});
  ASSERT_FALSE(ungranted);
  EXPECT_EQ(ungranted.error().code, "file");
}

// Calls with more than one wrong argument show the order of reading. With draft id 5 and broken
// base64 the message is about the base64; once that is good, the same draft id is what gets
// reported.
TEST_F(AttachFlow, AttachBytesDecodesItsBytesBeforeReadingTheDraftAndTheName) {
  const Draft d = saved({});
  struct Case {
    const char* name;
    json args;
    // In "ab$=" the "$" has the ASCII code 36 and stands at offset 2, counted from zero, which is
    // where that message gets its numbers.
    const char* message;  // the whole message of the "bad_argument" refusal; none: the key's
    // The argument expected at the start of the message when no whole message is given.
    const char* key;
  } cases[] = {
      {"bad base64 beside a draft id of the wrong type",
       {{"draftId", 5}, {"filename", "a"}, {"base64", "a"}},
       "Invalid input length: 1",
       nullptr},
      {"bad base64 without a file name",
       {{"draftId", d.id}, {"base64", "ab$="}},
       "Invalid symbol 36, offset 2.",
       nullptr},
      {"bad padding and nothing else", {{"base64", "aQ="}}, "Invalid padding", nullptr},
      {"good base64 without a file name", {{"draftId", d.id}, {"base64", "aGk="}}, nullptr, "filename"},
      {"good base64 and a draft id of the wrong type",
       {{"draftId", 5}, {"filename", "a"}, {"base64", "aGk="}},
       nullptr,
       "draftId"},
      {"no base64 at all", {{"draftId", 5}, {"filename", 7}}, nullptr, "base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = rpc::call(engine(), "attachBytes", c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "bad_argument");
    if (c.message) {
      EXPECT_EQ(refused.error().message, c.message);
    } else {
      // Only the name and the colon are compared; the wording after them is left open.
      EXPECT_TRUE(refused.error().message.starts_with(std::string(c.key) + ": ")) << refused.error().message;
    }
  }
  // The draft is untouched and nothing was sent.
  EXPECT_TRUE(draft(engine(), d.id)->attachments.empty());
  EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace kw::compose
