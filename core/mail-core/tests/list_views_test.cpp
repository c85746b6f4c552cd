// The list views and the local search over a small store written row by row, each behaviour in
// both forms: the engine's reading and the plain form of the views' and the search's own
// statements (tests/support/list_reference.hpp).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compose/compose.hpp"
#include "engine_fixture.hpp"
#include "kw_base/time.hpp"
#include "list/list.hpp"
#include "list_reference.hpp"
#include "mail_core/rpc.hpp"
#include "rpc/rpc_args.hpp"
#include "store/store.hpp"
#include "store_queries.hpp"

namespace kw::list {
namespace {

// Rows go into a fresh engine's store through raw SQL, or through the real draft saver where a
// device draft is needed, and the tests then read them back as list pages or search hits. A
// fixture flag decides whether a read goes to the engine or to the plain statements, so one
// expectation holds both to the same ids in the same order. A manual clock stands at this instant,
// which makes the snooze, schedule and draft times exact to the millisecond. The last test goes
// through the rpc calls instead and checks argument parsing and the bounds on search text.
constexpr std::int64_t NOW = 1'700'000'000'000;

// Which form answers the list and the search.
enum class Form { fast, plain };

const char* form_word(Form form) { return form == Form::fast ? "fast" : "plain"; }
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter as a word
// instead of raw bytes.
void PrintTo(Form form, std::ostream* out) { *out << form_word(form); }

class ListStore : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the clock is already installed and the engine
  // exists when the time is set. Each test therefore starts at NOW.
  ListStore() { clock_.set_wall_ms(NOW); }

  // Both branches take the same query and return the same page type, so a test body needs no
  // knowledge of the form it runs in.
  Result<MessageListPage> list(const ListQuery& query) {
    return form_ == Form::fast ? list_messages(fx_.engine(), query) : test::plain_list_messages(fx_.engine(), query);
  }

  Result<std::vector<MessageSummary>> search(std::string_view text, const std::optional<std::string>& account_id,
                                             const std::optional<std::string>& folder) {
    return form_ == Form::fast ? search_local(fx_.engine(), text, account_id, folder)
                               : test::plain_search_local(fx_.engine(), text, account_id, folder);
  }

  void exec(const std::string& sql) { test::sql_run(fx_.engine(), sql); }

  void account(const std::string& id, int position, const std::string& state = "active") {
    exec(
        fmt::format("INSERT INTO accounts (id, address, display_name, color, state, added_at, position) "
                    "VALUES ('{0}', '{0}@x.test', 'Name {0}', '#{0}{0}', '{1}', 1, {2})",
                    id, state, position));
  }

  // A stored message with its full-text row; `set` assigns further columns ("unread = 1, ...").
  void message(const std::string& id, const std::string& account_id, const std::string& folder,
               std::int64_t received_at, const std::string& set = "", const std::string& words = "") {
    exec(
        fmt::format("INSERT INTO messages (id, account_id, folder, from_addr, from_name, subject, received_at) "
                    "VALUES ('{0}', '{1}', '{2}', 'sender@x.test', 'Sender', 'subject {0}', {3})",
                    id, account_id, folder, received_at));
    if (!set.empty()) exec(fmt::format("UPDATE messages SET {} WHERE id = '{}'", set, id));
    exec(
        fmt::format("INSERT INTO messages_fts (message_id, subject, people, snippet, body) "
                    "VALUES ('{0}', 'subject {0}', 'Sender sender@x.test', '', '{1}')",
                    id, words));
    // This has to come straight after the full-text insert, because last_insert_rowid() gives the
    // row of the latest insert. Another insert in between would link the message to the wrong
    // full-text row.
    exec(fmt::format("UPDATE messages SET fts_rowid = last_insert_rowid() WHERE id = '{}'", id));
  }

  // Saves through compose rather than SQL, so the row has the shape the application writes. Both
  // recipients are fixed: one has a display name and one is a bare address.
  std::string draft(const std::string& account_id, const std::string& subject, const std::string& body,
                    std::int64_t at) {
    // The draft is stamped from the clock, so the clock is moved to the wanted time for the save
    // and put back to NOW before anything is listed. Left at `at`, it would shift which snoozes
    // count as over.
    clock_.set_wall_ms(at);
    compose::Draft d;
    d.account_id = account_id;
    d.subject = subject;
    d.body = body;
    d.to = {"\"Dee Ray\" <dee@x.test>", "eve@x.test"};
    auto saved = compose::saveDraft(fx_.engine(), d, false);
    clock_.set_wall_ms(NOW);
    EXPECT_TRUE(saved) << saved.error().message;
    // A failed save is recorded above without ending the test, and the empty id lets the caller go
    // on.
    return saved ? saved->id : "";
  }

