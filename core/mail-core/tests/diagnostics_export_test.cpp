// The support export, error reports, the diagnostics summary and the crash upload.
#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "diagnostics/diagnostics_internal.hpp"
#include "fake_service.hpp"
#include "kw_base/redact.hpp"
#include "mail_api/client.hpp"
#include "mail_core/grants.hpp"
#include "test_support.hpp"

namespace kw::diagnostics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class DiagnosticsMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KW_DIAGNOSTICS_DSN");
    swap_sharing(false);
  }
  void TearDown() override {
    ::unsetenv("KW_DIAGNOSTICS_DSN");
    swap_sharing(false);
    grants::clear();
  }
  test::TempDir data;
  // The service client whose transport the upload uses (its own base is never asked).
  std::shared_ptr<api::ApiClient> client = api::ApiClient::create("http://127.0.0.1:9/v1").value();
  std::filesystem::path logs() const { return logs_dir_of(data.path()); }
};

TEST_F(DiagnosticsMethods, DefaultExportHasHeaderRecordsAndLogsInOrder) {
  test::write_file(logs() / "mail.log.2", "oldest line\n");
  test::write_file(logs() / "mail.log.1", "older line\n");
  test::write_file(logs() / "mail.log", "newest line with tok-registered-late\n");
  RedactionRegistry::register_text("tok-registered-late", RedactionKind::Token);
  swap_sharing(true);
  auto crash = build_crash_record("ui", "ui", "boom", "");
  ASSERT_TRUE(write_crash_record(logs(), crash));

  auto saved = save_logs(data.path(), std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message;
  const std::filesystem::path path(saved->path);
  EXPECT_EQ(path.parent_path(), logs() / "export");
  EXPECT_THAT(path.filename().string(), StartsWith("kestrelwing-mail-logs-"));
  EXPECT_EQ(path.filename().string().size(), std::string("kestrelwing-mail-logs-20260301-090405.txt").size());
  const std::string text = test::read_file(path);
  EXPECT_EQ(saved->bytes, text.size());

  const auto stamp = path.filename().string().substr(22, 15);  // 20260301-090405
  const std::string header_time = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
                                  stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
  EXPECT_EQ(text,
            "Kestrelwing Mail \u2014 logs for support\n"
            "App 0.1.0 \u00b7 engine 0.1.0 \u00b7 linux x86_64 \u00b7 saved " +
                header_time +
                "\n"
                "Addresses, subjects, names, message text, passwords and tokens are replaced by placeholders such as "
                "<address#3f2a91>.\n"
                "Share diagnostics: on \u00b7 crash service: not configured\n\n"
                "== Crash reports (1) ==\n" +
                crash.serialize() +
                "\n"
                "\n== Log ==\n"
                "oldest line\nolder line\nnewest line with <token>\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticsMethods, ChosenPathMustBeGrantedAndGetsTheTxtRule) {
  test::TempDir out;
  const auto chosen = (out / "report.json").string();
  auto refused = save_logs(data.path(), chosen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "file");
  EXPECT_FALSE(std::filesystem::exists(chosen + ".txt"));

  grants::allow_write(chosen);
  auto saved = save_logs(data.path(), chosen);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->path, chosen + ".txt");
  EXPECT_TRUE(std::filesystem::exists(chosen + ".txt"));

  for (const char* name : {"notes.LOG", "notes.Txt"}) {
    const auto p = (out / name).string();
    grants::allow_write(p);
    auto r = save_logs(data.path(), p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, p);
  }

  // A symbolic link at the target is replaced, not followed.
  const auto victim = out / "victim.txt";
  test::write_file(victim, "keep me");
  const auto link = (out / "link.txt").string();
  std::filesystem::create_symlink(victim, link);
  grants::allow_write(link);
  ASSERT_TRUE(save_logs(data.path(), link));
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(link));

  // No missing parent of a chosen path is created.
  const auto deep = (out / "no" / "such" / "dir" / "x.txt").string();
  grants::allow_write(deep);
  auto missing = save_logs(data.path(), deep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "file");
  EXPECT_FALSE(std::filesystem::exists(out / "no"));

  // A parent that cannot even be examined (a loop of symbolic links) is a file error too.
  std::filesystem::create_symlink("loop", out / "loop");
  const auto looped = (out / "loop" / "x.txt").string();
  grants::allow_write(looped);
  auto unexaminable = save_logs(data.path(), looped);
  ASSERT_FALSE(unexaminable);
  EXPECT_EQ(unexaminable.error().message,
            "A file on this device could not be used (Too many levels of symbolic links).");
}

