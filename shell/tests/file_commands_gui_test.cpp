// The file and attachment commands from the page in a real desktop session (tests/gui/session.sh):
// the engine on the fake service, a fake application that the desktop's default handler starts
// (a desktop entry in the session's data folder, named in its mimeapps.list), a fake file manager
// of python3-dbusmock on the private bus, and the save dialog answered as a user would.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "auth/auth.hpp"
#include "engine_fixture.hpp"
#include "fake_mail.hpp"
#include "fake_mailboxes.hpp"
#include "fake_service.hpp"
#include "gui_app.hpp"
#include "gui_support.hpp"
#include "mail_api/messages.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/rpc.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "window/bridge.hpp"
#include "window/file_commands.hpp"
#include "window/raw_bytes.hpp"
#include "window/shell.hpp"

namespace {

namespace fs = std::filesystem;
using kw::Json;
using namespace kw::shell;
using namespace kw::test::gui;

// Compared word for word with the message of a refused open, so a change to the wording in the app
// has to be made here too.
constexpr std::string_view REFUSED_TEXT =
    "This kind of file isn't opened from Kestrelwing Mail. Save it, or show it in its folder.";

// A file manager on the private bus: python3-dbusmock owning org.freedesktop.FileManager1 with a
// ShowItems that records its calls.
class MockFileManager {
 public:
  // The signature "ass" is an array of strings followed by one string, the arguments of ShowItems.
  // The two empty strings after it give the method no return value and no code to run, so the mock
  // just records the call.
  MockFileManager() {
    if (GVariant* r = mock_.call("AddMethod",
                                 g_variant_new("(sssss)", "org.freedesktop.FileManager1", "ShowItems", "ass", "", "")))
      g_variant_unref(r);
  }
  // The first URI of every ShowItems call so far, in order; the calls are then forgotten.
  std::vector<std::string> take_shown() {
    std::vector<std::string> uris;
    // Each recorded argument arrives boxed in a variant: child 0 is the box, inside it is the list
    // of URIs, and its first entry is taken. Every step down returns a new reference that has to
    // be released, and the text belongs to the innermost one, so it is copied into uris before the
    // references go.
    mock_.for_each_call("ShowItems", [&](GVariant* args) {
      GVariant* boxed = g_variant_get_child_value(args, 0);
      GVariant* list = g_variant_get_variant(boxed);
      GVariant* first = g_variant_get_child_value(list, 0);
      uris.emplace_back(g_variant_get_string(first, nullptr));
      g_variant_unref(first);
      g_variant_unref(list);
      g_variant_unref(boxed);
    });
    // Without this the next caller would also get the calls of earlier steps, and the tests
    // compare the result with a list of exactly one URI.
    mock_.clear_calls();
    return uris;
  }

 private:
  BusMock mock_{{"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
                "org.freedesktop.FileManager1",
                "/org/freedesktop/FileManager1"};
};

// A part answer the fake holds until the test lets it go.
class HeldPart {
 public:
  // Runs inside the fake's request handler and blocks it there. The predicate keeps a spurious
  // wake-up from answering early, and it lets a release that came before the wait pass straight
  // through.
  kw::test::FakeAnswer wait_and_answer() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return kw::test::fake::status(200, "%PDF-held", "application/pdf");
  }
  bool arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both flags, which the handler and the test use from different threads. The flags go
  // from false to true and never back, so one object holds back requests only until its first
  // release.
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

constexpr std::string_view M1 = "m-files";
// Ids of the two workspace files, which double as the part ids of the attachments on the second
// message delivered below.
constexpr std::string_view F_TABLE = "f11e-0001";
constexpr std::string_view F_BIG = "f11e-0002";
// 64 × 1,048,576 = 67,108,864 bytes.
constexpr std::size_t BIG_BYTES = std::size_t{64} << 20;

// One engine, one window and one page serve the whole suite, so state builds up from test to test:
// the log of opened files grows and parts stay cached. Tests therefore note opened().size() first
// and compare with that, not with a fixed count.
class FileCommands : public ::testing::Test {
 protected:
  // The order matters. The display comes first, the mailbox has to exist before the sign-in with
  // its address and password, and the message is stored through an engine that is already signed
  // in. The window is then built on that same engine, so a test that calls the engine directly
  // sees the same cache as a command sent from the page.
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_gui()) << "no display";
    desktop_ = new kw::test::TempDir();
    install_fake_application();
    // With the list of steps emptied, a sign-in starts nothing further that could add requests or
    // change the store during the tests.
    kw::auth::after_sign_in_steps() = {};
    fake_ = new kw::test::FakeService();
    boxes_ = new kw::test::FakeMailboxes(*fake_);
    mail_ = new kw::test::FakeMail(*fake_, *boxes_);
    boxes_->add({.id = "mb1", .address = "ann@x.test", .password = "pw", .display_name = "Ann", .color = ""});
    fx_ = new kw::test::EngineFixture(fake_->url("/v1"));
    ASSERT_TRUE(kw::auth::sign_in(engine(), "ann@x.test", "pw", false));
    stored_message();