  // The last two arguments are literals, not plain text: `send_at` lands inside the JSON payload,
  // as null or a number, and `error` lands in the SQL, so a message must arrive with its own
  // single quotes. The doubled braces are fmt's escape for the payload's own braces.
  void outbox(const std::string& id, const std::string& account_id, const std::string& draft_id,
              const std::string& state, std::int64_t send_after, std::int64_t created_at,
              const std::string& send_at = "null", const std::string& error = "NULL") {
    exec(
        fmt::format("INSERT INTO outbox (id, account_id, draft_id, payload, idem_key, state, send_after, "
                    "error_message, created_at) VALUES ('{0}', '{1}', '{2}', "
                    "'{{\"sendAt\":{5},\"subject\":\"out {0}\",\"to\":\"bo@x.test\"}}', 'k', '{3}', {4}, {6}, {7})",
                    id, account_id, draft_id, state, send_after, send_at, error, created_at));
  }

  // Builds the query from the folder outward, so the commonest call names only that. A failed call
  // marks the test as failed and yields an empty page.
  MessageListPage page(const std::string& folder, const std::optional<std::string>& filter = std::nullopt,
                       const std::optional<std::string>& label = std::nullopt,
                       const std::optional<std::string>& account_id = std::nullopt,
                       std::optional<std::uint32_t> limit = std::nullopt,
                       std::optional<std::uint32_t> offset = std::nullopt) {
    ListQuery query{account_id, folder, filter, label, limit, offset};
    auto out = list(query);
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : MessageListPage{};
  }

  static std::vector<std::string> ids(const MessageListPage& page) {
    std::vector<std::string> out;
    for (const auto& row : page.rows) out.push_back(row.id);
    return out;
  }

  // Reduces a search to its ids in the order returned, so one comparison checks both the matches
  // and the ranking.
  std::vector<std::string> found(const std::string& text, const std::optional<std::string>& account_id = std::nullopt,
                                 const std::optional<std::string>& folder = std::nullopt) {
    auto rows = search(text, account_id, folder);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.id);
    }
    return out;
  }

  // Fixtures that take no parameter keep this default; ListViews overwrites it in its constructor.
  Form form_ = Form::fast;
  // The order of these members matters. The clock must exist before the scope that installs it,
  // and the engine comes last, so it is built under the manual clock and destroyed while that
  // clock is still in place.
  time::ManualClock clock_;
  time::ScopedClock scoped_{clock_};
  test::EngineFixture fx_;
};

// The behaviours, run on each form.
class ListViews : public ListStore, public ::testing::WithParamInterface<Form> {
 protected:
  // The base constructor has already run with the default form, and GetParam() then picks the one
  // for this run.
  ListViews() { form_ = GetParam(); }
};

std::string form_name(const ::testing::TestParamInfo<Form>& form) { return form_word(form.param); }

// With an empty prefix the tests are named by suite, test and form, such as
// ListViews.CountersLabelsAndOlderPages/fast.
INSTANTIATE_TEST_SUITE_P(, ListViews, ::testing::Values(Form::fast, Form::plain), form_name);

using Ids = std::vector<std::string>;

