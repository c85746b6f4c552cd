// The draft record, recipient lists, file references and Markdown bodies: no engine needed.
#include "compose/compose.hpp"

#include <gtest/gtest.h>

namespace kw::compose {
namespace {

using nlohmann::json;

// Fills most fields so that a lost one shows in the round trip. The alias, `html`, the reply id
// and the template fields stay unset to exercise nulls, and the variables are listed out of order
// so that sorting is visible. The two attachments are the two kinds the tests tell apart: one
// uploaded, with an id, and one without an id whose state points at file `f1`.
Draft sample() {
  return {.id = "3f1c2d3e-4f50-4617-8283-949596979899",
          .account_id = "mb1",
          .from_address = "ann@x.test",
          .to = {"bo@y.test"},
          .subject = "Lunch \"today\"",
          .body = "Noon?\nOr later",
          .server_draft_id = "s9",
          .attachments = {{.id = "u1",
                           .filename = "a.pdf",
                           .content_type = "application/pdf",
                           .size_bytes = 12,
                           .uploaded_at = 1700,
                           .state = "ready"},
                          {.filename = "b.txt",
                           .content_type = "text/plain",
                           .size_bytes = 3,
                           .state = "file:f1",
                           .error = "gone",
                           .source_file_id = "f1"}},
          .mode = "new",
          .variables = {{"name", "Bo"}, {"Day", "Mon"}, {"b", "x"}},
          .updated_at = 1'700'000'000'123,
          .sync = "saving"};
}

// Compares the whole text, so key order, spacing and nulls all count. An unset optional is written
// as null, except `sourceFileId`, which the first attachment leaves out altogether. Variables sort
// by byte value, so `Day` comes before `b` and `name`.
TEST(DraftRecord, StoredFormIsCompactInDeclaredOrderWithNullsAndSortedVariables) {
  Draft d = sample();
  d.server_draft_id.reset();
  d.sync.reset();
  EXPECT_EQ(d.serialize(),
            R"({"id":"3f1c2d3e-4f50-4617-8283-949596979899","accountId":"mb1","fromAliasId":null,)"
            R"("fromAddress":"ann@x.test","to":["bo@y.test"],"cc":[],"bcc":[],"subject":"Lunch \"today\"",)"
            R"("body":"Noon?\nOr later","html":null,"replyToId":null,"serverDraftId":null,"attachments":[)"
            R"({"id":"u1","filename":"a.pdf","contentType":"application/pdf","sizeBytes":12,"localPath":null,)"
            R"("uploadedAt":1700,"state":"ready","error":null},)"
            R"({"id":null,"filename":"b.txt","contentType":"text/plain","sizeBytes":3,"localPath":null,)"
            R"("uploadedAt":null,"state":"file:f1","error":"gone","sourceFileId":"f1"}],)"
            R"("mode":"new","templateId":null,"templateName":null,"variables":{"Day":"Mon","b":"x","name":"Bo"},)"
            R"("updatedAt":1700000000123,"sync":null})");