    app_ = app_on_engine(fx_->shared(), desktop_->path());
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(build_main_window(*app_));
    ASSERT_TRUE(wait_for([] { return page_loaded(app_->main_view); }));
    // The app's own page is replaced once it has loaded, so the only calls over the bridge are the
    // ones the tests make.
    blank_page();
    file_manager_ = new MockFileManager();
  }
  static void TearDownTestSuite() {
    delete file_manager_;
    file_manager_ = nullptr;
  }

  // The fake application: a desktop entry whose program writes its argument to a file, the
  // default for every type the tests open.
  static void install_fake_application() {
    const fs::path script = *desktop_ / "record-open";
    // The script appends its first argument as one line to a log named after itself,
    // record-open.log beside the script, which opened() reads. Appending keeps the order of starts
    // and lets tests count them.
    kw::test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n");
    fs::permissions(script, fs::perms::owner_all);
    const fs::path apps = fs::path(g_get_user_data_dir()) / "applications";
    fs::create_directories(apps);
    // The %f in Exec passes a single local path, not a URI, which is why the logged line can be
    // compared directly with the cached path.
    kw::test::write_file(apps / "kw-fake-open.desktop",
                         "[Desktop Entry]\nType=Application\nName=Fake viewer\nExec=" + script.string() +
                             " %f\nMimeType=application/pdf;text/csv;\n");
    // Only PDF and CSV get a default here. EPUB is left without one on purpose: the test for a
    // missing opener relies on it.
    kw::test::write_file(
        fs::path(g_get_user_config_dir()) / "mimeapps.list",
        "[Default Applications]\napplication/pdf=kw-fake-open.desktop\ntext/csv=kw-fake-open.desktop\n");
  }
  // Reads the whole log anew on each call, and gives an empty list while no application has run
  // yet and the file doesn't exist. The application is a separate process that may write after the
  // command has answered, so callers wait for the list to grow.
  static std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::ifstream in(*desktop_ / "record-open.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static void stored_message() {
    kw::test::FakeMessage m{.id = std::string(M1), .folder = "inbox", .from = "bo@y.test", .subject = "Files"};
    auto part = [](std::string id, std::string name, std::string type, std::string content) {
      return kw::test::FakeAttachment{std::move(id), std::move(name), std::move(type), std::move(content)};
    };
    // Each part stands for a case: an upper-case extension, kinds that are refused (a program, an
    // archive, a name without an extension, a dot file), a kind without a handler, an empty file,
    // and two names that are too long. The content of part-held is never served, since its test
    // puts its own answer on that route.
    m.attachments = {
        part("part-report", "Report.PDF", "application/pdf", "%PDF-1.4 report"),
        part("part-table", "table.csv", "text/csv", "a,b\n1,2\n"),
        part("part-setup", "setup.exe", "application/octet-stream", "MZ"),
        part("part-tar", "archive.tar.gz", "application/gzip", "gz"),
        part("part-readme", "README", "text/plain", "read me"),
        part("part-bashrc", ".bashrc", "text/plain", "alias"),
        part("part-book", "book.epub", "application/epub+zip", "PK"),
        part("part-empty", "empty.pdf", "application/pdf", ""),
        part("part-held", "held.pdf", "application/pdf", "unused"),
        part("part-cjk", cjk_name(), "application/pdf", "%PDF-1.4 cjk"),
        part("part-long", std::string(4092, 'L') + ".pdf", "application/pdf", "%PDF-1.4 long"),
    };
    mail_->deliver("mb1", m);
    // The workspace files are the mailbox's attachments, by their file ids.
    mail_->deliver("mb1", {.id = "m-workspace",
                           .from = "cy@y.test",
                           .subject = "Workspace",
                           .attachments = {
                               part(std::string(F_TABLE), "sheet.csv", "text/csv", "x,y\n3,4\n"),
                               part(std::string(F_BIG), "big.bin", "application/octet-stream", big_content()),
                           }});
    // The row is built from the fake's own JSON and written straight into the store, so the
    // message is known to the engine without waiting for a sync.
    auto row = kw::api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", std::string(M1))));
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(kw::store::apply_message_rows(engine().store(), "mb1", std::span(&*row, 1)));
    ASSERT_TRUE(kw::rpc::call(engine(), "openMessage", {{"id", M1}}));  // stores the parts rows
  }
  // 82 CJK letters and ".pdf": 250 bytes, past the system's limit once the cache's prefix is added.
  static std::string cjk_name() {
    // Each letter takes three bytes, so 82 × 3 + 4 = 250. The cache puts the first eight
    // characters of the part id and a hyphen in front, here "part-cjk-", which makes 259, over the
    // limit of 255 bytes for a file name.
    std::string name;
    for (int i = 0; i < 82; ++i) name += "\xe6\x97\xa5";
    return name + ".pdf";
  }
  // Built once and kept for the whole run, so the content the fake serves and the content the
  // digest is computed from are the same bytes.
  static const std::string& big_content() {
    static const std::string big = [] {
      std::string s(BIG_BYTES, '\0');
      // The values vary along the file, unlike a constant fill, so a chunk that is lost, repeated
      // or out of place changes the digest.
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
      return s;
    }();
    return big;
  }