// The inbox sorts newest first by the time a message came back, or by its arrival if it was never
// snoozed, with equal times settled by ascending id. Snoozed and scheduled rows run the other way,
// soonest first.
TEST_P(ListViews, EachFolderListsItsRowsInItsOrder) {
  account("a", 1);
  message("in-old", "a", "inbox", NOW - 9000);
  message("in-new", "a", "inbox", NOW - 1000);
  message("in-tie-b", "a", "inbox", NOW - 5000);
  message("in-tie-a", "a", "inbox", NOW - 5000);
  // Came back from a snooze: sorts by the resurfaced time, else by the snooze's end.
  message("resurfaced", "a", "inbox", NOW - 99000,
          "snoozed_until = 1000, resurfaced_at = " + std::to_string(NOW - 500));
  message("due", "a", "inbox", NOW - 99000, fmt::format("snoozed_until = {}", NOW - 3000));
  // The boundary of a snooze: one that ends exactly at NOW is over, so the row is in the inbox and
  // leads it, while "later-soon", ending one millisecond later, is still snoozed.
  message("due-now", "a", "inbox", NOW - 99000, fmt::format("snoozed_until = {}", NOW));
  message("later", "a", "inbox", NOW - 10, fmt::format("snoozed_until = {}", NOW + 60000));
  message("later-soon", "a", "inbox", NOW - 10, fmt::format("snoozed_until = {}", NOW + 1));
  message("sched-late", "a", "drafts", NOW, fmt::format("scheduled_at = {}", NOW + 9000));
  message("sched-soon", "a", "drafts", NOW, fmt::format("scheduled_at = {}", NOW + 1000));
  message("stored-draft", "a", "drafts", NOW - 100);
  message("star-sent", "a", "sent", NOW - 200, "starred = 1");
  // Starred gathers from the inbox, sent and spam but leaves out trash, so this row is missing
  // from the expected list although it is the newest starred one.
  message("star-trash", "a", "trash", NOW - 100, "starred = 1");
  message("star-spam", "a", "spam", NOW - 300, "starred = 1");
  message("star-in", "a", "inbox", NOW - 20000, "starred = 1");
  message("spam", "a", "spam", NOW - 100);
  message("other", "a", "Receipts", NOW - 100);

  const std::vector<std::pair<std::string, Ids>> cases = {
      {"inbox", {"due-now", "resurfaced", "in-new", "due", "in-tie-a", "in-tie-b", "in-old", "star-in"}},
      {"snoozed", {"later-soon", "later"}},
      {"scheduled", {"sched-soon", "sched-late"}},
      {"starred", {"star-sent", "star-spam", "star-in"}},
      {"drafts", {"stored-draft"}},
      {"spam", {"spam", "star-spam"}},
      {"Receipts", {"other"}},
      {"receipts", {}},
  };
  // Folder names match by exact case: "Receipts" finds its row and "receipts" finds none, without
  // an error.
  for (const auto& [folder, expected] : cases) EXPECT_EQ(ids(page(folder)), expected) << folder;

  const auto inbox = page("inbox");
  EXPECT_EQ(inbox.total, 8u);
  // Index 3 is "due", behind due-now, resurfaced and in-new. Its past snooze is reported as no
  // snooze at all, and the snooze's end, NOW - 3000, is given as the resurfaced time.
  const auto& due = inbox.rows[3];
  EXPECT_EQ(due.snoozed_until, std::nullopt);
  EXPECT_EQ(due.resurfaced_at, NOW - 3000);
  const auto snoozed = page("snoozed");
  EXPECT_EQ(snoozed.rows[0].snoozed_until, NOW + 1);
  EXPECT_EQ(page("scheduled").rows[0].status, "scheduled");
}

// The unread figure counts within the narrowed set, not the whole folder: "attachments" leaves m2,
// which is read, so it is 0, and "starred" leaves m3, which is unread, so it is 1. An unknown
// filter such as "other" narrows nothing, and labels match by exact case.
TEST_P(ListViews, FiltersLabelsLimitsAndOffsets) {
  account("a", 1);
  message("m1", "a", "inbox", NOW - 1, "unread = 1, label = 'Work'");
  message("m2", "a", "inbox", NOW - 2, "has_attach = 1");
  message("m3", "a", "inbox", NOW - 3, "starred = 1, label = 'Work', unread = 1");
  message("m4", "a", "inbox", NOW - 4, "label = 'Home'");
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, Ids, std::uint64_t>> cases = {
      {std::nullopt, std::nullopt, {"m1", "m2", "m3", "m4"}, 2},
      {"all", std::nullopt, {"m1", "m2", "m3", "m4"}, 2},
      {"unread", std::nullopt, {"m1", "m3"}, 2},
      {"attachments", std::nullopt, {"m2"}, 0},
      {"starred", std::nullopt, {"m3"}, 1},
      {"other", std::nullopt, {"m1", "m2", "m3", "m4"}, 2},
      {std::nullopt, "Work", {"m1", "m3"}, 2},
      {"starred", "Work", {"m3"}, 1},
      {std::nullopt, "work", {}, 0},
  };
  for (const auto& [filter, label, expected, unread] : cases) {
    const auto p = page("inbox", filter, label);
    EXPECT_EQ(ids(p), expected) << filter.value_or("-") << " " << label.value_or("-");
    EXPECT_EQ(p.total, expected.size());
    EXPECT_EQ(p.unread, unread);
  }
  // Limit 2 with offset 1 skips m1 and gives m2 and m3, while the total still counts the four
  // matching rows. A limit of 0 is taken literally and gives no rows, unlike a missing limit.
  const auto limited = page("inbox", std::nullopt, std::nullopt, std::nullopt, 2, 1);
  EXPECT_EQ(ids(limited), (Ids{"m2", "m3"}));
  EXPECT_EQ(limited.total, 4u);
  EXPECT_EQ(ids(page("inbox", std::nullopt, std::nullopt, std::nullopt, 0)), Ids{});
}