  // The front end's form: the same keys, sorted, `sourceFileId` only where present.
  const json page = json(sample());
  // Nineteen is the full set of draft keys: unset fields such as `html` still count, because they
  // are present as null.
  EXPECT_EQ(page.size(), 19u);
  // A default nlohmann object keeps its keys sorted, so `accountId` comes first here, while the
  // stored text starts with `id`.
  EXPECT_EQ(page.begin().key(), "accountId");
  // `page` is const, so `operator[]` may only be used on keys that exist. That is why the absent
  // `sourceFileId` is tested with `contains`.
  EXPECT_EQ(page["sync"], "saving");
  EXPECT_EQ(page["serverDraftId"], "s9");
  EXPECT_FALSE(page["attachments"][0].contains("sourceFileId"));
  EXPECT_EQ(page["attachments"][0]["error"], nullptr);
  EXPECT_EQ(page["attachments"][1]["sourceFileId"], "f1");
}

// Covers both readers: `parse` takes the stored text and `deserialize` takes a JSON value. Both
// must give back a draft equal to the original, whatever the key order, since one form is in
// declared order and the other is sorted.
TEST(DraftRecord, ReadsBackWhatItWritesAndDefaultsMissingKeys) {
  const Draft d = sample();
  auto back = Draft::parse(d.serialize());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
  auto from_page = Draft::deserialize(json(d));
  ASSERT_TRUE(from_page) << from_page.error();
  EXPECT_EQ(*from_page, d);

  // Only `id` and `accountId` are required. The unknown `later` key is skipped together with its
  // nested value, and every other member keeps the default it has in a freshly built `Draft`.
  auto minimal = Draft::parse(R"({"accountId":"mb1","id":"d1","later":{"x":[1,2]}})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(*minimal, (Draft{.id = "d1", .account_id = "mb1"}));

  // Null is accepted for optional fields and reads as unset. Plain strings and lists refuse it, as
  // the next test shows for `subject` and `to`.
  auto nulls = Draft::parse(R"({"id":"d1","accountId":"mb1","html":null,"sync":null,"mode":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->html);
}

// Each row breaks one rule in an otherwise readable text and gives the exact reason expected. The
// repeated `subject` has to be noticed while the text is being read, since a finished JSON object
// holds one value per key. In the attachment rows, -1 is an integer but lies outside the unsigned
// range, so it is an invalid value and not an invalid type.
TEST(DraftRecord, RefusesMissingRepeatedNullAndMistypedFields) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"id":"d1"})", "missing field `accountId`"},
      {R"({"accountId":"mb1"})", "missing field `id`"},
      {R"({"id":"d1","accountId":"mb1","subject":"a","subject":"b"})", "duplicate field `subject`"},
      {R"({"id":"d1","accountId":"mb1","to":null})", "invalid type: found null, expected a sequence"},
      {R"({"id":"d1","accountId":"mb1","subject":null})", "invalid type: found null, expected a string"},
      {R"({"id":"d1","accountId":"mb1","updatedAt":1.5})", "invalid type: found a floating-point number, expected i64"},
      {R"({"id":"d1","accountId":"mb1","variables":{"a":1}})", "invalid type: found an integer, expected a string"},
      {R"({"id":"d1","accountId":"mb1","attachments":[{"filename":"a","contentType":"b","sizeBytes":1}]})",
       "missing field `state`"},
      {R"({"id":"d1","accountId":"mb1","attachments":[{"filename":"a","contentType":"b","sizeBytes":-1,"state":"x"}]})",
       "invalid value: found an integer out of range in field `sizeBytes`, expected u64"},
      {R"([1])", "invalid type: found a sequence, expected struct Draft"},
  };
  for (const auto& c : cases) {
    auto read = Draft::parse(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().code, "data");
    // The reason is wrapped in a fixed sentence here, while `from_args` below puts the argument's
    // name before the same kind of reason.
    EXPECT_EQ(read.error().message, fmt::format("Stored data could not be read ({}).", c.reason)) << c.text;
  }
  // The "draft" argument of `saveDraft` refuses with the argument's key.
  auto arg = Draft::from_args(json{{"draft", {{"id", "d1"}}}});
  ASSERT_FALSE(arg);
  EXPECT_EQ(arg.error().code, "bad_argument");
  EXPECT_EQ(arg.error().message, "draft: missing field `accountId`");
  // An absent argument is treated as null, so the message speaks of a null and not of a missing
  // field.
  EXPECT_EQ(Draft::from_args(json::object()).error().message, "draft: invalid type: found null, expected struct Draft");
}

// The colon is part of the prefix, so a bare `draft` is left as it is, while `draft:` leaves an
// empty id. Stripping happens once and is not repeated, so `draft:draft:d1` still carries a prefix
// afterwards.
TEST(DraftIds, OneLeadingPrefixIsRemoved) {
  EXPECT_EQ(strip_draft_prefix("draft:d1"), "d1");
  EXPECT_EQ(strip_draft_prefix("draft:draft:d1"), "draft:d1");
  EXPECT_EQ(strip_draft_prefix("draft:"), "");
  EXPECT_EQ(strip_draft_prefix("draft"), "draft");
  EXPECT_EQ(strip_draft_prefix("d1"), "d1");
}

