/*
 * Tests logging from the macros down to the files on disk. The first part installs a recording
 * subscriber and watches which events reach it; the next ones write through a captured log and
 * compare whole lines, covering redaction, quoting, cutting and level rules. The last part drives
 * LogFile directly and checks rotation, permissions and failure. The default subscriber and the
 * registered texts are shared state, so tests install what they need and register texts of their
 * own.
 */
#include "kw_base/log.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "kw_base/log_file.hpp"
#include "kw_base/redact.hpp"
#include "kw_base/time.hpp"

namespace kw::log {
namespace {

// A copy of one event that outlives the logging call; `fields` holds names only, since values are
// checked through the text log further down.
struct Captured {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::string> fields;
};

// Records what passes its threshold and counts how often it is asked for interest, which makes the
// facade's caching visible to the test.
class Capture : public Subscriber {
 public:
  Level threshold = Level::Info;
  int interest_asks = 0;
  std::vector<Captured> events;

  // Levels compare by severity, so a threshold of Info turns Debug away and lets Warn through.
  bool callsite_interest(Level level, std::string_view) override {
    ++interest_asks;
    return level >= threshold;
  }
  bool enabled(Level level, std::string_view) override { return level >= threshold; }
  void write_event(const Event& e) override {
    Captured c{e.callsite.level, std::string(e.callsite.target), std::string(e.message), {}};
    for (const auto& f : e.fields) {
      // An empty optional arrives as a field with an empty value. It is left out here, so the info
      // line of log_both yields the single name `n` and not `skipped`.
      if (!f.value.empty()) c.fields.emplace_back(f.name);
    }
    events.push_back(std::move(c));
  }
};

// Both macros sit in one function so that repeated calls pass through the same two callsites.
// Writing them out again in the test would create new callsites and change the count of interest
// questions.
void log_both(int n) {
  KW_DEBUG("mail_core::test", "debug line", {"n", n});
  KW_INFO("mail_core::test", "info line", {"n", n}, {"skipped", std::optional<int>()});
}

TEST(LogFacade, CallsiteInterestIsCachedAndReevaluatedOnInstall) {
  auto capture = std::make_shared<Capture>();
  set_default_subscriber(capture);
  log_both(1);
  log_both(2);
  EXPECT_EQ(capture->interest_asks, 2);  // once per callsite
  // Two calls give two info events; the debug lines were refused by the Info threshold.
  ASSERT_EQ(capture->events.size(), 2u);
  EXPECT_EQ(capture->events[0].message, "info line");
  EXPECT_EQ(capture->events[0].fields, (std::vector<std::string>{"n"}));

  auto verbose = std::make_shared<Capture>();
  verbose->threshold = Level::Debug;
  // Installing another subscriber must discard the cached answers. The debug callsite was cached
  // as uninteresting, so without a new question its line would stay silent and only one event
  // would arrive below.
  set_default_subscriber(verbose);
  log_both(3);
  ASSERT_EQ(verbose->events.size(), 2u);
  EXPECT_EQ(verbose->events[0].message, "debug line");
  // The replaced subscriber still holds its two old events and gets nothing from the third call.
  EXPECT_EQ(capture->events.size(), 2u);

  // A null subscriber turns logging off, so the fourth call must leave the count at two. It also
  // keeps later tests from logging into this one's objects.
  set_default_subscriber(nullptr);
  log_both(4);
  EXPECT_EQ(verbose->events.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The subscriber, the line format and the log file.

const bool salt_set = test::use_test_salt();
constexpr std::int64_t T0 = 1772355845123;  // 2026-03-01T09:04:05.123Z

// Returns a visible marker when nothing was logged, so a missing line shows up as a failed
// comparison instead of a read from an empty vector.
std::string last_line(const test::CapturedLog& log) {
  const auto lines = log.lines();
  return lines.empty() ? std::string("<nothing>") : lines.back();
}

TEST(LogLines, Golden) {
  ASSERT_TRUE(salt_set);
  // The clock is frozen before anything is logged, so every line carries the same time and one
  // prefix serves all of them.
  time::ManualClock clock(T0);
  time::ScopedClock scoped(clock);
  test::CapturedLog log;
  const std::string prefix = "2026-03-01T09:04:05.123Z ";
  const std::uint8_t hi[] = {104, 105};
  const std::optional<std::string> none;

  struct Line {
    std::function<void()> emit;
    std::string expected;  // after the time and its space
  };
  // Each entry logs one line and gives its exact text. Level names are padded to five characters,
  // which is why INFO and WARN are followed by two spaces and ERROR by one.
  const std::vector<Line> lines = {
      {[] {
         KW_INFO("mail_core::diagnostics", "diagnostics started", {"app", "0.1.0"}, {"engine", "0.1.0"},
                 {"os", "linux"}, {"arch", "x86_64"});
       },
       "INFO  mail_core::diagnostics: diagnostics started app=0.1.0 engine=0.1.0 os=linux arch=x86_64"},
      {[] { KW_WARN("mail_core::sync", "a\r\nb"); }, "WARN  mail_core::sync: a \u23CE  \u23CE b"},
      {[] {
         KW_ERROR("mail_api", "request failed", {"status", 503});
       },
       "ERROR mail_api: request failed status=503"},
      {[] { KW_INFO("mail_core::test", ""); }, "INFO  mail_core::test: "},
      {[] {
         // The field's name decides its treatment: a subject is shown as a salted hash, and an
         // empty one keeps its kind but says it is empty.
         KW_INFO("mail_core::test", "subjects", {"subject", "Quarterly numbers"}, {"subject", ""});
       },
       "INFO  mail_core::test: subjects subject=<subject#e6e45c> subject=<subject:empty>"},
      {[] {
         // An address field is split into its addresses, each with its own placeholder, and the
         // display name Ann is dropped. Text without any address, such as nobody, is hashed as a
         // whole.
         KW_INFO("mail_core::test", "to", {"to", "Ann <ann@example.com>, bob@example.org"}, {"to", "nobody"},
                 {"Reply_To", ""});
       },
       "INFO  mail_core::test: to to=<address#7f2529>,<address#e9ce5d> to=<address#73e1c7> Reply_To=<address:empty>"},
      {[] {
         // Names are matched by their words and in any letter case. `password_token` holds two
         // such words and comes out as a token, while `keys` is not the word key and stays plain.
         KW_INFO("mail_core::test", "names", {"Password_Hint", "x"}, {"password_token", "x"}, {"old_password", "x"},
                 {"email_subject", "Quarterly numbers"}, {"from_name", ""}, {"user_email", "ann@example.com"},
                 {"idem_key", ""}, {"q", ""}, {"preview", ""}, {"html", ""}, {"_subject", ""}, {"keys", "plain"});
       },
       "INFO  mail_core::test: names Password_Hint=<password> password_token=<token> old_password=<password> "
       "email_subject=<subject#e6e45c> from_name=<name:empty> user_email=<address#7f2529> idem_key=<key:empty> "
       "q=<query:empty> preview=<snippet:empty> html=<body:empty> _subject=<subject:empty> keys=plain"},
      {[] {
         // White space brings quotes, and so does an empty value; the no-break space counts too,
         // though it is not escaped. Inside quotes, control bytes and backslashes are escaped. A
         // control byte alone does not bring quotes: `bare` is written as it is, raw byte
         // included.
         KW_INFO("mail_core::test", "quoting", {"note", "say \"hi\"\tnow"}, {"empty", ""}, {"ctl", "a\x01 b\\"},
                 {"nbsp", "a\u00a0b"},
                 {"bare",
                  "a\x01"
                  "b"});
       },
       "INFO  mail_core::test: quoting note=\"say \\\"hi\\\"\\tnow\" empty=\"\" ctl=\"a\\u{1} b\\\\\" "
       "nbsp=\"a\u00a0b\" bare=a\x01"
       "b"},
      {[&] {
         // Doubles keep a decimal point (1.0) and change to an exponent for very small or large
         // values. The 128-bit value is minus two to the power of 100. `none` is an empty
         // optional, so its field vanishes with its name.
         KW_INFO("mail_core::test", "values", {"f", 1.0}, {"g", 0.25}, {"tiny", 1e-7}, {"big", 1e16}, {"neg", -2.5e-5},
                 {"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()},
                 {"ninf", -std::numeric_limits<double>::infinity()}, {"i", -7}, {"u", 18446744073709551615ull},
                 {"i128", static_cast<int128>(-1) * (static_cast<int128>(1) << 100)}, {"b", true}, {"bytes", Bytes{hi}},
                 {"err", ErrorText{"disk full"}}, {"skipped", none});
       },
       "INFO  mail_core::test: values f=1.0 g=0.25 tiny=1e-7 big=1e16 neg=-2.5e-5 nan=NaN inf=inf ninf=-inf i=-7 "
       "u=18446744073709551615 i128=-1267650600228229401496703205376 b=true bytes=\"[104, 105]\" err=\"disk full\""},
      {[] {
         // A field called `message` replaces the message text and is not listed among the fields.
         KW_INFO("mail_core::test", "ignored", {"message", "from the field"}, {"n", 1});
       },
       "INFO  mail_core::test: from the field n=1"},
      {[] {
         // Registered texts are replaced in the message and in fields whose names say nothing
         // about their content.
         RedactionRegistry::register_text("5f1c2d3e-idem", RedactionKind::Key);
         KW_INFO("mail_core::test", "replay 5f1c2d3e-idem", {"plain", "5f1c2d3e-idem"}, {"home", "/home/ann/x"});
       },
       "INFO  mail_core::test: replay <key#11662d> plain=<key#11662d> home=~/x"},
  };
  for (const auto& line : lines) {
    line.emit();
    EXPECT_EQ(last_line(log), prefix + line.expected);
  }
}

TEST(LogLines, EachFieldIsCutAtEightKibibytesAfterItIsScrubbed) {
  test::CapturedLog log;
  const std::string cut = std::string(LOG_CUT_MARK);
  const std::size_t limit = LOG_FIELD_BYTES;
  RedactionRegistry::register_text("pw-at-the-cut-2024", RedactionKind::Password);
  struct Case {
    const char* what;
    std::string value;
    std::string kept;  // what the line shows of it
  };
  // Cutting comes after scrubbing and never splits a character. With limit - 1 letters before a
  // two-byte é, only the letters stay. With limit - 5 letters before the secret, the secret has
  // already become <password>, so the last five bytes kept are <pass and no piece of the secret
  // shows.
  const Case cases[] = {
      {"at the limit", std::string(limit, 'a'), std::string(limit, 'a')},
      {"one byte more", std::string(limit + 1, 'a'), std::string(limit, 'a') + cut},
      {"a character across the cut", std::string(limit - 1, 'a') + "\u00e9", std::string(limit - 1, 'a') + cut},
      {"a secret across the cut", std::string(limit - 5, 'a') + "pw-at-the-cut-2024" + std::string(100, 'b'),
       std::string(limit - 5, 'a') + "<pass" + cut},
      {"thirty megabytes", std::string(30 << 20, 'z'), std::string(limit, 'z') + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KW_ERROR("mail_core::test", "ui error recorded", {"reason", c.value});
    const std::string line = log.lines().back();
    // Only the first 80 bytes are printed on failure, as a line may be over eight kibibytes long.
    EXPECT_TRUE(line.ends_with("ERROR mail_core::test: ui error recorded reason=" + c.kept)) << line.substr(0, 80);
    EXPECT_EQ(line.find("pw-at"), std::string::npos);
  }
  // The message (and a field that replaces it) too, and a placeholder of many addresses.
  std::string many;
  // Each address becomes a 16-byte placeholder, plus a comma between them, so 2000 of them make
  // about 34,000 bytes and the finished list must itself be cut.
  for (int i = 0; i < 2000; ++i) many += "p" + std::to_string(i) + "@a.test, ";
  KW_WARN("mail_core::test", "m", {"message", std::string(limit * 3, 'm')}, {"to", many});
  const std::string line = log.lines().back();
  EXPECT_NE(line.find(": " + std::string(limit, 'm') + cut + " to=<address#"), std::string::npos);
  EXPECT_TRUE(line.ends_with(cut));
  // Two fields at the limit, plus room for the time, target, names and cut marks.
  EXPECT_LT(line.size(), 2 * limit + 200);
  EXPECT_LT(std::filesystem::file_size(log.logs_dir() / "mail.log"), LOG_ROTATE_BYTES);
}

TEST(LogLines, LevelsPerTarget) {
  test::CapturedLog log;  // KW_LOG unset: INFO for own targets
  LogSubscriber debug(Level::Debug, nullptr);
  struct Case {
    Level level;
    std::string_view target;
    bool info_default;
    bool debug_own;
  };
  // Own targets follow the chosen level, while foreign ones such as hyper::client need at least
  // Warn, even when own targets log at Debug.
  const Case cases[] = {
      {Level::Info, "mail_core::sync", true, true},      {Level::Debug, "mail_core::sync", false, true},
      {Level::Info, "kestrelwing_mail_lib", true, true}, {Level::Info, "mail_apix", true, true},
      {Level::Info, "hyper::client", false, false},      {Level::Warn, "hyper::client", true, true},
      {Level::Trace, "mail_ffi", false, false},          {Level::Error, "other", true, true},
  };
  LogSubscriber info(Level::Info, nullptr);
  for (const auto& c : cases) {
    // Both questions must agree, or a callsite could be cached as interesting and then have its
    // events refused.
    EXPECT_EQ(info.callsite_interest(c.level, c.target), c.info_default) << c.target;
    EXPECT_EQ(info.enabled(c.level, c.target), c.info_default) << c.target;
    EXPECT_EQ(debug.callsite_interest(c.level, c.target), c.debug_own) << c.target;
  }
  // Level names are accepted in any letter case, but nothing is trimmed: a leading space, an
  // unknown word, a broken byte or an unset variable all give Info.
  const std::pair<const char*, Level> env[] = {
      {nullptr, Level::Info}, {"DEBUG", Level::Debug}, {"trace", Level::Trace},
      {"Warn", Level::Warn},  {"error", Level::Error}, {"off", Level::Info},
      {"info", Level::Info},  {" debug", Level::Info}, {"\xff", Level::Info},
  };
  for (const auto& [value, level] : env) EXPECT_EQ(own_level_from(value), level) << (value ? value : "unset");

  KW_INFO("hyper::client", "foreign info");
  KW_DEBUG("mail_core::sync", "own debug");
  EXPECT_FALSE(log.contains("foreign info"));
  EXPECT_FALSE(log.contains("own debug"));
}

TEST(LogLines, EventsRaisedWhileWritingAreDropped) {
  test::CapturedLog log;
  // Puts the logger in the state it has while writing a line. An event raised then is dropped, not
  // queued, and leave_writing must follow for the next warning to get through.
  ASSERT_TRUE(enter_writing());
  KW_WARN("mail_core::test", "re-entered");
  leave_writing();
  KW_WARN("mail_core::test", "after");
  EXPECT_FALSE(log.contains("re-entered"));
  EXPECT_TRUE(log.contains("after"));
}

// Gives 0 for a missing or unreadable file instead of throwing, so a failed check reports a size
// and the test goes on.
std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(LogFile, RotatesWhenALineWouldPassOneMebibyte) {
  test::TempDir dir;
  const auto logs = dir / "data" / "logs";
  // The file exists before LogFile opens it: 1048000 bytes here plus 575 and a newline make
  // exactly 1048576, which still fits.
  test::write_file(logs / "mail.log", std::string(1048000, 'a'));
  LogFile file(logs);
  file.append(std::string(575, 'b') + "\n");  // exactly 1048576: no rotation
  EXPECT_EQ(size_of(logs / "mail.log"), 1048576u);
  EXPECT_FALSE(std::filesystem::exists(logs / "mail.log.1"));
  // Two more bytes would pass the limit, so the full file moves to mail.log.1 first and the new
  // line starts a fresh one.
  file.append("c\n");
  EXPECT_EQ(size_of(logs / "mail.log.1"), 1048576u);
  EXPECT_EQ(test::read_file(logs / "mail.log"), "c\n");

  // A line over the limit rotates and is written whole; each later line rotates again.
  const std::string big_d(1048577, 'd'), big_e(700000, 'e'), big_f(700000, 'f');
  file.append(big_d);
  EXPECT_EQ(test::read_file(logs / "mail.log.2").size(), 1048576u);
  EXPECT_EQ(test::read_file(logs / "mail.log.1"), "c\n");
  EXPECT_EQ(test::read_file(logs / "mail.log"), big_d);
  // Each of these would take the current file past the limit, so each rotates before it is
  // written. The files shift by one name each time, and with two old ones kept, the "c" file drops
  // off the end.
  file.append(big_e);
  file.append(big_f);
  EXPECT_EQ(test::read_file(logs / "mail.log.2"), big_d);  // the oldest kept; "c" is gone
  EXPECT_EQ(test::read_file(logs / "mail.log.1"), big_e);
  EXPECT_EQ(test::read_file(logs / "mail.log"), big_f);
  EXPECT_FALSE(std::filesystem::exists(logs / "mail.log.3"));
}

TEST(LogFile, CountsTheExistingLengthAndKeepsItsFilesPrivate) {
  test::TempDir dir;
  const auto logs = dir / "a" / "b" / "logs";
  {
    LogFile file(logs);
    // Leaves six bytes of room. The eleven-byte line that follows fits only if the second LogFile
    // wrongly starts counting from zero, so the rotation proves that it reads the existing length.
    file.append(std::string(1048570, 'x'));
  }
  LogFile again(logs);  // a new process appends and counts what is there
  again.append("0123456789\n");
  EXPECT_EQ(test::read_file(logs / "mail.log"), "0123456789\n");
  // Created parent folders are private as well, and the rotated file keeps its mode.
  for (const auto& [path, mode] : {std::pair{dir / "a", 0700u},
                                   {dir / "a" / "b", 0700u},
                                   {logs, 0700u},
                                   {logs / "mail.log", 0600u},
                                   {logs / "mail.log.1", 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

TEST(LogFile, AFolderThatCannotBeMadeLosesLinesSilently) {
  test::TempDir dir;
  test::write_file(dir / "blocker", "a file where the folder should be");
  // A regular file stands where a parent folder is needed, so the folder cannot be created.
  // Appending must then do nothing, twice over, with no descriptor open and the blocking file
  // unchanged.
  LogFile file(dir / "blocker" / "logs");
  file.append("lost\n");
  file.append("lost too\n");
  EXPECT_EQ(file.current_fd(), -1);
  EXPECT_EQ(test::read_file(dir / "blocker"), "a file where the folder should be");
}

}  // namespace
}  // namespace kw::log