TEST_P(ListViews, WithoutALimitAPageHoldsTwoHundredStoredRowsAndTheMergedOnesOnTop) {
  account("a", 1);
  // The recursive query makes 230 stored drafts, m1 to m230, each one millisecond older than the
  // one before, which is more than one default page holds.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 230) "
      "INSERT INTO messages (id, account_id, folder, received_at) SELECT 'm' || i, 'a', 'drafts', {} - i FROM n",
      NOW));
  draft("a", "one", "", NOW - 5);
  // Older than the oldest stored row, at NOW - 230, and still on the first page: the device drafts
  // are added to the 200 rows and do not compete with them for a place.
  draft("a", "two", "", NOW - 1000);
  const auto p = page("drafts");
  EXPECT_EQ(p.rows.size(), 202u);
  EXPECT_EQ(p.total, 232u);
  // From offset 20 there are 210 stored rows left, cut to 200, and no device drafts are added
  // beyond the first page.
  EXPECT_EQ(page("drafts", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 20).rows.size(), 200u);
}

TEST_P(ListViews, DeviceDraftsJoinTheFirstUnfilteredPageOfDrafts) {
  account("a", 1);
  account("b", 2);
  message("stored", "a", "drafts", NOW - 2000, "unread = 1");
  message("tie", "a", "drafts", NOW - 1000);
  message("linked", "a", "drafts", NOW - 3000);
  // Two fallbacks in one draft: a subject of blanks becomes "(no subject)", and the snippet is the
  // first line that is not blank, with its leading spaces kept. The empty line and the one holding
  // a space and a carriage return are passed over.
  const std::string blank = draft("a", "   ", "\n \r\n  second line, blanks kept\nthird", NOW - 1000);
  const std::string newer = draft("a", "Newer", "", NOW - 10);
  draft("b", "other account", "", NOW - 20);
  // Ties the device draft to its server copy. The stored row "linked" then drops out of the list,
  // so the same draft does not appear twice.
  exec(fmt::format("INSERT INTO draft_sync (draft_id, account_id, server_id) VALUES ('{}', 'a', 'linked')", newer));

  const auto p = page("drafts", std::nullopt, std::nullopt, "a");
  // At NOW - 1000 the device draft and the stored "tie" are equal, and the device draft goes
  // first. The total of 4 is two device drafts plus two stored rows, without "linked".
  EXPECT_EQ(ids(p), (Ids{"draft:" + newer, "draft:" + blank, "tie", "stored"}));
  EXPECT_EQ(p.total, 4u);
  EXPECT_EQ(p.unread, 1u);
  const auto& row = p.rows[1];
  EXPECT_EQ(row.subject, "(no subject)");
  EXPECT_EQ(row.snippet, "  second line, blanks kept");
  EXPECT_EQ(row.source, "local");
  EXPECT_EQ(row.status, "draft");
  EXPECT_EQ(row.folder, "drafts");
  EXPECT_EQ(row.from, "a@x.test");
  EXPECT_EQ(row.from_name, "Name a");
  EXPECT_EQ(row.avatar_color, "#aa");
  EXPECT_EQ(row.to, "\"Dee Ray\" <dee@x.test>, eve@x.test");
  EXPECT_EQ(row.to_name, "Dee Ray");
  EXPECT_TRUE(row.outgoing);
  EXPECT_FALSE(row.pending);

  // A filter, an offset above zero and a label each keep device drafts off the page on their own,
  // so what remains comes from the server.
  for (const auto& narrowed :
       {page("drafts", "unread", std::nullopt, "a"), page("drafts", std::nullopt, std::nullopt, "a", std::nullopt, 1),
        page("drafts", std::nullopt, "Work", "a")}) {
    for (const auto& r : narrowed.rows) EXPECT_EQ(r.source, "server") << r.id;
  }
  EXPECT_EQ(page("drafts", std::nullopt, "Work", "a").total, 0u);
  // Without an account the draft of "b" joins in: three device drafts and two stored rows.
  EXPECT_EQ(page("drafts").rows.size(), 5u);
}