TEST_F(DiagnosticsMethods, ReportErrorKeepsKnownSourcesAndSummaryCounts) {
  test::CapturedLog log;
  struct Case {
    const char* source;
    const char* kept;
  };
  const Case cases[] = {{"javascript", "javascript"}, {"native", "native"}, {"dart", "dart"},
                        {"JavaScript", "ui"},         {"", "ui"},           {"anything", "ui"}};
  for (const auto& c : cases) ASSERT_TRUE(report_error(client, data.path(), c.source, "boom", ""));
  std::multiset<std::string> sources;
  for (const auto& [file, record] : list_crash_records(logs())) {
    sources.insert(record.source.value_or("-"));
    EXPECT_EQ(record.kind, "ui");
    EXPECT_FALSE(record.consent);
  }
  EXPECT_EQ(sources, (std::multiset<std::string>{"javascript", "native", "dart", "ui", "ui", "ui"}));
  EXPECT_TRUE(log.contains("ERROR mail_core::diagnostics: ui error recorded source=dart crash="));

  auto info = summary(data.path());
  EXPECT_EQ(info.crash_reports, 6u);
  EXPECT_EQ(info.pending_reports, 0u);  // made without consent
  EXPECT_FALSE(info.reporting_available);
  EXPECT_EQ(Json(info).dump(), R"({"appVersion":"0.1.0","crashReports":6,"engineVersion":"0.1.0","pendingReports":0,)"
                               R"("reportingAvailable":false,"shareDiagnostics":false})");

  swap_sharing(true);
  ::setenv("KW_DIAGNOSTICS_DSN", "   ", 1);  // blank counts as none: no upload starts
  ASSERT_TRUE(report_error(client, data.path(), "ui", "with consent", ""));
  info = summary(data.path());
  EXPECT_EQ(info.crash_reports, 7u);
  EXPECT_EQ(info.pending_reports, 1u);
  EXPECT_FALSE(info.reporting_available);
  ::setenv("KW_DIAGNOSTICS_DSN", "not a dsn", 1);
  EXPECT_TRUE(summary(data.path()).reporting_available);
}

