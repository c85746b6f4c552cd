// Remote search: what is asked of each account, what is stored and what comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "changes/changes.hpp"
#include "mail_core/rpc.hpp"
#include "reading_fixture.hpp"

namespace kw::reading {
namespace {

namespace fake = test::fake;
using nlohmann::json;
using ::testing::ElementsAre;

// Works with two signed-in accounts, mb1 and mb2, so a search across both can be told from one
// narrowed to a single account.
class SearchTest : public ReadingTest {
 public:
  void SetUp() override {
    ReadingTest::SetUp();
    boxes_.add({.id = "mb2", .address = "bo@x.test", .password = "pw2", .display_name = "Bo", .color = ""});
    ASSERT_TRUE(auth::sign_in(engine(), "bo@x.test", "pw2", false));
    // On the service only: the search brings them.
    mail_->deliver("mb1", {.id = "s-old", .from = "cy@y.example", .subject = "Spring offer", .received_at = 1000});
    // Delivered after s-old but received later, so the order of delivery cannot pass for the order
    // of the results.
    mail_->deliver("mb1", {.id = "s-new", .from = "cy@y.example", .subject = "spring OFFER", .received_at = 3000});
    mail_->deliver("mb1", {.id = "s-sent",
                           .folder = "sent",
                           .from = "ann@x.test",
                           .to = "\"Dee Ray\" <dee@y.example>",
                           .subject = "Re: spring offer",
                           .received_at = 2000});
    mail_->deliver("mb1", {.id = "s-miss", .from = "cy@y.example", .subject = "Autumn", .received_at = 4000});
    mail_->deliver("mb2", {.id = "s-bo", .from = "cy@y.example", .subject = "Spring offer too", .received_at = 500});
    // Requests and events from the setup are dropped, so the tests count only what the search
    // itself causes.
    fake_.clear_log();
    drain();
  }
  std::vector<std::string> ids(const std::vector<list::MessageSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(SearchTest, ATextTooLongToSendIsRefusedByNameAndNothingIsAsked) {
  // 2u << 20 is 2,097,152 bytes. The length is checked before any request is built, hence the
  // empty request log below.
  auto refused = rpc::call(engine(), "searchRemote", {{"text", std::string(2u << 20, 's')}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_argument");
  EXPECT_EQ(refused.error().message, "text: too long to send to Kestrelwing");
  EXPECT_TRUE(requests("/mailbox/messages").empty());
}

TEST_F(SearchTest, EveryAccountIsAskedInTurnAndTheHitsComeBackAsStoredRows) {
  auto rows = search_remote(engine(), "spring offer", std::nullopt, std::nullopt);
  ASSERT_TRUE(rows) << rows.error().message;
  // Newest first by received_at: 3000, 2000, 1000, 500. The match ignores case, and s-sent is
  // found because all folders are searched. The newest message, s-miss at 4000, has another
  // subject.
  EXPECT_THAT(ids(*rows), ElementsAre("s-new", "s-sent", "s-old", "s-bo"));
  const auto asked = requests("/mailbox/messages");
  ASSERT_EQ(asked.size(), 2u);
  // Without a folder the query says folder=all, and both accounts get the same one.
  for (const auto& r : asked) EXPECT_EQ(r.query, "folder=all&search=spring+offer&limit=50");
  EXPECT_EQ((*rows)[1].to_name, std::optional<std::string>("Dee Ray")) << "outgoing rows are named";
  // Only the four hits are stored; s-miss stays on the service until the next search asks for it.
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE id LIKE 's-%'"), 4) << "stored like synced rows";
  EXPECT_TRUE(drain().empty()) << "no event";

  fake_.clear_log();
  auto answer = rpc::call(engine(), "searchRemote", {{"text", "autumn"}, {"accountId", "mb1"}, {"folder", "inbox"}});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0]["id"], "s-miss");
  // Naming an account narrows the search to one request, and mb2 is left alone.
  ASSERT_EQ(requests("/mailbox/messages").size(), 1u);
  EXPECT_EQ(requests("/mailbox/messages")[0].query, "folder=inbox&search=autumn&limit=50");
}

TEST_F(SearchTest, AnAccountThatIsNotActiveGivesNothingAndAsksNothing) {
  // An unknown account is a success with no rows, not an error.
  auto rows = search_remote(engine(), "spring", std::string("mb-unknown"), std::nullopt);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(SearchTest, TheFirstFailureEndsTheCallAndWhatCameBeforeStaysStored) {
  // mb1 is asked before mb2, so its three spring hits are already stored when mb2 fails. The
  // caller gets the error alone, not a partial list.
  mail_->fail_requests("mb2", fake::error(500, "server_error", "Something broke."));
  auto rows = search_remote(engine(), "spring", std::nullopt, std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code, "server_error");
  EXPECT_EQ(integer("SELECT count(*) FROM messages WHERE account_id = 'mb1' AND id LIKE 's-%'"), 3);
}

TEST_F(SearchTest, AHitWithAPendingChangeKeepsItsLocalState) {
  // The row has to be on the device before its flags can be changed.
  sync_row("s-new");
  ASSERT_EQ(integer("SELECT unread FROM messages WHERE id = 's-new'"), 1);
  const std::vector<std::string> marked{"s-new"};
  // The change is pending when the search brings the service's older state, and storing the hit
  // must not overwrite it.
  ASSERT_TRUE(changes::set_flags(engine(), marked, FlagChange{.unread = false}));
  auto rows = search_remote(engine(), "spring", std::string("mb1"), std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ((*rows)[0].id, "s-new");
  EXPECT_FALSE((*rows)[0].unread) << "the service still says unread";
}

}  // namespace
}  // namespace kw::reading