  static kw::Engine& engine() { return fx_->engine(); }
  static WebKitWebView* view() { return app_->main_view; }

  static void blank_page() {
    // The base address gives this page the app's own origin, so the relative fetches of /__bytes/
    // reach the app's scheme.
    webkit_web_view_load_html(view(), "<html><body>files</body></html>", "kw-app://localhost/files.html");
    // The address is checked as well, because the load state alone could still be that of the page
    // being replaced.
    ASSERT_TRUE(wait_for(
        [] { return page_loaded(view()) && std::string(webkit_web_view_get_uri(view())).ends_with("/files.html"); }));
  }

  // The cached file of a part, as the engine's download gives it.
  static fs::path cached(std::string_view part) {
    // Asks the engine directly, past the page. On failure the expectation is recorded and an empty
    // path returned, so the caller's own comparison fails too instead of reading a missing value.
    auto path = kw::rpc::call(engine(), "download", {{"messageId", M1}, {"partId", part}});
    EXPECT_TRUE(path) << path.error().message;
    return path ? fs::path(path->get<std::string>()) : fs::path();
  }

  static Json part_args(std::string_view part) { return {{"messageId", M1}, {"partId", part}}; }
  static Json file_args(std::string_view file) { return {{"accountId", "mb1"}, {"partId", file}}; }
  // Takes any JSON value for the name, so a test can pass null, which differs from leaving the key
  // out.
  static Json file_args(std::string_view file, Json filename) {
    Json args = file_args(file);
    args["filename"] = std::move(filename);
    return args;
  }
  // The cached copy of a workspace file, as the engine's filesOpen gives it.
  static fs::path cached_file(std::string_view file) {
    auto opened = kw::rpc::call(engine(), "filesOpen", file_args(file));
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? fs::path((*opened)["path"].get<std::string>()) : fs::path();
  }

