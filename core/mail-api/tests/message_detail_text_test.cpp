// The stored copy of a message detail, read back from its text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mail_api/messages.hpp"

namespace kw::api {
namespace {

// A stored detail's required row members, and the detail with further members after them.
constexpr std::string_view ROW = R"("id":"m1","folder":"inbox","from":"a@x.test","unread":false,"starred":false,)"
                                 R"("receivedAt":"2024-05-01T12:00:00Z")";
// The pattern puts a comma after ROW, so members must hold at least one member: an empty text
// would leave a trailing comma and make the JSON invalid. The doubled braces are fmt's way of
// writing the literal ones around the object.
std::string detail_with(std::string_view members) { return fmt::format("{{{},{}}}", ROW, members); }

// Left without its closing brace so that each user can append members, such as a repeated subject,
// before closing the object itself.
constexpr std::string_view THREAD_MESSAGE =
    R"({"id":"t1","direction":"inbound","from":"b@x.test","occurredAt":"2024-05-01T10:00:00Z")";
// Appends message_members to the single message and then closes the message, the array and the
// thread; detail_with closes the detail. As there, the argument may not be empty, since a comma
// comes before it.
std::string thread_with(std::string_view message_members) {
  return detail_with(fmt::format(R"("thread":{{"id":"th","subject":"s","messageCount":1,"messages":[{},{}}}]}})",
                                 THREAD_MESSAGE, message_members));
}

// Reduces a read to one comparable text: "ok", or the reader's error unchanged.
std::string outcome(std::string_view text) {
  auto read = MessageDetail::deserialize_text(text);
  return read ? "ok" : read.error();
}

// A repeated member refuses every object read straight from the text; the verdicts, taken up as
// generic values first, keep their last value; the rest follows the service's member rules.
TEST(StoredDetailText, RepeatsRefusedOutsideTheVerdicts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The columns count from the first character of the text. ROW is 111 characters, so with the two
  // braces, the comma and the 15 characters of "bodyText":null a detail ends at column 129; the
  // second value then starts at 130, and the x after a space stands at 131. A change to ROW shifts
  // these numbers. Note the two kinds of bad verdict: one that is valid JSON of the wrong type
  // still reads "ok", while one that breaks the JSON syntax fails the whole detail.
  const std::vector<Case> cases = {
      {"the row alone", detail_with(R"("bodyText":null)"), "ok"},
      {"white space around", fmt::format(" \n\t{}\r\n ", detail_with(R"("attachments":[])")), "ok"},
      {"row member repeated", detail_with(R"("subject":"a","subject":"b")"), "duplicate field `subject`"},
      {"detail member repeated", detail_with(R"("bodyText":"a","bodyText":"b")"), "duplicate field `bodyText`"},
      {"thread message repeats subject", thread_with(R"("subject":"a","subject":"b")"), "duplicate field `subject`"},
      {"thread repeats id", detail_with(R"("thread":{"id":"a","id":"b","subject":"s","messageCount":0,"messages":[]})"),
       "duplicate field `id`"},
      {"attachment repeats sizeBytes",
       detail_with(R"("attachments":[{"id":"p","filename":"f","contentType":"c","sizeBytes":1,"sizeBytes":2}])"),
       "duplicate field `sizeBytes`"},
      {"authentication repeats summary", detail_with(R"("authentication":{"summary":"a","summary":"b"})"),
       "duplicate field `summary`"},
      {"schedule error repeats code", detail_with(R"("scheduleError":{"code":"a","code":"b","message":"m"})"),
       "duplicate field `code`"},
      {"unknown member repeated", detail_with(R"("extra":1,"extra":2)"), "ok"},
      {"verdict repeats level", detail_with(R"("safety":{"level":"a","level":"b"})"), "ok"},
      {"second top-level value", detail_with(R"("bodyText":null)") + "{}",
       "parse error at line 1, column 130: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"trailing text", detail_with(R"("bodyText":null)") + " x",
       "parse error at line 1, column 131: syntax error while parsing value - invalid literal"},
      {"a text where sizeBytes belongs",
       detail_with(R"("attachments":[{"id":"p","filename":"f","contentType":"c","sizeBytes":"1"}])"),
       "invalid type: found a string, expected u64"},
      {"a text where a verdict belongs",
       detail_with(R"("attachments":[{"id":"p","filename":"f","contentType":"c","sizeBytes":1,"safety":"x"}])"), "ok"},
      {"a broken verdict", detail_with(R"("safety":{"level":})"),
       "parse error at line 1, column 132: syntax error while parsing value - unexpected '}'"},
      {"a signed year", detail_with(R"("bodyExpiredAt":"-0001-12-31T23:30:00Z")"), "ok"},
      {"a signed year in a thread message",
       detail_with(R"("thread":{"id":"th","subject":"s","messageCount":1,"messages":[)"
                   R"({"id":"t1","direction":"inbound","from":"b@x.test","occurredAt":"+10000-01-01T00:30:00Z"}]})"),
       "ok"},
      {"a three-digit signed year", detail_with(R"("snoozedUntil":"-001-12-31T23:30:00Z")"),
       "input contains invalid characters"},
      {"not an object", "[]", "invalid type: found a sequence, expected struct MessageDetail"},
      {"empty", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
  };
  // The parser's texts go on to say what it read and expected: their heads are compared.
  for (const auto& c : cases) {
    const std::string got = outcome(c.text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    // The head comparison alone would accept an error that merely began with "ok", so a success is
    // compared in full.
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    }
  }

  // The table shows only that these texts are accepted; from here on the values they leave behind
  // are checked, starting with the repeated level, where the later "b" wins.
  auto read = MessageDetail::deserialize_text(detail_with(R"("safety":{"level":"a","level":"b"})"));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->safety);
  EXPECT_EQ(read->safety->level, "b");
  read = MessageDetail::deserialize_text(
      detail_with(R"("attachments":[{"id":"p","filename":"f","contentType":"c","sizeBytes":1,"safety":"x"}])"));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->attachments.size(), 1u);
  // The unusable verdict is dropped on its own: the attachment that carried it is still in the
  // list.
  EXPECT_EQ(read->attachments[0].safety, std::nullopt);
  read = MessageDetail::deserialize_text(detail_with(R"("bodyExpiredAt":"-0001-12-31T23:30:00Z")"));
  ASSERT_TRUE(read);
  // Half past midnight at +01:00 on the first day of year 0 is 23:30 UTC the day before, which
  // falls in year -1. Both spellings must therefore give the same instant.
  EXPECT_EQ(read->body_expired_at, time::parse_rfc3339("0000-01-01T00:30:00+01:00", time::Years::Signed));
}

// The service's reader of the same text keeps the last of a repeated member and refuses the
// writer's signed years: the stored rules apply to the stored text only.
TEST(StoredDetailText, ServiceAnswersKeepTheirOwnRules) {
  const std::string repeated = thread_with(R"("subject":"a","subject":"b")");
  // The repeat is noted at parsing and still does not make the record refuse it, whereas
  // deserialize_text answers the same text with a duplicate field error.
  auto answer = json::parse(repeated, json::Repeats::Noted);
  ASSERT_TRUE(answer);
  auto read = MessageDetail::deserialize(*answer);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->thread->messages.at(0).subject, "b");