TEST_P(ListViews, SentListsScheduledThenOutboxThenSentMail) {
  account("a", 1);
  account("b", 2);
  message("sent-1", "a", "sent", NOW - 1000, "to_addr = 'bo@x.test'");
  message("sched-2", "a", "drafts", NOW, fmt::format("scheduled_at = {}, label = 'Work'", NOW + 2000));
  message("sched-1", "a", "drafts", NOW, fmt::format("scheduled_at = {}", NOW + 1000));
  message("bo-said", "a", "inbox", NOW - 5000, "from_addr = 'bo@x.test', from_name = 'Bo Li'");
  const std::string d1 = draft("a", "first", "the body of the first draft", NOW - 50);
  // The outbox rows are set up so that creation order and send_after order differ: queued, at NOW
  // + 9, is created before plain, at NOW + 7, and the expected list follows creation.
  outbox("o-refused", "a", d1, "refused", NOW + 5, 1, "null", "'The service said no.'");
  outbox("o-queued", "a", "gone", "queued", NOW + 9, 2, std::to_string(NOW + 86'400'000));
  outbox("o-sent", "a", "gone", "sent", NOW + 1, 3);
  outbox("o-other", "b", "gone", "queued", NOW + 1, 4);
  outbox("o-plain", "a", d1, "sending", NOW + 7, 5);

  const auto p = page("sent", std::nullopt, std::nullopt, "a");
  // Left out are the entry already in state "sent" and the one of account "b". The total of 6 is
  // two scheduled messages, three outbox entries and one sent message.
  EXPECT_EQ(ids(p), (Ids{"sched-1", "sched-2", "outbox:o-refused", "outbox:o-queued", "outbox:o-plain", "sent-1"}));
  EXPECT_EQ(p.total, 6u);
  const auto& refused = p.rows[2];
  EXPECT_EQ(refused.status, "failed");
  EXPECT_TRUE(refused.pending);
  EXPECT_EQ(refused.source, "outbox");
  // A refusal's error text takes the place of the draft's body as the snippet, although d1 has
  // one. The entry whose draft id matches nothing gets an empty snippet, and the one still sending
  // shows the body of d1.
  EXPECT_EQ(refused.snippet, "The service said no.");
  EXPECT_EQ(refused.subject, "out o-refused");
  EXPECT_EQ(refused.received_at, NOW + 5);
  EXPECT_EQ(refused.to_name, "Bo Li");
  // A sendAt in the payload is what makes this entry "scheduled", and the time shown is that one,
  // a day ahead, rather than its send_after. Without it, the state "sending" is shown as "queued".
  EXPECT_EQ(p.rows[3].status, "scheduled");
  EXPECT_EQ(p.rows[3].scheduled_at, NOW + 86'400'000);
  EXPECT_EQ(p.rows[3].snippet, "");
  EXPECT_EQ(p.rows[4].status, "queued");
  EXPECT_EQ(p.rows[4].snippet, "the body of the first draft");
  EXPECT_EQ(p.rows[5].to_name, "Bo Li");

  // A label narrows the scheduled rows too and leaves the outbox out.
  const auto labelled = page("sent", std::nullopt, "Work", "a");
  EXPECT_EQ(ids(labelled), Ids{"sched-2"});
  EXPECT_EQ(labelled.total, 1u);
  EXPECT_EQ(ids(page("sent", "unread", std::nullopt, "a")), Ids{});
}