  // Starts a call whose answer comes later: `window[name]` becomes {ok} or {err}.
  static void start(const std::string& name, const std::string& cmd, const Json& args) {
    // Clearing the variable first keeps the answer of an earlier call under the same name from
    // being taken for this one; "__save" is used again and again. The script returns at once
    // without awaiting the promise, which leaves the test free to answer a dialog or release a
    // held download in the meantime.
    run_js(view(), "window." + name + " = undefined; window.__KW__.invoke(" + Json(cmd).dump() + ", " + args.dump() +
                       ").then((v) => { window." + name + " = {ok: v}; }, (e) => { window." + name +
                       " = {err: e}; }); return '';");
  }
  static Json answer_of(const std::string& name) {
    // JSON.stringify gives no text for undefined, so a call without an answer yet is reported as
    // the string "pending".
    return run_js(view(), "return JSON.stringify(window." + name + " ?? 'pending');");
  }
  // If the wait runs out, the expectation fails and "pending" is returned, which then shows up in
  // the caller's comparison.
  static Json wait_answer(const std::string& name) {
    EXPECT_TRUE(wait_for([&] { return answer_of(name) != "pending"; }));
    return answer_of(name);
  }

  // Static because the test framework makes a new fixture object for every test, while these have
  // to last for the whole suite.
  static inline kw::test::TempDir* desktop_ = nullptr;
  static inline kw::test::FakeService* fake_ = nullptr;
  static inline kw::test::FakeMailboxes* boxes_ = nullptr;
  static inline kw::test::FakeMail* mail_ = nullptr;
  static inline kw::test::EngineFixture* fx_ = nullptr;
  static inline App* app_ = nullptr;
  static inline MockFileManager* file_manager_ = nullptr;
};

// The rejection of a call: an envelope of kind Refused with no fields, detail or retry.
void expect_refused(const Json& answer, const std::string& code, const std::string& message = {}) {
  // A failed assertion here leaves only this helper, and the calling test goes on with its next
  // step.
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  const Json& e = answer["err"];
  ASSERT_TRUE(e.is_object()) << answer.dump();
  EXPECT_EQ(e["code"], code) << answer.dump();
  EXPECT_EQ(e["kind"], "Refused");
  EXPECT_EQ(e["fields"], Json::array());
  EXPECT_TRUE(e["detail"].is_null());
  EXPECT_TRUE(e["retryAfterMs"].is_null());
  // An empty message means the caller checks the code alone.
  if (!message.empty()) {
    EXPECT_EQ(e["message"], message);
  }
}

TEST_F(FileCommands, OpenStartsTheDefaultApplicationForAllowedKindsOnly) {
  const std::size_t before = opened().size();
  EXPECT_EQ(invoke(view(), "open_attachment", part_args("part-report")), Json({{"ok", nullptr}}));
  const fs::path report = cached("part-report");
  // The cached name is the first eight characters of the part id, a hyphen and the attachment's
  // name: "part-report" gives "part-rep-".
  EXPECT_EQ(report.filename(), "part-rep-Report.PDF");
  ASSERT_TRUE(wait_for([&] { return opened().size() > before; }));
  EXPECT_EQ(opened().back(), report.string());

  // Refused kinds open nothing; the same parts are shown in their folder.
  for (const char* part : {"part-setup", "part-tar", "part-readme", "part-bashrc"}) {
    expect_refused(invoke(view(), "open_attachment", part_args(part)), "file_open_refused", std::string(REFUSED_TEXT));
    EXPECT_EQ(invoke(view(), "reveal_attachment", part_args(part)), Json({{"ok", nullptr}})) << part;
    EXPECT_EQ(file_manager_->take_shown(), std::vector<std::string>{file_uri(fs::canonical(cached(part)))}) << part;
  }
  // Only the report was opened; a start by any of the four refused parts would raise the count
  // further.
  EXPECT_EQ(opened().size(), before + 1);
}