  // This very member reads "ok" through deserialize_text in the table above; only the path through
  // a parsed value refuses it.
  auto signed_year = json::parse(detail_with(R"("bodyExpiredAt":"-0001-12-31T23:30:00Z")"));
  ASSERT_TRUE(signed_year);
  EXPECT_EQ(MessageDetail::deserialize(*signed_year).error(), "input contains invalid characters");
}

TEST(StoredDetailText, ThreadMessagesAndVerdictsFromTheirOwnTexts) {
  // THREAD_MESSAGE comes without its closing brace, so the pattern supplies it after the added
  // members.
  auto message =
      ThreadMessage::deserialize_text(fmt::format(R"({},"subject":"a","cc":["c@x.test"]}})", THREAD_MESSAGE));
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->subject, "a");
  EXPECT_EQ(message->cc, std::vector<std::string>{"c@x.test"});
  EXPECT_EQ(ThreadMessage::deserialize_text(fmt::format(R"({},"subject":"a","subject":"b"}})", THREAD_MESSAGE)).error(),
            "duplicate field `subject`");
  // Array form, as every nested record may come.
  EXPECT_TRUE(
      ThreadMessage::deserialize_text(R"(["t","inbound","b@x.test"])").error().starts_with("invalid length 10"));

  // The lenient text readers answer in two layers. The outer one fails only when the text is not
  // one whole JSON value; the inner one is empty when the JSON is sound but does not make a usable
  // verdict. That is why a present verdict is reached through both the arrow and value().
  EXPECT_EQ(MessageSafety::deserialize_lenient_text(R"({"level":"a","level":"b"})")->value().level, "b");
  EXPECT_EQ(MessageSafety::deserialize_lenient_text("null").value(), std::nullopt);
  // 4294967296 is 2^32, one more than pages can hold, so the verdict is left out instead of being
  // wrapped or clamped; the next line shows that the largest 32-bit number is kept.
  EXPECT_EQ(PartSafety::deserialize_lenient_text(R"({"pages":4294967296})").value(), std::nullopt);
  EXPECT_EQ(PartSafety::deserialize_lenient_text(R"({"pages":4294967295})")->value().pages, 4294967295u);
  EXPECT_EQ(FileSafety::deserialize_lenient_text(R"("text")").value(), std::nullopt);
  EXPECT_EQ(FileSafety::deserialize_lenient_text(R"({"kind":"file"})")->value().kind, "file");
  // A text that is cut off, or that holds a second value after the first, fails the outer layer
  // and is not taken for a missing verdict.
  EXPECT_FALSE(FileSafety::deserialize_lenient_text(R"({"kind":)"));
  EXPECT_FALSE(MessageSafety::deserialize_lenient_text("{} {}"));
}

}  // namespace
}  // namespace kw::api