TEST(Recipients, SplitAndNonblankEntriesTrimUnicodeWhiteSpace) {
  // The four commas make five pieces. The second, third and fifth are blank once trimmed, the
  // third holding only a no-break space between blanks, so two addresses remain. The em space
  // after the second address goes too.
  EXPECT_EQ(split_addresses(" a@x.test ,, \u00a0 ,b@y.test\u2003,", ','),
            (std::vector<std::string>{"a@x.test", "b@y.test"}));
  EXPECT_EQ(split_addresses("", ','), std::vector<std::string>{});
  EXPECT_EQ(split_addresses("a;b", ';'), (std::vector<std::string>{"a", "b"}));

  const std::vector<std::string> entries{"  ", "", " c@x.test ", "d@x.test"};
  // The three calls share one iterator, and each moves it past the entry it returns. The first
  // skips two blank entries and trims the third, the second takes the last entry, and the third
  // finds nothing left and returns no value.
  auto it = entries.begin();
  EXPECT_EQ(next_nonblank(it, entries.end()), "c@x.test");
  EXPECT_EQ(next_nonblank_address(it, entries.end()), "d@x.test");
  EXPECT_EQ(next_nonblank(it, entries.end()), std::nullopt);
}

// Three conditions must hold together: no attachment id, a state starting with lower-case `file:`,
// and something after the colon. With the id `u1` set, even `file:f1` names no file.
TEST(FileReferences, OnlyAnIdlessFileStateWithAnIdNamesAFile) {
  struct Case {
    std::optional<std::string> id;
    const char* state;
    std::optional<std::string> file;
  } cases[] = {
      {std::nullopt, "file:f1", "f1"},       {std::nullopt, "file:", std::nullopt},   {"u1", "file:f1", std::nullopt},
      {std::nullopt, "ready", std::nullopt}, {std::nullopt, "File:f1", std::nullopt},
  };
  for (const auto& c : cases) {
    const DraftAttachment a{.id = c.id, .filename = "a", .content_type = "b", .state = c.state};
    EXPECT_EQ(file_reference_owned(a), c.file) << c.state;
  }
}

// An empty result means the body has no mark worth rendering. Underscores inside words do not
// count, a list dash needs a blank after it (so `-5` is text), and a link needs its parenthesis
// directly after the bracket.
TEST(Markdown, RendersOnlyBodiesWithMarks) {
  struct Case {
    const char* body;
    bool marked;
  } cases[] = {
      {"See you at noon. Bring the notes.", false},
      {"This is **bold** text", true},
      {"say _this_ now", true},
      {"_lead_ word", true},
      {"snake_case_name and more_words_here", false},
      {"a [link](https://x.test) here", true},
      {"[text] (no link)", false},
      {"- one\n- two", true},
      {"1. first\n2. second", true},
      {"-5 degrees today", false},
      {"~~struck~~ alone", false},
      {"-\nnext line", true},  // the blank after the mark may be the line break
      {"text\n  * item", true},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_html(c.body).has_value(), c.marked) << c.body;

  // These bodies all carry a mark, which the dereference relies on: an unmarked body would give an
  // empty optional.
  EXPECT_EQ(*markdown_to_html("This is **bold** text"), "<p>This is <strong>bold</strong> text</p>\n");
  EXPECT_EQ(*markdown_to_html("- one\n- two"), "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n");
  EXPECT_EQ(*markdown_to_html("1. first"), "<ol>\n<li>first</li>\n</ol>\n");
  // Beside another mark, tildes strike through; two plain lines stay one paragraph, softly broken;
  // typed HTML passes through.
  EXPECT_EQ(*markdown_to_html("**a** ~~b~~ ~c~"), "<p><strong>a</strong> <del>b</del> <del>c</del></p>\n");
  EXPECT_EQ(*markdown_to_html("**a**\nsecond line"), "<p><strong>a</strong>\nsecond line</p>\n");
  // The typed `<b>` stays inside its paragraph, while the `<div>` after the empty line is a block
  // of its own and gets no `<p>` around it.
  EXPECT_EQ(*markdown_to_html("**a** <b>typed</b>\n\n<div>block</div>"),
            "<p><strong>a</strong> <b>typed</b></p>\n<div>block</div>\n");
}

}  // namespace
}  // namespace kw::compose