TEST_F(FileCommands, ShowItemsGetsTheCanonicalPath) {
  const fs::path file = cached("part-table");
  kw::test::TempDir links;
  const fs::path link = links / "through-a-link.csv";
  fs::create_symlink(file, link);
  ASSERT_TRUE(reveal_local_file(link));
  EXPECT_EQ(file_manager_->take_shown(), std::vector<std::string>{file_uri(fs::canonical(file))});
  // Makes sure the link and its target have different URIs; if they were equal, the check above
  // would pass even without the path being resolved.
  ASSERT_NE(file_uri(link), file_uri(fs::canonical(file)));
}

// A source fetches a missing file again, so the roads meet a file removed after it on their own.
TEST_F(FileCommands, AFileGoneAfterItsSourceCallFailsWithTheSystemsText) {
  kw::test::TempDir dir;
  const fs::path gone = dir / "gone.pdf";
  // Both functions have the same signature, so one loop holds them to the same code and message.
  for (auto road : {open_local_file, reveal_local_file}) {
    auto result = road(gone);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "file_open_failed");
    EXPECT_EQ(result.error().message, "No such file or directory");
    // Wraps the error the way the page would receive it, so the same helper checks the envelope of
    // a direct call.
    expect_refused({{"err", kw::error::envelope(result.error())}}, "file_open_failed");
  }
  EXPECT_TRUE(file_manager_->take_shown().empty());
}

TEST_F(FileCommands, WithoutAnyOpenerTheLastFailureIsTheMessage) {
  kw::test::TempDir bin;
  // Records the path it was given and then fails. It needs nothing from the search path, since
  // /bin/sh is named in full and printf is built into the shell.
  kw::test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.called\"\nexit 1\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::size_t before = opened().size();
  // Copied into a string because the pointer from g_getenv may stop being valid once the variable
  // is set.
  const std::string path_was = g_getenv("PATH");
  // The search path now holds nothing but the failing xdg-open, so gio can't be found.
  g_setenv("PATH", bin.path().c_str(), TRUE);
  // No handler for this kind, an xdg-open that fails and no gio.
  auto opened_book = open_local_file(cached("part-book"));
  // Restored before the first assertion, which would otherwise leave the test early and pass the
  // narrowed path on to the tests after it.
  g_setenv("PATH", path_was.c_str(), TRUE);
  ASSERT_FALSE(opened_book);
  EXPECT_EQ(kw::test::read_file(bin / "xdg-open.called"), cached("part-book").string()) << "xdg-open was tried";
  expect_refused({{"err", kw::error::envelope(opened_book.error())}}, "file_open_failed",
                 "gio was not found on the search path");
  EXPECT_EQ(opened().size(), before) << "nothing was opened";
}

TEST_F(FileCommands, SaveCopiesToTheChosenPathOrNothingOnCancel) {
  kw::test::TempDir dir;
  start("__save", "save_attachment", part_args("part-report"));
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  gchar* proposed = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(proposed, "part-rep-Report.PDF");
  g_free(proposed);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // Cancelling is a normal answer of false, not a rejection.
  EXPECT_EQ(wait_answer("__save"), Json({{"ok", false}}));

  start("__save", "save_attachment", part_args("part-report"));
  ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
  save_in(chooser, dir.path(), "mine.pdf");
  EXPECT_EQ(wait_answer("__save"), Json({{"ok", true}}));
  EXPECT_EQ(kw::test::read_file(dir / "mine.pdf"), kw::test::read_file(cached("part-report")));
  // Exactly one entry: the copy leaves no temporary file beside the chosen one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A message no longer stored: the source's refusal, and no dialog.
  expect_refused(invoke(view(), "save_attachment", {{"messageId", "no-such-message"}, {"partId", "p"}}), "not_found");
  EXPECT_EQ(shown_chooser(), nullptr);
}