TEST_P(ListViews, CountersLabelsAndOlderPages) {
  // With no account in the store even the counters are missing. Once an active account exists, the
  // five folders are listed with zeros, but asking for a locked or unknown account gives an empty
  // list again.
  EXPECT_EQ(nlohmann::json(page("inbox")).dump(),
            R"({"counts":[],"hasMore":false,"labels":[],"rows":[],"total":0,"unread":0})");
  account("a", 1);
  account("b", 2);
  account("c", 3, "locked");
  const auto empty = page("inbox");
  EXPECT_EQ(nlohmann::json(empty.counts).dump(),
            R"([{"count":0,"folder":"inbox"},{"count":0,"folder":"drafts"},{"count":0,"folder":"spam"},)"
            R"({"count":0,"folder":"scheduled"},{"count":0,"folder":"snoozed"}])");
  EXPECT_FALSE(empty.has_more);
  EXPECT_TRUE(page("inbox", std::nullopt, std::nullopt, "c").counts.empty());
  EXPECT_TRUE(page("inbox", std::nullopt, std::nullopt, "nobody").counts.empty());

  message("u1", "a", "inbox", 1, "unread = 1, label = 'Work'");
  message("u2", "b", "inbox", 2, "unread = 1, label = 'Work'");
  message("u3", "b", "inbox", 3, fmt::format("unread = 1, snoozed_until = {}", NOW + 1));
  // This snooze ends exactly at NOW, so u4 counts in the inbox while u3, a millisecond later,
  // counts as snoozed. With u1 and u2 the inbox comes to 3, and c1 is left out with its locked
  // account.
  message("u4", "a", "inbox", 4, fmt::format("unread = 1, snoozed_until = {}", NOW));
  message("s1", "a", "spam", 5, "unread = 1, label = 'Bills'");
  message("s2", "a", "spam", 6);
  message("d1", "a", "drafts", 7, fmt::format("scheduled_at = {}", NOW + 5));
  message("d2", "b", "drafts", 8);
  message("c1", "c", "inbox", 9, "unread = 1, label = 'Locked'");
  draft("a", "device", "", 10);
  const std::string refused = draft("a", "refused", "", 11);
  const std::string queued = draft("b", "queued", "", 12);
  // A draft whose outbox entry was refused still counts as a draft, but one that is queued does
  // not. Drafts therefore come to 3: the stored d2, "device" and "refused". For account "a" alone
  // they come to 2.
  outbox("o1", "a", refused, "refused", 1, 1);
  outbox("o2", "b", queued, "queued", 1, 2);
  // "Work" exists in two accounts with different colours, "Unused" is on no message and "Locked"
  // belongs to the locked account. The label list merges the first into one entry and omits the
  // other two.
  exec(
      "INSERT INTO labels (account_id, name, color) VALUES ('a', 'Work', '#bb0000'), ('b', 'Work', '#aa0000'), "
      "('a', 'Bills', '#00aa00'), ('a', 'Unused', '#000000'), ('c', 'Locked', '#111111')");
  exec(
      "INSERT INTO sync_state (account_id, folder, has_more) VALUES ('a', 'inbox', 0), ('b', 'inbox', 1), "
      "('a', 'spam', 0)");

  const auto all = page("inbox");
  EXPECT_EQ(nlohmann::json(all.counts).dump(),
            R"([{"count":3,"folder":"inbox"},{"count":3,"folder":"drafts"},{"count":1,"folder":"spam"},)"
            R"({"count":1,"folder":"scheduled"},{"count":1,"folder":"snoozed"}])");
  EXPECT_EQ(nlohmann::json(all.labels).dump(),
            R"([{"color":"#00aa00","name":"Bills"},{"color":"#aa0000","name":"Work"}])");
  // One account with older mail in the folder is enough: "b" has more in its inbox, so the
  // combined view does too, while "a" alone does not.
  EXPECT_TRUE(all.has_more);
  for (const auto& row : all.rows) {
    if (row.id == "u1") {
      // The row keeps the colour of its own account's label, although the merged label list shows
      // "Work" as #aa0000.
      EXPECT_EQ(row.label_color, "#bb0000");
    }
  }
  const auto only_a = page("inbox", std::nullopt, std::nullopt, "a");
  EXPECT_FALSE(only_a.has_more);
  EXPECT_EQ(nlohmann::json(only_a.labels).dump(),
            R"([{"color":"#00aa00","name":"Bills"},{"color":"#bb0000","name":"Work"}])");
  EXPECT_EQ(only_a.counts[1].count, 2u);
  EXPECT_FALSE(page("spam").has_more);
}

TEST_P(ListViews, AFailingStatementFailsTheWholeCall) {
  account("a", 1);
  // The inbox shows no device drafts, yet its page carries the drafts counter, so losing this
  // table has to fail that call as well instead of giving a page with a wrong count.
  exec("DROP TABLE draft_sync");
  for (const char* folder : {"drafts", "inbox"}) {
    auto out = list(ListQuery{std::nullopt, folder, std::nullopt, std::nullopt, {}, {}});
    ASSERT_FALSE(out) << folder;
    EXPECT_EQ(out.error().code, "storage");
  }
}

// ---- Local search

TEST_P(ListViews, SearchFindsPrefixesOfEveryWordInActiveAccounts) {
  account("a", 1);
  account("b", 2);
  account("c", 3, "locked");
  message("r1", "a", "inbox", 10, "", "quarterly report attached");
  message("r2", "b", "sent", 20, "to_addr = 'bo@x.test'", "reporting numbers");
  message("r3", "c", "inbox", 30, "", "report from a locked account");
  // Accents count: the accented word finds r4 alone and plain "ete" finds r5 alone, while upper
  // and lower case do not matter. This message is in trash, so a search in "starred" finds it
  // although the starred list would not show it.
  message("r4", "a", "trash", 40, "starred = 1", "report numbers \u00e9t\u00e9");
  message("r5", "a", "inbox", 40, fmt::format("snoozed_until = {}", NOW + 1000), "ete report");
  message("bo-said", "b", "inbox", 1, "from_addr = 'bo@x.test', from_name = 'Bo Li'", "hello");

  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, Ids>> cases = {
      {"report", std::nullopt, std::nullopt, {"r4", "r5", "r2", "r1"}},
      {"(report),", std::nullopt, std::nullopt, {"r4", "r5", "r2", "r1"}},
      {"REPORT numbers", std::nullopt, std::nullopt, {"r4", "r2"}},
      {"report", "b", std::nullopt, {"r2"}},
      {"report", "c", std::nullopt, {}},
      {"report", "nobody", std::nullopt, {}},
      {"report", std::nullopt, "inbox", {"r5", "r1"}},
      {"report", std::nullopt, "starred", {"r4"}},
      {"report", std::nullopt, "Sent", {}},
      {"\u00e9t\u00e9", std::nullopt, std::nullopt, {"r4"}},
      {"ete", std::nullopt, std::nullopt, {"r5"}},
      {"sender@x.test", "b", std::nullopt, {"r2", "bo-said"}},
      {"subject r1", std::nullopt, std::nullopt, {"r1"}},
      {"rep nothing", std::nullopt, std::nullopt, {}},
  };
  for (const auto& [text, account_id, folder, expected] : cases) {
    EXPECT_EQ(found(text, account_id, folder), expected) << text << " " << folder.value_or("-");
  }
  // Hits get the same recipient name lookup as list rows: r2 holds just an address, and the name
  // comes from the message "bo-said".
  auto rows = search("report", "b", std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].to_name, "Bo Li");
}

TEST_P(ListViews, SearchGivesTheTwoHundredNewestWithTiesSettledById) {
  account("a", 1);
  // Integer division puts the messages in pairs: m228 and m229 both get NOW + 114, and m230 stands
  // alone at NOW + 115. The zero-padded ids make text order agree with number order.
  exec(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 230) "
                  "INSERT INTO messages (id, account_id, folder, received_at) "
                  "SELECT printf('m%03d', i), 'a', 'inbox', {} + i / 2 FROM n",
                  NOW));
  exec(
      "INSERT INTO messages_fts (message_id, subject, people, snippet, body) "
      "SELECT id, 'common', '', '', '' FROM messages");
  const auto ids = found("common");
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids[0], "m230");
  EXPECT_EQ(ids[1], "m228");
  EXPECT_EQ(ids[2], "m229");
  // After m230 the pairs follow, lower id first, so position 199 is the first of the pair m030 and
  // m031. The limit splits that pair, which shows that ties are settled before the cut.
  EXPECT_EQ(ids[199], "m030");
}

