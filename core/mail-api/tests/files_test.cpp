/*
 * Tests of listing files: the query text, the reader of a page, and the request that joins the
 * two. The query and reader tests run without a service, with page texts built by splicing edits
 * into one sample row. The last test sends the request to the loopback fake and then swaps the
 * answer for one without a body.
 */
#include "mail_api/files.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
namespace fake = test::fake;

using FilesRequests = EndpointTest;

// Later cases edit this text by position, so its start and the single "12" matter. Dropping 10
// characters from index 1 removes exactly "id":"f1", with its comma, and the size is found by
// searching for 12.
const char* const ROW =
    R"({"id":"f1","filename":"a.pdf","contentType":"application/pdf","sizeBytes":12,"kind":"pdf",)"
    R"("direction":"received","counterpart":{"address":"bo@y.test"},"occurredAt":"2024-05-01T14:00:00+02:00",)"
    R"("message":{"id":"m1"}})";

// Kind is left out when empty or "all". The search text is trimmed and dropped if nothing remains,
// but the cursor is sent untouched: two blanks become "++". A limit of 0 is still a given limit
// and is sent.
TEST(FilesQueryText, SendsEachPairOnlyWhenItAppliesInOrder) {
  struct Case {
    FilesQuery query;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{.kind = "all"}, ""},
      {{.kind = ""}, ""},
      {{.kind = "image", .q = "  report ", .cursor = "abc", .limit = 50}, "kind=image&q=report&cursor=abc&limit=50"},
      {{.limit = 1}, "limit=1"},
      {{.limit = 0}, "limit=0"},
      {{.q = "   ", .cursor = "  "}, "cursor=++"},
      {{.q = "a&b=c"}, "q=a%26b%3Dc"},
  };
  for (const auto& c : cases) EXPECT_EQ(files_query_text(c.query), c.text) << c.text;
}

TEST(FilesPageReader, ReadsRowsStrictlyAndSafetyLeniently) {
  const std::string page = std::string(R"({"data":[)") + ROW + R"(],"page":{"cursor":null,"hasMore":false}})";
  auto value = json::parse(page);
  auto read = FilesPage::deserialize(value);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->attachable);  // absent
  ASSERT_EQ(read->data.size(), 1u);
  const FileRow& row = read->data[0];
  // The row names no display name, so it reads as none. In the message below, missing members read
  // as empty strings or none without refusing the row.
  EXPECT_EQ(row.counterpart, (FileCounterpart{"bo@y.test", std::nullopt}));
  EXPECT_EQ(row.message, (FileMessage{"m1", "", "", std::nullopt}));
  // 14:00 at offset +02:00 is 12:00 UTC; the offset must be subtracted before the milliseconds are
  // counted.
  EXPECT_EQ(row.occurred_at.unix_ms(), 1'714'564'800'000);
  EXPECT_FALSE(row.file_safety);

  // These go through outcome(), whose parser notes repeated keys. Plain json::parse would keep one
  // of the two values and hide the repeat from the reader.
  struct Case {
    const char* name;
    std::string text;
    // Only whether the text reads is fixed here, not the wording of a refusal. Inserting at size -
    // 1 puts the extra member just before the row's closing brace.
    bool reads;
  } cases[] = {
      {"unknown members skipped",
       std::string(R"({"data":[],"page":{"hasMore":true,"x":1},"attachable":true,"more":[1]})"), true},
      {"a safety that does not read counts as absent",
       std::string(R"({"data":[)") + std::string(ROW).insert(std::string(ROW).size() - 1, R"(,"fileSafety":7)") +
           R"(],"page":{"hasMore":false}})",
       true},
      {"a key given twice", R"({"data":[],"attachable":true,"attachable":false,"page":{"hasMore":false}})", false},
      {"a key given twice inside the page", R"({"data":[],"page":{"hasMore":false,"hasMore":true}})", false},
      {"no page", R"({"data":[]})", false},
      {"a row without id",
       std::string(R"({"data":[)") + std::string(ROW).replace(1, 10, "") + R"(],"page":{"hasMore":false}})", false},
      {"a negative size",
       std::string(R"({"data":[)") + std::string(ROW).replace(std::string(ROW).find("12"), 2, "-1") +
           R"(],"page":{"hasMore":false}})",
       false},
      {"attachable null", R"({"data":[],"page":{"hasMore":false},"attachable":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome<FilesPage>(c.text) == "ok", c.reads) << outcome<FilesPage>(c.text);
  }
}

// A listing changes nothing, so it carries the bearer token but no idempotency key.
TEST_F(FilesRequests, AskForOnePageWithTheTokenAndNoKey) {
  fake_.on("GET", "/v1/mailbox/files",
           fake::json(json::parse(R"({"data":[],"page":{"cursor":"c2","hasMore":true},"attachable":true})")));
  auto page = files(*client_, "tok", {.limit = 1});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->attachable);
  EXPECT_EQ(page->page.cursor, "c2");
  const auto sent = fake_.last();
  EXPECT_EQ(sent.query, "limit=1");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  EXPECT_FALSE(sent.header("idempotency-key"));

  // Registering the route again replaces its answer. A 204 is a success status, yet it has no page
  // to decode, so the call must fail.
  fake_.on("GET", "/v1/mailbox/files", fake::status(204));
  EXPECT_EQ(files(*client_, "tok", {}).error().code, "unexpected_response");
}

}  // namespace
}  // namespace kw::api