// A name of any length: the cached copy's name fits the system, so the part is saved under the
// name the dialog proposes, opened, shown in its folder and served from the cache again.
TEST_F(FileCommands, AnAttachmentWithALongNameIsSavedOpenedAndShown) {
  const struct {
    const char* part;
    const char* content;
  } cases[] = {{"part-cjk", "%PDF-1.4 cjk"}, {"part-long", "%PDF-1.4 long"}};
  for (const auto& c : cases) {
    kw::test::TempDir dir;
    start("__save", "save_attachment", part_args(c.part));
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; })) << c.part;
    gchar* proposed_text = gtk_file_chooser_get_current_name(chooser);
    const std::string proposed = proposed_text != nullptr ? proposed_text : "";
    g_free(proposed_text);
    // The limit is in bytes, not characters, which matters for the name in three-byte letters. The
    // ending has to survive the shortening, because the file is opened as a PDF further down.
    EXPECT_LE(proposed.size(), 255u) << c.part;
    EXPECT_TRUE(proposed.ends_with(".pdf")) << proposed;
    save_in(chooser, dir.path(), proposed);
    EXPECT_EQ(wait_answer("__save"), Json({{"ok", true}})) << c.part;
    EXPECT_EQ(kw::test::read_file(dir / proposed), c.content);

    // Counted after the save has fetched the part, so the lookup, the open and the reveal that
    // follow must leave the number unchanged.
    const std::size_t parts_asked = fake_->requests().size();
    const fs::path file = cached(c.part);
    EXPECT_EQ(file.filename().string(), proposed) << "the dialog proposes the cached copy's name";
    const std::size_t before = opened().size();
    EXPECT_EQ(invoke(view(), "open_attachment", part_args(c.part)), Json({{"ok", nullptr}})) << c.part;
    ASSERT_TRUE(wait_for([&] { return opened().size() > before; }));
    EXPECT_EQ(opened().back(), file.string());
    EXPECT_EQ(invoke(view(), "reveal_attachment", part_args(c.part)), Json({{"ok", nullptr}}));
    EXPECT_EQ(file_manager_->take_shown(), std::vector<std::string>{file_uri(fs::canonical(file))});
    EXPECT_EQ(fake_->requests().size(), parts_asked) << "served from the cache, nothing asked again";
  }
}

// The page's way to raw bytes: the call resolves with {bytesToken} alone, and the bytes come from
// the app's own scheme under that token.
std::string bytes_of(std::string_view cmd, const Json& args) {
  // Builds only the first part of a script: it leaves the response in r and the bytes in b, and
  // the caller appends the return statement. If the answer has another key or the token isn't 32
  // lower-case hex digits, the script returns the answer as text, so the failed comparison shows
  // what came back.
  return "const a = await window.__KW__.invoke(" + Json(std::string(cmd)).dump() + ", " + args.dump() +
         ");"
         "if (Object.keys(a).join() !== 'bytesToken' || !/^[0-9a-f]{32}$/.test(a.bytesToken)) return 'answer ' + "
         "JSON.stringify(a);"
         "const r = await fetch('/__bytes/' + a.bytesToken, { cache: 'no-store' });"
         "const b = await r.arrayBuffer();";
}