TEST_P(ListViews, SearchTextWithoutATermReadsNothing) {
  // Neither the accounts nor the full-text index is looked at: both are gone here.
  exec("DROP TABLE accounts");
  exec("DROP TABLE messages_fts");
  for (const char* text : {"", "   ", "()", "\"*\" : ^ -- .", "(,) \x27 +"}) EXPECT_EQ(found(text), Ids{}) << text;
  // The counter-check: a text with a real word does reach the dropped tables and fails, so the
  // empty results above came without any read.
  EXPECT_EQ(search("word", std::nullopt, std::nullopt).error().code, "storage");
}

// ---- The arms (the engine's form: rpc calls it)

using ListArms = ListStore;

// Runs in the default form, since rpc calls reach the engine's own list and search. It covers what
// the typed calls skip: JSON arguments, null as an absent account, and the error for each bad
// argument.
TEST_F(ListArms, ReadTheirArgumentsAndAnswerJson) {
  account("a", 1);
  message("m1", "a", "inbox", 5, "", "hello world");
  auto listed = rpc::call(fx_.engine(), "list", Json::parse(R"({"query":{"folder":"inbox","limit":5}})"));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["rows"][0]["id"], "m1");
  EXPECT_EQ((*listed)["total"], 1);
  EXPECT_EQ((*listed)["counts"].size(), 5u);

  auto searched = rpc::call(fx_.engine(), "search", Json::parse(R"({"text":"hello","accountId":null})"));
  ASSERT_TRUE(searched) << searched.error().message;
  ASSERT_TRUE(searched->is_array());
  EXPECT_EQ((*searched)[0]["id"], "m1");
  // The raw string needs the delimiter j because the text itself contains a closing bracket
  // followed by a quote, which would end a plain raw string early. A text without a term answers
  // an empty array, not an error.
  EXPECT_EQ(rpc::call(fx_.engine(), "search", Json::parse(R"j({"text":"()"})j")).value(), Json::array());

  // The third entry is compared as the start of the message, so it pins which argument is blamed
  // and leaves the rest of the wording open.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"list", R"({"query":{"limit":5}})", "query: missing field `folder`"},
      {"list", R"({})", "query"},
      {"search", R"({"accountId":"a"})", "text"},
      {"search", R"({"text":"x","accountId":5})", "accountId"},
      {"search", R"({"text":"x","folder":true})", "folder"},
  };
  for (const auto& [method, args, key] : refused) {
    auto out = rpc::call(fx_.engine(), method, Json::parse(args));
    ASSERT_FALSE(out) << method << args;
    EXPECT_EQ(out.error().code, "bad_argument");
    EXPECT_TRUE(out.error().message.starts_with(key)) << out.error().message;
  }

  // A text past its bounds is refused before anything is read; one at them is searched.
  auto words = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "hello ";
    return out;
  };
  // Padded with spaces to exactly the byte limit while holding a single term, so one more space
  // tips it over.
  const std::string at_bytes = "hello" + std::string(MAX_SEARCH_TEXT_BYTES - 5, ' ');
  // One short term is searched as before (a text typed letter by letter starts with one); a phrase
  // counts by its last word ("hello.world" is long, "hello.h" short).
  for (const auto& text :
       {at_bytes, words(MAX_SEARCH_TERMS), words(MAX_SEARCH_TERMS - 1) + "h", std::string("he hello.world")}) {
    auto out = rpc::call(fx_.engine(), "search", {{"text", text}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)[0]["id"], "m1");
  }
  // With the index gone, a text that got past the checks would fail as "storage". The
  // "bad_argument" below therefore proves the refusal came first.
  exec("DROP TABLE messages_fts");
  // Length is checked before words: 60,000 words break both limits and the byte limit is reported.
  // Word length is counted in letters, not bytes, so "hé" is short at two letters although it
  // takes three bytes in UTF-8. Together with "hello.h", whose last word is "h", that makes two
  // short words.
  const std::vector<std::pair<std::string, std::string>> past = {
      {at_bytes + " ", "text: longer than 1024 bytes"},
      {words(MAX_SEARCH_TERMS + 1), "text: more than 8 words"},
      {"hello h e", "text: more than one word of fewer than 3 letters or digits"},
      {"hé hello.h", "text: more than one word of fewer than 3 letters or digits"},
      {words(60'000), "text: longer than 1024 bytes"},
  };
  for (const auto& [text, message] : past) {
    auto out = rpc::call(fx_.engine(), "search", {{"text", text}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "bad_argument");
    EXPECT_EQ(out.error().message, message);
  }
}

}  // namespace
}  // namespace kw::list
