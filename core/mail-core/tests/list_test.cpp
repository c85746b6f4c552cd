/*
 * Checks the list code from its pure parts up to the store: the JSON of rows and pages, the terms
 * made from search text, the accounts a list covers, the load of one row and the recipient names
 * of outgoing rows. The pure parts run on values built in the test, the rest on a fixture made
 * anew for each test, whose helpers insert rows with plain SQL. Search text passes through
 * fts_query, joined and matches, so its terms are checked both as text and against the full-text
 * table. Recipient names are filled once from stored messages and once from lookups written in the
 * test, which show what is asked and how a failure ends.
 */
#include "list/list.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "kw_base/time.hpp"
#include "list/list_internal.hpp"
#include "store/store.hpp"

namespace kw::list {
namespace {

// The expected text is exact: nlohmann::json keeps object keys sorted, so the order of the
// struct's fields has no effect. An unset optional must appear as null, not be left out, and an
// untouched row counts as a thread of 1.
TEST(ListJson, SummaryWritesAllThirtyKeysInByteOrder) {
  MessageSummary row;
  row.id = "m1";
  row.account_id = "acc";
  row.account_address = "me@example.org";
  row.folder = "inbox";
  row.source = "server";
  row.received_at = -5;
  const nlohmann::json out = row;
  const std::string text = out.dump();
  EXPECT_EQ(text, R"({"accountAddress":"me@example.org","accountId":"acc","authFailChip":null,"authSummary":null,)"
                  R"("avatarColor":null,"folder":"inbox","from":"","fromName":"","hasAttachments":false,"id":"m1",)"
                  R"("label":null,"labelColor":null,"outgoing":false,"pending":false,"receivedAt":-5,)"
                  R"("resurfacedAt":null,"scheduleError":null,"scheduledAt":null,"snippet":"","snoozedUntil":null,)"
                  R"("source":"server","starred":false,"status":null,"subject":"","threadCount":1,"threadHasMe":false,)"
                  R"("threadId":null,"to":"","toName":null,"unread":false})");
  EXPECT_EQ(out.size(), 30u);

  row.thread_id = "t";
  // Above the signed 32-bit maximum of 2,147,483,647 but within the unsigned one, so a conversion
  // through int on the way to JSON would change the number.
  row.thread_count = 4'000'000'000u;
  row.to_name = "Bo";
  row.scheduled_at = 7;
  row.status = "scheduled";
  const nlohmann::json filled = row;
  EXPECT_EQ(filled["threadId"], "t");
  EXPECT_EQ(filled["threadCount"], 4'000'000'000u);
  EXPECT_EQ(filled["toName"], "Bo");
  EXPECT_EQ(filled["scheduledAt"], 7);
  EXPECT_EQ(filled["status"], "scheduled");
  // Filling optionals replaces nulls and adds no key, so the count stays what it was for the
  // sparse row.
  EXPECT_EQ(filled.size(), 30u);
}

TEST(ListJson, PageWritesArraysEvenWhenEmpty) {
  EXPECT_EQ(nlohmann::json(MessageListPage{}).dump(),
            R"({"counts":[],"hasMore":false,"labels":[],"rows":[],"total":0,"unread":0})");

  MessageListPage page;
  // Row 0 stays at its defaults, to show that a row nobody filled still writes its full set of
  // keys inside a page.
  page.rows.resize(2);
  page.rows[1].id = "second";
  page.total = 12;
  page.unread = 3;
  page.has_more = true;
  // A folder with a count of 0 must still be written, and the entries keep the order they have
  // here.
  page.counts = {{"inbox", 3}, {"snoozed", 0}};
  page.labels = {{"Work", "#aa0000"}};
  const nlohmann::json out = page;
  EXPECT_EQ(out["rows"].size(), 2u);
  EXPECT_EQ(out["rows"][1]["id"], "second");
  EXPECT_EQ(out["rows"][0].size(), 30u);
  EXPECT_EQ(out["counts"].dump(), R"([{"count":3,"folder":"inbox"},{"count":0,"folder":"snoozed"}])");
  EXPECT_EQ(out["labels"].dump(), R"([{"color":"#aa0000","name":"Work"}])");
  EXPECT_EQ(out["total"], 12u);
  EXPECT_EQ(out["unread"], 3u);
  EXPECT_EQ(out["hasMore"], true);
}

// ---- Search terms

std::string joined(const std::vector<std::string>& terms) {
  // Every term must match, so they are joined with AND; no terms give an empty string.
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " AND ") + t;
  return out;
}

// Text is split at Unicode white space, then each word keeps its letters, digits and the marks @ .
// _ - and loses the rest without being split: a+b becomes ab. A word left with marks alone gives
// no term. Each term is quoted, which takes away any meaning as FTS5 syntax, and ends in a star to
// match by prefix.
TEST(FtsQuery, KeepsLettersDigitsAndFourMarksOfEachWord) {
  // Repeated words stay repeated, and a byte that is not UTF-8 is dropped with its neighbours
  // joined. The literal holding \xff is cut in two because the b of "byte" is a hex digit and
  // would be read as part of the escape.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {" \t\n\u00a0\u3000", {}},
      {"***", {}},
      {R"("")", {}},
      {"(ab)c  x@y.z", {R"("abc"*)", R"("x@y.z"*)"}},
      {"  one   two ", {R"("one"*)", R"("two"*)"}},
      {"foo - bar", {R"("foo"*)", R"("bar"*)"}},
      {"a -- . @ _ ._@- b", {R"("a"*)", R"("b"*)"}},
      {"ann.lee_2@mail-host.example", {R"("ann.lee_2@mail-host.example"*)"}},
      {R"("quoted" (paren) subject:report a+b c^d NEAR(x))",
       {R"("quoted"*)", R"("paren"*)", R"("subjectreport"*)", R"("ab"*)", R"("cd"*)", R"("NEARx"*)"}},
      {"\u00e9t\u00e9 stra\u00dfe \u0434\u043e\u043c \u6f22\u5b57 x\u00b2",
       {"\"\u00e9t\u00e9\"*", "\"stra\u00dfe\"*", "\"\u0434\u043e\u043c\"*", "\"\u6f22\u5b57\"*", "\"x\u00b2\"*"}},
      {"a\u00a0b\u3000c\u2028d", {R"("a"*)", R"("b"*)", R"("c"*)", R"("d"*)"}},
      {"same same", {R"("same"*)", R"("same"*)"}},
      {"bad\xff"
       "byte",
       {R"("badbyte"*)"}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(fts_query(text), terms) << text;
}

// ---- Shared by the list-like methods

class ListStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper only, and the calling test runs on with the failure
  // recorded.
  void exec(const std::string& sql) {
    auto db = fx_.engine().db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  void account(const std::string& id, const std::string& state, int position) {
    exec(
        fmt::format("INSERT INTO accounts (id, address, state, added_at, position) "
                    "VALUES ('{0}', '{0}@x.test', '{1}', 1, {2})",
                    id, state, position));
  }
  void message(const std::string& id, const std::string& account_id, const std::string& from,
               const std::string& from_name, std::int64_t received_at, const std::string& folder = "inbox",
               const std::string& to = "") {
    exec(
        fmt::format("INSERT INTO messages (id, account_id, folder, from_addr, from_name, to_addr, received_at) "
                    "VALUES ('{}', '{}', '{}', '{}', '{}', '{}', {})",
                    id, account_id, folder, from, from_name, to, received_at));
  }
  // The expression is bound rather than pasted, so its quotes and stars reach FTS5 as written.
  std::int64_t matches(const std::string& expression) {
    auto db = fx_.engine().db();
    return db.integer("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1", expression).value();
  }

  // The order of these members matters: scoped_ refers to clock_, and the engine in fx_ is built
  // last and destroyed first, so the manual clock is in place for its whole life.
  time::ManualClock clock_;
  time::ScopedClock scoped_{clock_};
  test::EngineFixture fx_;
};

TEST_F(ListStoreTest, TermsMatchOnTheFullTextTable) {
  exec(
      "INSERT INTO messages_fts (message_id, subject, people, snippet, body) VALUES "
      "('m1', 'abcdef report', 'Xavier <x@y.zed>', '', ''),"
      "('m2', 'abc', 'someone@else.test', '', ''),"
      "('m3', 'foo and bar', '', '', ''),"
      "('m4', 'foo', '', '', 'no other word')");
  EXPECT_EQ(matches(joined(fts_query("(ab)c  x@y.z"))), 1);
  EXPECT_EQ(matches(joined(fts_query("foo - bar"))), 1);
  // The lone dot gives no term, so this searches for foo alone and finds m3 and m4.
  EXPECT_EQ(matches(joined(fts_query("foo ."))), 2);
  EXPECT_EQ(matches(R"("foo"* AND "."*)"), 0);  // what a term of "." alone would do to the search
  // The terms are NEARfoo, bar and subjectabc: ordinary words that no row holds, where the raw
  // text would have been read as operators or a column filter.
  EXPECT_EQ(matches(joined(fts_query(R"(NEAR(foo "bar) subject:abc*)"))), 0);
}

// Account b is inserted first but has position 2, so insertion order would give b, a. An id that
// is not active gives an empty list, not an error.
TEST_F(ListStoreTest, AccountIdsAreTheActiveOnesInOrder) {
  EXPECT_EQ(query_account_ids(fx_.engine(), std::nullopt).value(), std::vector<std::string>{});
  account("b", "active", 2);
  account("a", "active", 1);
  account("c", "locked", 3);
  account("d", "session_expired", 4);
  EXPECT_EQ(query_account_ids(fx_.engine(), std::nullopt).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(query_account_ids(fx_.engine(), "b").value(), std::vector<std::string>{"b"});
  for (const char* inactive : {"c", "d", "unknown", ""}) {
    EXPECT_EQ(query_account_ids(fx_.engine(), inactive).value(), std::vector<std::string>{}) << inactive;
  }
}

TEST_F(ListStoreTest, LoadRowById) {
  account("a", "active", 1);
  message("m1", "a", "ann@x.test", "Ann", 5, "sent", "bo@x.test");
  auto row = load_row_by_id(fx_.engine(), "m1");
  ASSERT_TRUE(row) << row.error().message;
  // Two layers: the result says whether the read worked, the optional inside it whether the row
  // exists. A missing id, as at the end, is a success holding nothing.
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->id, "m1");
  EXPECT_EQ((*row)->account_address, "a@x.test");
  EXPECT_TRUE((*row)->outgoing);
  EXPECT_FALSE((*row)->to_name);
  EXPECT_EQ(load_row_by_id(fx_.engine(), "m2").value(), std::nullopt);
}

MessageSummary outgoing(std::string account_id, std::string to, bool out = true) {
  MessageSummary row;
  row.account_id = std::move(account_id);
  row.to = std::move(to);
  row.outgoing = out;
  return row;
}

TEST_F(ListStoreTest, RecipientNamesComeFromTheWrittenNameOrTheNewestSender) {
  account("a", "active", 1);
  account("b", "active", 2);
  message("1", "a", "Bo@X.test", "Bo Old", 10);
  message("2", "a", "bo@x.test", "  Bo Li  ", 20);
  message("3", "a", "bo@x.test", "", 30);
  message("4", "a", "bo@x.test", "BO@x.test", 40);
  message("5", "b", "bo@x.test", "Other Account", 50);
  message("6", "a", "cy@x.test", "cy@x.test", 60);

  std::vector<MessageSummary> rows = {
      outgoing("a", R"(  "Dee Quoted" <dee@x.test>, bo@x.test)"),
      outgoing("a", " BO@x.test , \"Zed\" <z@x.test>"),
      outgoing("a", "Ann <>"),
      outgoing("a", R"("" <> , bo@x.test)"),
      outgoing("a", "cy@x.test"),
      outgoing("a", "nobody@x.test"),
      outgoing("a", ""),
      outgoing("a", "bo@x.test", false),
      outgoing("b", "<bo@x.test>"),
  };
  rows[4].to_name = "Kept";
  ASSERT_TRUE(display_name_for_address(fx_.engine(), rows));
  const std::vector<std::optional<std::string>> want = {
      "Dee Quoted", "Bo Li", "Ann", std::nullopt, "Kept", std::nullopt, std::nullopt, std::nullopt, "Other Account",
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].to_name, want[i]) << i;
}

TEST_F(ListStoreTest, RecipientNamesOfManyAddressesEachFindTheirOwn) {
  // More addresses than one batched statement binds, in two accounts: every answer lands on its
  // own address, across the batches' edges.
  account("a", "active", 1);
  account("b", "active", 2);
  // Each account asks for all of these addresses: two full batches and a remainder of 5.
  constexpr std::size_t COUNT = 2 * KEY_SLOTS + 5;
  std::vector<MessageSummary> rows;
  for (std::size_t i = 0; i < COUNT; ++i) {
    const std::string address = fmt::format("p{:03}@x.test", i);
    // The two conditions give every combination: i = 0 is known in both accounts, 1 in neither, 3
    // in a only, 4 in b only. Names carry i and the account's letter, so an answer shifted by one
    // or taken from the other account shows.
    if (i % 3 != 1) message(fmt::format("a{}", i), "a", address, fmt::format("Person {}", i), 10);
    if (i % 2 == 0) message(fmt::format("b{}", i), "b", address, fmt::format("B {}", i), 10);
    // The accounts alternate, a at 2 * i and b at 2 * i + 1, so answers grouped by account must
    // find their way back to scattered rows.
    rows.push_back(outgoing("a", address));
    rows.push_back(outgoing("b", address));
  }
  ASSERT_TRUE(display_name_for_address(fx_.engine(), rows));
  for (std::size_t i = 0; i < COUNT; ++i) {
    const auto& in_a = rows[2 * i].to_name;
    const auto& in_b = rows[2 * i + 1].to_name;
    EXPECT_EQ(in_a, i % 3 != 1 ? std::optional<std::string>(fmt::format("Person {}", i)) : std::nullopt) << i;
    EXPECT_EQ(in_b, i % 2 == 0 ? std::optional<std::string>(fmt::format("B {}", i)) : std::nullopt) << i;
  }
}

TEST(RecipientNames, OneLookupPerAccountWithItsDistinctAddressesInTheIndexOrder) {
  using Names = Result<std::vector<std::optional<std::string>>>;
  std::vector<std::pair<std::string, std::vector<std::string>>> asked;
  // A lookup returns one entry per address, in the order asked, with nullopt where it knows no
  // name. This one also copies what it was asked, since the views need not outlive the call.
  const NameLookup lookup = [&](const std::string& account_id, std::span<const std::string_view> addresses) {
    asked.emplace_back(account_id, std::vector<std::string>(addresses.begin(), addresses.end()));
    std::vector<std::optional<std::string>> out;
    for (const auto address : addresses) {
      out.push_back(address == "bo@x.test" ? std::optional<std::string>("Bo") : std::nullopt);
    }
    return Names(std::move(out));
  };
  std::vector<MessageSummary> rows = {
      outgoing("a", "bo@x.test"),         outgoing("a", "BO@X.TEST"), outgoing("b", "bo@x.test"),
      outgoing("a", "cy@x.test"),         outgoing("a", "Cy@x.test"), outgoing("a", "\"\" <bo@x.test>"),
      outgoing("a", "Named <bo@x.test>"),
  };
  ASSERT_TRUE(fill_to_names(rows, lookup));
  // Addresses are lowercased before duplicates are dropped, so the six rows of account a ask for
  // just two.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::vector<std::string>>>{{"a", {"bo@x.test", "cy@x.test"}},
                                                                                  {"b", {"bo@x.test"}}}));
  EXPECT_EQ(rows[1].to_name, "Bo");
  EXPECT_EQ(rows[2].to_name, "Bo");
  EXPECT_EQ(rows[4].to_name, std::nullopt);
  // An empty quoted name counts as none written, so this row takes the looked-up name.
  EXPECT_EQ(rows[5].to_name, "Bo");
  EXPECT_EQ(rows[6].to_name, "Named");

  // A failed lookup, or one that answers for other addresses than it was asked, ends the step.
  const NameLookup failing = [](const std::string&, std::span<const std::string_view>) -> Names {
    return fail(ApiError::storage("disk gone"));
  };
  // Succeeds with no entries for the one address asked. Matching answers to rows by position would
  // then read past the end, so the wrong length must be refused.
  const NameLookup short_answer = [](const std::string&, std::span<const std::string_view>) -> Names {
    return std::vector<std::optional<std::string>>{};
  };
  for (const auto* broken : {&failing, &short_answer}) {
    // The first row has its name written and needs no lookup; the second is there to make the
    // lookup run.
    std::vector<MessageSummary> more = {outgoing("a", "Written <w@x.test>"), outgoing("a", "x@x.test")};
    auto failed = fill_to_names(more, *broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "storage");
  }
}

}  // namespace
}  // namespace kw::list