TEST_F(FileCommands, BytesReachThePageOnceThroughAToken) {
  // An empty file is a successful answer with zero bytes, not an error.
  EXPECT_EQ(run_js(view(), bytes_of("attachment_bytes", part_args("part-empty")) +
                               "return JSON.stringify([r.status, b.byteLength]);"),
            Json::array({200, 0}));

  // A workspace file of 64 MiB arrives whole: the page's SHA-256 of it is the file's.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The page computes its own digest and sends back just the length and the hex text, so 64 MiB
  // never has to travel back through the script result.
  SHA256(reinterpret_cast<const unsigned char*>(big_content().data()), big_content().size(), digest);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(run_js(view(), bytes_of("file_bytes", file_args(F_BIG)) +
                               "const d = new Uint8Array(await crypto.subtle.digest('SHA-256', b));"
                               "return JSON.stringify([b.byteLength, Array.from(d, (x) => "
                               "x.toString(16).padStart(2, '0')).join('')]);"),
            Json::array({BIG_BYTES, hex}));

  // A token answers once, only this page, and not after the page loads again.
  auto token = raw_bytes::keep("once");
  ASSERT_TRUE(token);
  // The first fetch uses the token up. The second is rejected or gets an error status, and both
  // cases map to 'failed'.
  const std::string fetch_twice =
      "const get = () => fetch('/__bytes/" + *token +
      "').then(async (r) => r.ok ? {status: r.status, type: r.headers.get('content-type'), cache: "
      "r.headers.get('cache-control'), text: await r.text()} : 'failed', () => 'failed');"
      "return JSON.stringify([await get(), await get()]);";
  EXPECT_EQ(
      run_js(view(), fetch_twice),
      Json::array({{{"status", 200}, {"type", "application/octet-stream"}, {"cache", "no-store"}, {"text", "once"}},
                   "failed"}));
  auto dropped = raw_bytes::keep("dropped");
  // Loading the page again drops the bytes still waiting, so the take below finds nothing although
  // the token was never used.
  blank_page();
  EXPECT_EQ(raw_bytes::take(*dropped), std::nullopt);

  // A folder where the file was is no file.
  auto folder = read_local_file(cached("part-report").parent_path());
  ASSERT_FALSE(folder);
  expect_refused({{"err", kw::error::envelope(folder.error())}}, "file");
}