TEST(CrashUpload, DsnAndEndpoint) {
  struct Case {
    const char* dsn;
    const char* endpoint;  // "" = not usable
  };
  const Case cases[] = {
      {"https://pub@crash.example.test/42", "https://crash.example.test/api/42/envelope/"},
      {"https://pub@crash.example.test:9000/relay/42", "https://crash.example.test:9000/relay/api/42/envelope/"},
      {"https://pub@crash.example.test:443/42", "https://crash.example.test/api/42/envelope/"},
      {"  http://pub:secret@127.0.0.1:8080/7  ", "http://127.0.0.1:8080/api/7/envelope/"},
      {"https://crash.example.test/42", ""},
      {"https://pub@crash.example.test/42/", ""},
      {"https://pub@crash.example.test", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto dsn = parse_dsn(c.dsn);
    if (*c.endpoint == 0) {
      EXPECT_FALSE(dsn.has_value()) << c.dsn;
    } else {
      ASSERT_TRUE(dsn.has_value()) << c.dsn;
      EXPECT_EQ(dsn->envelope_endpoint(), c.endpoint);
    }
  }
}

CrashRecord record(std::string kind, std::string id, std::int64_t at, std::string backtrace) {
  CrashRecord r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  r.at = at;
  r.app_version = "0.1.0";
  r.engine_version = "0.1.0";
  r.os = "linux";
  r.arch = "x86_64";
  r.message = "boom";
  r.backtrace = std::move(backtrace);
  r.consent = true;
  return r;
}

TEST(CrashUpload, EventFormAndFrames) {
  const auto native = crash_event(record("panic", "a", 1500,
                                         "   0: std::terminate\n      at /usr/include/x.h:10\n"
                                         "   1: mail_core::sync::run\n      at src/sync.cpp:20:5\n"
                                         "   2: main\n      at src/main.cpp:3\n"));
  EXPECT_EQ(native["platform"], "native");
  EXPECT_EQ(native["level"], "fatal");
  EXPECT_EQ(native["timestamp"], 1.5);
  const auto& ex = native["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "panic");
  const auto& frames = ex["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["function"], "main");
  EXPECT_EQ(frames[1]["function"], "mail_core::sync::run");
  EXPECT_EQ(frames[1]["in_app"], true);
  EXPECT_EQ(frames[1]["lineno"], 20);
  EXPECT_EQ(frames[2]["function"], "std::terminate");
  EXPECT_EQ(frames[2]["in_app"], false);
  EXPECT_EQ(frames[2]["filename"], "/usr/include/x.h");

  const auto script =
      crash_event(record("ui", "b", 0, "at render (app.js:10:5)\nrender@app.js:10:5\napp.js:10:5\nnoise"));
  EXPECT_EQ(script["platform"], "javascript");
  EXPECT_EQ(script["level"], "error");
  EXPECT_EQ(script["exception"]["values"][0]["type"], "UiError");
  const auto& sf = script["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(sf.size(), 3u);
  EXPECT_EQ(sf[0]["function"], "?");
  EXPECT_EQ(sf[1]["function"], "render");
  EXPECT_EQ(sf[2]["function"], "render");
  EXPECT_EQ(sf[2]["colno"], 5);
  EXPECT_TRUE(crash_event(record("ui", "c", 0, ""))["exception"]["values"][0]["stacktrace"]["frames"].empty());

  const std::string envelope = crash_envelope(record("ui", "c", 0, ""), 1'700'000'000'120'000'000);
  EXPECT_THAT(envelope, StartsWith(R"({"event_id":"c","sent_at":"2023-11-14T22:13:20.120+00:00"})"
                                   "\n{\"type\":\"event\"}\n{"));
  EXPECT_EQ(envelope.back(), '\n');
}

TEST_F(DiagnosticsMethods, UploadSendsNewestFirstAndStopsAtTheFirstRefusal) {
  test::FakeService crash;
  int answers = 0;
  crash.on("POST", "/api/42/envelope/", [&](const test::FakeRequest&) {
    return ++answers == 1 ? test::fake::status(200) : test::fake::status(429);
  });
  ::setenv("KW_DIAGNOSTICS_DSN", ("http://pubkey@127.0.0.1:" + std::to_string(crash.port()) + "/42").c_str(), 1);
  swap_sharing(true);

  for (auto [id, at] : {std::pair{"aaaaaaaa0000", 3000}, {"bbbbbbbb0000", 2000}, {"cccccccc0000", 1000}}) {
    ASSERT_TRUE(write_crash_record(logs(), record("ui", id, at, "")));
  }
  auto no_consent = record("ui", "dddddddd0000", 4000, "");
  no_consent.consent = false;
  ASSERT_TRUE(write_crash_record(logs(), no_consent));

  test::CapturedLog log;
  upload_crash_reports(*client, logs());
  const auto requests = crash.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, StartsWith(R"({"event_id":"aaaaaaaa0000")"));
  EXPECT_THAT(requests[1].body, StartsWith(R"({"event_id":"bbbbbbbb0000")"));
  EXPECT_EQ(requests[0].header("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=kestrelwing-mail/0.1.0, sentry_key=pubkey");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
  std::map<std::string, bool> sent;
  for (const auto& [file, r] : list_crash_records(logs())) sent[r.id] = r.sent;
  EXPECT_EQ(sent,
            (std::map<std::string, bool>{
                {"aaaaaaaa0000", true}, {"bbbbbbbb0000", false}, {"cccccccc0000", false}, {"dddddddd0000", false}}));
  EXPECT_TRUE(log.contains("crash report sent crash=aaaaaaaa"));
  EXPECT_TRUE(log.contains("crash service refused a report status=429"));

  // The next pass sends from the oldest unsent on; the sent record is never sent again.
  crash.clear_log();
  answers = 0;
  upload_crash_reports(*client, logs());
  ASSERT_EQ(crash.request_count(), 2u);
  EXPECT_THAT(crash.requests()[0].body, StartsWith(R"({"event_id":"bbbbbbbb0000")"));

  ::setenv("KW_DIAGNOSTICS_DSN", "http://127.0.0.1/42", 1);
  upload_crash_reports(*client, logs());
  EXPECT_TRUE(log.contains("crash service address is not a valid DSN; nothing sent"));
}

TEST_F(DiagnosticsMethods, UploadWithoutAnswerKeepsEverything) {
  ::setenv("KW_DIAGNOSTICS_DSN", "http://pub@127.0.0.1:9/42", 1);  // nothing listens on port 9
  swap_sharing(true);
  ASSERT_TRUE(write_crash_record(logs(), record("ui", "eeeeeeee0000", 1, "")));
  test::CapturedLog log;
  upload_crash_reports(*client, logs());
  EXPECT_TRUE(log.contains("crash service unreachable; reports kept for next launch"));
  EXPECT_FALSE(list_crash_records(logs()).front().second.sent);
}

}  // namespace
}  // namespace kw::diagnostics
