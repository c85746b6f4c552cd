// The engine's reading of the list views against their plain form, on a seeded store and after
// each of a sequence of writes: the JSON of every page must be the same.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "compose/compose.hpp"
#include "engine_fixture.hpp"
#include "kw_base/time.hpp"
#include "list/list.hpp"
#include "list/list_internal.hpp"
#include "list_reference.hpp"
#include "list_seed.hpp"
#include "mail_core/rpc.hpp"
#include "rpc/rpc_args.hpp"
#include "store/fts_blocks.hpp"
#include "store/store.hpp"
#include "store_queries.hpp"

namespace kw::list {
namespace {

class ListIdentity : public ::testing::Test {
 protected:
  ListIdentity() {
    clock_.set_wall_ms(bench::SEED_END_MS);
    bench::seed_store(fx_.engine(), {.messages = 1500, .accounts = 4, .seed = 7, .clock = &clock_});
    exec("UPDATE accounts SET state = 'locked' WHERE id = 'acc-4'");
    // Shapes the seed holds too rarely at this size: snoozes due and ahead, resurfaced rows,
    // schedules, equal times, labels in the drafts and sent folders.
    const std::int64_t end = bench::SEED_END_MS;
    exec(fmt::format("UPDATE messages SET snoozed_until = {} WHERE id IN ('m0000010', 'm0000013', 'm0000020')",
                     end + 60'000));
    exec(fmt::format("UPDATE messages SET snoozed_until = {} WHERE id IN ('m0000011', 'm0000016')", end - 60'000));
    exec(fmt::format("UPDATE messages SET snoozed_until = {0}, resurfaced_at = {1} WHERE id = 'm0000014'", end - 5000,
                     end - 10));
    exec(fmt::format("UPDATE messages SET received_at = {} WHERE id IN ('m0001400', 'm0001403', 'm0001406')",
                     end - 3000));
    exec("UPDATE messages SET folder = 'inbox' WHERE id IN ('m0001400', 'm0001403', 'm0001406')");
    exec("UPDATE messages SET label = 'Work' WHERE id IN ('m0000100', 'm0000101', 'm0000102', 'm0000103')");
    // The service's facts of some conversations: more messages than this device holds, fewer, and
    // one of the user's replies stored elsewhere.
    exec(
        "INSERT OR REPLACE INTO thread_facts (account_id, thread_id, message_count, has_me, updated_at) "
        "SELECT account_id, thread_id, CASE WHEN rowid % 2 = 0 THEN 40 ELSE 1 END, rowid % 3 = 0, 1 "
        "FROM messages WHERE thread_id IS NOT NULL AND rowid % 7 = 0 GROUP BY account_id, thread_id");
    exec(fmt::format("UPDATE messages SET folder = 'drafts', scheduled_at = {} WHERE id IN ('m0000104', 'm0000107')",
                     end + 1000));
  }

  void exec(const std::string& sql) { test::sql_run(fx_.engine(), sql); }

  void expect_same(const ListQuery& query) {
    auto fast = list_messages(fx_.engine(), query);
    auto plain = test::plain_list_messages(fx_.engine(), query);
    ASSERT_TRUE(fast) << fast.error().message;
    ASSERT_TRUE(plain) << plain.error().message;
    const std::string name =
        fmt::format("{} filter={} label={} limit={} offset={} account={}", query.folder, query.filter.value_or("-"),
                    query.label.value_or("-"), query.limit ? std::to_string(*query.limit) : "-",
                    query.offset ? std::to_string(*query.offset) : "-", query.account_id.value_or("-"));
    EXPECT_EQ(nlohmann::json(*fast).dump(), nlohmann::json(*plain).dump()) << name;
  }

  void expect_all_same(bool full) {
    const char* folders[] = {"inbox",     "drafts", "sent",  "starred", "snoozed",
                             "scheduled", "spam",   "trash", "archive", "nowhere"};
    const std::optional<std::string> filters[] = {std::nullopt, "all", "attachments", "starred", "unread", "other"};
    const std::optional<std::string> labels[] = {std::nullopt, "Work"};
    const std::optional<std::uint32_t> offsets[] = {std::nullopt, 20};
    const std::optional<std::uint32_t> limits[] = {std::nullopt, 0, 1, 7};
    const std::optional<std::string> accounts[] = {std::nullopt, "acc-2", "acc-4", "nobody"};
    for (const char* folder : folders) {
      for (const auto& filter : filters) {
        for (const auto& label : labels) {
          for (const auto& offset : offsets) {
            for (const auto& limit : limits) {
              for (const auto& account : accounts) {
                // An account that is not active gives the empty page whatever the rest asks.
                const bool inactive = account && *account != "acc-2";
                if (inactive && (limit || offset || filter)) continue;
                if (!full && (account || offset || limit != 7 || filter == "all" || filter == "other")) continue;
                expect_same(ListQuery{account, folder, filter, label, limit, offset});
              }
            }
          }
        }
      }
    }
  }

  void expect_search_same(const std::string& text, const std::optional<std::string>& account,
                          const std::optional<std::string>& folder) {
    auto plain = test::plain_search_local(fx_.engine(), text, account, folder);
    ASSERT_TRUE(plain) << plain.error().message;
    std::string plain_ids;
    for (const auto& row : *plain) plain_ids += row.id + " ";
    // The limits of the real search (newest first, where the scope holds enough of the matches
    // and the newest mail lies at the end of the index), newest first given up after its first
    // batch, both in an index of any order, and without it small ones that make a store
    // of this size take the plans of a large one: a walk that reads its matches by range, and
    // one that reads them all.
    const SearchLimits limits[] = {{},
                                   {.newest_joins = 300},
                                   {.newest_at_end_only = false},
                                   {.newest_joins = 300, .newest_at_end_only = false},
                                   {.newest_joins = 0, .first_matches = 50, .range_gap = 64, .max_ranges = 1000},
                                   {.newest_joins = 0, .first_matches = 50, .range_gap = 4, .max_ranges = 1}};
    for (const auto& limit : limits) {
      auto fast = search_local_within(fx_.engine(), text, account, folder, limit);
      ASSERT_TRUE(fast) << fast.error().message;
      // The ids first, so a difference in the rows or their order reads briefly.
      std::string fast_ids;
      for (const auto& row : *fast) fast_ids += row.id + " ";
      const std::string name = fmt::format("{} account={} folder={} newest={} at_end={} first={} gap={}", text,
                                           account.value_or("-"), folder.value_or("-"), limit.newest_joins,
                                           limit.newest_at_end_only, limit.first_matches, limit.range_gap);
      ASSERT_EQ(fast_ids, plain_ids) << name;
      EXPECT_EQ(nlohmann::json(*fast).dump(), nlohmann::json(*plain).dump()) << name;
    }
  }

  // Words at every frequency: a planted rare word, two words together, an address, a word in a
  // quarter of the messages and one in nearly all (more than 200 matches), accents, punctuation.
  void expect_searches_same() {
    const std::string texts[] = {bench::SeedWords::RARE,
                                 bench::SeedWords::FIRST,
                                 fmt::format("{} {}", bench::SeedWords::FIRST, bench::SeedWords::SECOND),
                                 bench::SeedWords::SENDER,
                                 bench::SeedWords::COMMON,
                                 bench::seed_word(0),
                                 fmt::format("{} {}", bench::seed_word(0), bench::SeedWords::COMMON),
                                 "(quart)",
                                 "Résumé",
                                 "resume",
                                 "antiquarian",
                                 "anti-quarian",
                                 "...",
                                 fmt::format("{}. {}", bench::seed_word(3), bench::SeedWords::FIRST),
                                 "()",
                                 "nothingmatches"};
    const std::optional<std::string> folders[] = {std::nullopt, "starred", "inbox", "archive", "nowhere"};
    const std::optional<std::string> accounts[] = {std::nullopt, "acc-2", "acc-4", "nobody"};
    for (const auto& text : texts) {
      for (const auto& folder : folders) {
        for (const auto& account : accounts) expect_search_same(text, account, folder);
      }
    }
  }

  time::ManualClock clock_;
  time::ScopedClock scoped_{clock_};
  test::EngineFixture fx_;
};

TEST_F(ListIdentity, EveryViewReadsAsItsPlainForm) {
  expect_all_same(true);
  // At a snooze's exact end.
  clock_.set_wall_ms(bench::SEED_END_MS + 60'000);
  expect_all_same(false);
}

TEST_F(ListIdentity, TheViewsStayIdenticalThroughASequenceOfWrites) {
  bench::SeedRandom random(11);
  const auto step = [&](const char* what, const std::function<void()>& write) {
    SCOPED_TRACE(what);
    write();
    expect_all_same(false);
    for (const auto& text : {std::string(bench::SeedWords::COMMON), bench::seed_word(0)}) {
      expect_search_same(text, std::nullopt, std::nullopt);
      expect_search_same(text, "acc-1", "inbox");
    }
  };
  step("a batch of rows", [&] {
    std::vector<store::MessageRow> rows;
    for (int i = 0; i < 40; ++i) {
      store::MessageRow row;
      row.id = fmt::format("new-{}", i);
      row.folder = i % 3 == 0 ? "inbox" : i % 3 == 1 ? "sent" : "drafts";
      row.from = "a@x.test";
      row.received_at = bench::instant_ms(bench::SEED_END_MS - 1000 * (i % 4));
      row.unread = i % 2 == 0;
      row.starred = i % 5 == 0;
      if (i % 4 == 0) row.label = "Work";
      if (i % 7 == 0) row.snoozed_until = bench::instant_ms(bench::SEED_END_MS + (i % 2 ? 1 : -1) * 5000);
      if (i % 11 == 2) row.scheduled_at = bench::instant_ms(bench::SEED_END_MS + 7000);
      rows.push_back(row);
    }
    ASSERT_TRUE(store::apply_message_rows(fx_.engine().store(), "acc-1", rows));
    // The same rows again, changed: an update of every counted column.
    for (auto& row : rows) {
      row.folder = row.folder == "inbox" ? "archive" : "inbox";
      row.unread = !row.unread;
      row.label = row.label ? std::nullopt : std::optional<std::string>("Travel");
      row.snoozed_until.reset();
    }
    rows.resize(20);
    ASSERT_TRUE(store::apply_message_rows(fx_.engine().store(), "acc-1", rows));
  });
  step("flag and folder changes", [&] {
    exec("UPDATE messages SET unread = 1 - unread, starred = 1 WHERE rowid % 17 = 3");
    exec("UPDATE messages SET folder = 'trash' WHERE rowid % 23 = 5");
    exec("UPDATE messages SET label = 'Work', has_attach = 1 WHERE rowid % 29 = 1");
    exec("UPDATE messages SET account_id = 'acc-3' WHERE rowid % 31 = 2");
  });
  step("deletes", [&] {
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(store::delete_message(fx_.engine().store(), fmt::format("m{:07}", random.below(1500))));
    }
  });
  // The label list keeps a label while a message of the covered accounts carries it: one that
  // no message carries any more (its counts stay, at zero), one left in one account only.
  step("labels no longer carried", [&] {
    exec("UPDATE messages SET label = NULL WHERE label = 'Travel'");
    exec("UPDATE messages SET label = NULL WHERE label = 'Bills' AND account_id != 'acc-2'");
  });
  step("drafts and outbox changes", [&] {
    compose::Draft d;
    d.account_id = "acc-2";
    d.subject = "late";
    auto saved = compose::saveDraft(fx_.engine(), d, false);
    ASSERT_TRUE(saved);
    exec(
        fmt::format("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, "
                    "created_at) VALUES ('ob-new', 'acc-2', '{}', '{{\"subject\":\"s\",\"to\":\"t@x.test\"}}', "
                    "'k', 'refused', 5, 5)",
                    saved->id));
    exec("UPDATE outbox SET state = 'sent' WHERE id = 'ob-1-8'");
  });
  step("a stored draft without an id", [&] {
    exec(
        fmt::format("INSERT INTO messages (id, account_id, folder, subject, received_at) "
                    "VALUES (NULL, 'acc-1', 'drafts', 'no id', {})",
                    bench::SEED_END_MS - 500));
  });
  step("an account removed", [&] { ASSERT_TRUE(auth::remove_account(fx_.engine(), "acc-3")); });
  expect_searches_same();
}

TEST_F(ListIdentity, SearchesReadAsTheirPlainForm) {
  // Accented words, and a word only in old mail, so that walking newest first is a long way to
  // its matches.
  std::vector<store::MessageRow> rows;
  for (int i = 0; i < 250; ++i) {
    store::MessageRow row;
    row.id = fmt::format("old-{}", i);
    row.folder = i % 2 ? "archive" : "inbox";
    row.from = "keeper@x.test";
    row.subject = i % 10 == 0 ? "Résumé antiquarian" : "antiquarian";
    row.snippet = i % 3 == 0 ? "resume" : "";
    row.starred = i % 4 == 0;
    row.received_at = bench::instant_ms(bench::SEED_END_MS - 86'400'000LL * 3650 + 1000 * (i % 50));
    rows.push_back(row);
  }
  ASSERT_TRUE(store::apply_message_rows(fx_.engine().store(), "acc-1", rows));
  expect_searches_same();
  // Full-text links another program left wrong: a row without one, a row linked to another
  // message's full-text row.
  exec("UPDATE messages SET fts_rowid = NULL WHERE id = 'm0001496'");
  expect_search_same(bench::seed_word(0), std::nullopt, std::nullopt);
  expect_search_same(bench::SeedWords::COMMON, std::nullopt, "inbox");
  exec("UPDATE messages SET fts_rowid = (SELECT fts_rowid FROM messages WHERE id = 'm0001495') WHERE id = 'm0001496'");
  expect_search_same(bench::seed_word(0), std::nullopt, std::nullopt);
  expect_search_same(bench::SeedWords::COMMON, std::nullopt, "inbox");
  // A second full-text row for a recent message that no message links: the message matches
  // through it although its linked row does not.
  exec(
      "UPDATE messages SET fts_rowid = (SELECT rowid FROM messages_fts WHERE message_id = 'm0001496') "
      "WHERE id = 'm0001496'");
  exec(
      fmt::format("INSERT INTO messages_fts (message_id, subject, people, snippet, body) "
                  "SELECT id, '{}', '', '', '' FROM messages WHERE id IN ('m0001490', 'm0001491', 'm0001492')",
                  bench::SeedWords::COMMON));
  for (const char* folder : {"", "inbox"}) {
    const auto scope = *folder ? std::optional<std::string>(folder) : std::nullopt;
    expect_search_same(bench::SeedWords::COMMON, std::nullopt, scope);
    expect_search_same(fmt::format("{} {}", bench::SeedWords::COMMON, bench::seed_word(0)), std::nullopt, scope);
  }
}

// The full-text rows renumbered one to a block of fts_blocks, in an order that has nothing to do
// with their messages' times (as a store synced newest first and then back through older mail
// holds them, only more so): the newest matches lie anywhere in the index, and each block's
// bound is one message's time. The rows keep their old blocks' bounds too.
TEST_F(ListIdentity, SearchesNewestFirstReadAsTheirPlainFormInEveryOrderOfTheIndex) {
  exec(fmt::format(
      "CREATE TEMP TABLE renumbered AS SELECT rowid AS old, (1 << 30) + ((rowid * 7919) % 4099) * (1 << {}) AS new "
      "FROM messages_fts",
      store::FTS_BLOCK_BITS));
  exec("UPDATE messages_fts SET rowid = (SELECT new FROM renumbered WHERE old = messages_fts.rowid)");
  exec(
      "UPDATE messages SET fts_rowid = (SELECT new FROM renumbered WHERE old = messages.fts_rowid) "
      "WHERE fts_rowid IS NOT NULL");
  expect_searches_same();
  // A message made the newest keeps its row: its block's bound rises with it.
  exec(fmt::format("UPDATE messages SET received_at = {} WHERE id = 'm0000003'", bench::SEED_END_MS + 5000));
  exec(fmt::format("UPDATE messages SET received_at = received_at - {} WHERE id > 'm0001200'", 86'400'000LL * 400));
  expect_searches_same();
  for (const auto& text : {std::string(bench::SeedWords::COMMON), bench::seed_word(0), bench::seed_word(1)}) {
    expect_search_same(text, std::nullopt, std::nullopt);
    expect_search_same(text, "acc-1", std::nullopt);
  }
}

TEST_F(ListIdentity, FullTextBoundsAreBuiltAgainAtOpenWithoutTheirTable) {
  // A store made before the bounds, and one whose update trigger another program dropped before
  // it made old messages the newest: both are built again at open.
  for (const char* drop : {"DROP TRIGGER fts_blocks_insert; DROP TRIGGER fts_blocks_update; DROP TABLE fts_blocks",
                           "DROP TRIGGER fts_blocks_update"}) {
    SCOPED_TRACE(drop);
    exec(drop);
    exec(fmt::format("UPDATE messages SET received_at = received_at + {} WHERE rowid % 97 = 1", 86'400'000LL * 400));
    auto reopened = fx_.reopen();
    ASSERT_TRUE(reopened) << reopened.error().message;
    for (const auto& text : {std::string(bench::SeedWords::COMMON), bench::seed_word(0)}) {
      auto fast = search_local(**reopened, text, std::nullopt, std::nullopt);
      auto plain = test::plain_search_local(**reopened, text, std::nullopt, std::nullopt);
      ASSERT_TRUE(fast && plain);
      EXPECT_EQ(nlohmann::json(*fast).dump(), nlohmann::json(*plain).dump()) << text;
    }
  }
}

// The door writes list pages and search results straight to text: the bytes of their values
// dumped, over every view and page and over texts that need escapes (text that is not UTF-8
// never leaves the store: its read refuses it).
TEST_F(ListIdentity, TheDoorWritesListAndSearchAnswersAsTheirValuesDumped) {
  exec(
      "UPDATE messages SET subject = 'quote \" backslash \\ tab \t' || char(1) || ' caf' || char(233), "
      "from_name = 'Line' || char(10) || 'break' WHERE rowid % 5 = 0");
  exec("UPDATE messages SET snippet = char(127) || char(8232) || ' cut ' || char(128235) WHERE rowid % 7 = 0");
  const auto same = [&](std::string_view method, const Json& args) {
    auto text = rpc::call_text(fx_.engine(), method, args);
    auto value = rpc::call(fx_.engine(), method, args);
    ASSERT_TRUE(text) << method << args.dump() << ": " << text.error().message;
    ASSERT_TRUE(value) << method << args.dump() << ": " << value.error().message;
    EXPECT_EQ(*text, value->dump(-1, ' ', false, Json::error_handler_t::replace)) << method << args.dump();
  };
  for (const char* folder : {"inbox", "drafts", "sent", "starred", "snoozed", "scheduled", "spam"}) {
    for (const Json& filter : {Json(), Json("unread"), Json("attachments")}) {
      for (const Json& offset : {Json(), Json(150u)}) {
        same("list", {{"query", {{"folder", folder}, {"filter", filter}, {"offset", offset}, {"limit", 300u}}}});
      }
    }
  }
  same("list", {{"query", {{"folder", "inbox"}, {"accountId", "nobody"}}}});
  for (const auto& text :
       {std::string(bench::SeedWords::COMMON), std::string("quote"), std::string("nothingmatches")}) {
    same("search", {{"text", text}});
  }
  // A refusal stays a refusal.
  auto refused = rpc::call_text(fx_.engine(), "list", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_argument");
}

TEST_F(ListIdentity, CountsAreBuiltAgainWhenTheirTriggersAreGone) {
  exec("DROP TRIGGER message_counts_update");
  exec("UPDATE messages SET unread = 1 - unread WHERE rowid % 3 = 0");
  auto reopened = fx_.reopen();
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto fast = list_messages(**reopened, ListQuery{std::nullopt, "inbox", "unread", std::nullopt, {}, {}});
  auto plain = test::plain_list_messages(**reopened, ListQuery{std::nullopt, "inbox", "unread", std::nullopt, {}, {}});
  ASSERT_TRUE(fast && plain);
  EXPECT_EQ(nlohmann::json(*fast).dump(), nlohmann::json(*plain).dump());
}

TEST_F(ListIdentity, ConversationsAreBuiltAgainAtOpenWithoutTheirTriggersOrInAnEarlierForm) {
  exec("DROP INDEX idx_thread_facts_summary");
  exec("DROP INDEX idx_messages_thread_sent");
  exec("CREATE INDEX idx_messages_thread_sent ON messages (account_id, thread_id) WHERE folder = 'sent'");
  exec("DROP TRIGGER thread_counts_update");
  exec("UPDATE messages SET folder = 'sent' WHERE rowid % 7 = 0");
  exec("UPDATE messages SET thread_id = 'moved-' || (rowid % 5) WHERE rowid % 11 = 0");
  auto reopened = fx_.reopen();
  ASSERT_TRUE(reopened) << reopened.error().message;
  {
    auto db = (*reopened)->db();
    auto forms = db.texts(
        "SELECT sql FROM sqlite_master WHERE name IN ('idx_messages_thread_sent', "
        "'idx_thread_facts_summary') ORDER BY name");
    ASSERT_TRUE(forms);
    EXPECT_EQ(*forms, (std::vector<std::string>{
                          "CREATE INDEX idx_messages_thread_sent ON messages (account_id, thread_id, folder) "
                          "WHERE folder = 'sent'",
                          "CREATE INDEX idx_thread_facts_summary ON thread_facts (account_id, thread_id, "
                          "message_count, has_me)"}));
  }
  for (const char* folder : {"sent", "drafts", "inbox"}) {
    const ListQuery query{std::nullopt, folder, std::nullopt, std::nullopt, {}, {}};
    auto fast = list_messages(**reopened, query);
    auto plain = test::plain_list_messages(**reopened, query);
    ASSERT_TRUE(fast && plain) << folder;
    EXPECT_EQ(nlohmann::json(*fast).dump(), nlohmann::json(*plain).dump()) << folder;
  }
}

}  // namespace
}  // namespace kw::list