TEST_F(FileCommands, SaveBytesWritesToAPathPickedInTheDialog) {
  kw::test::TempDir dir;
  const fs::path dest = dir / "made.bin";
  // Stands in for the choice in the dialog, which is what normally permits a write to this path.
  // The permission covers this one path, so other.bin in the same folder is refused below.
  kw::grants::allow_write(dest);
  // "AQID" is base64 for the three bytes 1, 2 and 3.
  EXPECT_EQ(invoke(view(), "save_bytes", {{"dest", dest.string()}, {"data", "AQID"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(kw::test::read_file(dest), std::string("\x01\x02\x03"));
  expect_refused(invoke(view(), "save_bytes", {{"dest", (dir / "other.bin").string()}, {"data", "AQID"}}), "file");
  // "AQI" has three characters where base64 works in groups of four, and the missing padding is
  // not made up for.
  expect_refused(invoke(view(), "save_bytes", {{"dest", dest.string()}, {"data", "AQI"}}), "bad_argument",
                 "data: not base64");
  EXPECT_FALSE(fs::exists(dir / "other.bin"));
}

// The workspace file commands take the file name as optional: absent and null are both accepted.
TEST_F(FileCommands, WorkspaceFilesTakeTheSameRoads) {
  const fs::path table = cached_file(F_TABLE);
  // A workspace file keeps its plain name, without the id prefix that cached attachments get.
  EXPECT_EQ(table.filename(), "sheet.csv");
  const std::size_t before = opened().size();
  // The key left out, null and the actual name must all lead to the same cached file.
  for (const Json& args : {file_args(F_TABLE), file_args(F_TABLE, nullptr), file_args(F_TABLE, "sheet.csv")}) {
    EXPECT_EQ(invoke(view(), "open_file", args), Json({{"ok", nullptr}})) << args.dump();
    EXPECT_EQ(invoke(view(), "reveal_file", args), Json({{"ok", nullptr}})) << args.dump();
    EXPECT_EQ(file_manager_->take_shown(), std::vector<std::string>{file_uri(fs::canonical(table))});
    EXPECT_EQ(run_js(view(), bytes_of("file_bytes", args) + "return new TextDecoder().decode(b);"), "x,y\n3,4\n");
  }
  // Waiting for the exact number shows that each of the three calls started the application. They
  // all pass the same path, so the order in which the processes write their lines makes no
  // difference.
  ASSERT_TRUE(wait_for([&] { return opened().size() == before + 3; }));
  EXPECT_EQ(opened().back(), table.string());

  // No name is passed in either form, so the one the dialog proposes comes from the source.
  for (const Json& args : {file_args(F_TABLE), file_args(F_TABLE, nullptr)}) {
    start("__save", "save_file", args);
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(wait_for([&] { return (chooser = shown_chooser()) != nullptr; }));
    gchar* proposed = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(proposed, "sheet.csv");
    g_free(proposed);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(wait_answer("__save"), Json({{"ok", false}}));
  }

  // The source's refusal is answered as it stands.
  expect_refused(invoke(view(), "open_file", file_args("not-a-file-id")), "bad_argument", "partId: not a file id");
}

TEST_F(FileCommands, ArgumentsAreReadInTheTablesOrder) {
  // A bad argument is rejected with a plain string, not with the envelope that expect_refused
  // checks. In the save_bytes case without dest, data has the wrong type as well, yet the message
  // is about dest: arguments are read in order and the first bad one ends the call.
  const std::pair<std::string, Json> refusals[] = {
      {"invalid args `messageId` for command `open_attachment`: invalid type: found an integer, expected a string",
       invoke(view(), "open_attachment", {{"messageId", 5}, {"partId", "p"}})},
      {"invalid args `partId` for command `attachment_bytes`: command attachment_bytes missing required key partId",
       invoke(view(), "attachment_bytes", {{"messageId", M1}})},
      {"invalid args `filename` for command `save_file`: invalid type: found a boolean, expected a string",
       invoke(view(), "save_file", {{"accountId", "mb1"}, {"partId", "p"}, {"filename", true}})},
      {"invalid args `dest` for command `save_bytes`: command save_bytes missing required key dest",
       invoke(view(), "save_bytes", {{"data", 5}})},
      {"invalid args `data` for command `save_bytes`: invalid type: found an integer, expected a string",
       invoke(view(), "save_bytes", {{"dest", "/tmp/x"}, {"data", 5}})},
  };
  for (const auto& [text, answer] : refusals) EXPECT_EQ(answer, Json({{"err", text}}));
  // The save commands were turned down before they got as far as showing a dialog.
  EXPECT_EQ(shown_chooser(), nullptr);
}

// Each call is a task of its own: a part download that the service holds delays no other call.
TEST_F(FileCommands, ASlowDownloadDelaysNoOtherCall) {
  const std::size_t before = opened().size();
  HeldPart held;
  // Overrides the answer for this one part, whichever message it is asked for under.
  fake_->on("GET", "/v1/mailbox/messages/:id/parts/part-held",
            [&](const kw::test::FakeRequest&) { return held.wait_and_answer(); });
  start("__slow", "open_attachment", part_args("part-held"));
  // The quick calls start only once the service has the slow request, so they really do run while
  // it is held.
  ASSERT_TRUE(wait_for([&] { return held.arrived(); }));
  start("__quick", "open_attachment", part_args("part-table"));
  start("__mail", "mail", {{"method", "settings"}, {"args", Json::object()}});
  EXPECT_EQ(wait_answer("__quick"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_answer("__mail").contains("ok"));
  // Checked before the release: the other two calls have finished and the slow one still has no
  // answer, so they can't have been queued behind it.
  EXPECT_EQ(answer_of("__slow"), "pending");
  held.release();
  EXPECT_EQ(wait_answer("__slow"), Json({{"ok", nullptr}}));
  // Two starts in all, one for the table and one for the held part after its release.
  ASSERT_TRUE(wait_for([&] { return opened().size() == before + 2; }));
}

}  // namespace
