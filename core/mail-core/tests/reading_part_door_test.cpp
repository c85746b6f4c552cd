// The part door of the "kw-part" scheme: the message's account must be on the device and active,
// then the part comes from its cached file or from the service.
#include "reading/reading_part_door.hpp"

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "signed_in_test.hpp"
#include "store/store.hpp"
#include "stored_parts.hpp"
#include "test_support.hpp"

namespace kw::reading {
namespace {

namespace fake = test::fake;

// Signs in and puts one message row into the local store, so the door can tell from the message id
// which account it belongs to. Each test then decides which parts have a cached file and how the
// service answers.
class PartDoorTest : public test::SignedInTest {
 public:
  void SetUp() override {
    serve_mail();
    boxes_.add(ann());
    open_signed_in();
    const std::string id =
        mail_->deliver("mb1", {.id = std::string(MESSAGE), .from = "bo@y.test", .subject = "Pictures"});
    // The fake's message is turned into a row and applied by hand. Without it the door would
    // answer not_found for MESSAGE, as it does for an unknown id.
    auto row = api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", id)));
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(store::apply_message_rows(engine().store(), "mb1", std::span(&*row, 1)));
  }
  void run(const std::string& sql) {
    auto db = engine().db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  void cache(const std::string& part, const std::string& type, const std::string& bytes) {
    test::store_cached_part(engine(), MESSAGE, part, type, bytes);
  }

  static constexpr std::string_view MESSAGE = "0b9a3c1e-5a6f-4f0e-9a51-2d8f7d2c4b10";
};

TEST_F(PartDoorTest, ServesTheCacheAndTheServiceOnlyForAnActiveAccount) {
  cache("p1", "image/png", "PNG bytes");
  // The handler puts the part's name in the body and uses image/gif, so an answer shows where it
  // came from: "PNG bytes" and image/png from the cache, "from p2" and image/gif from the service.
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part",
           [](const test::FakeRequest& r) { return fake::status(200, "from " + r.params.at("part"), "image/gif"); });

  auto cached = fetch_message_part(engine(), MESSAGE, "p1");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->bytes, "PNG bytes");
  EXPECT_EQ(cached->content_type, "image/png");
  auto fetched = fetch_message_part(engine(), MESSAGE, "p2");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->bytes, "from p2");
  EXPECT_EQ(fetched->content_type, "image/gif");

  // A locked or expired account shows nothing, not even what is cached, and asks the service
  // nothing; unlocked, it serves again.
  for (const std::string state : {"locked", "session_expired"}) {
    run("UPDATE accounts SET state = '" + state + "'");
    // The log still holds the p2 fetch from above; clearing it makes the count below cover just
    // the refused calls.
    fake_.clear_log();
    // p1 has a cached file and p2 has none. Both must be refused alike, so the account's state has
    // to be checked before the cache is used.
    for (const char* part : {"p1", "p2"}) {
      auto refused = fetch_message_part(engine(), MESSAGE, part);
      ASSERT_FALSE(refused) << state;
      EXPECT_EQ(refused.error().code, "account_locked");
    }
    EXPECT_EQ(fake_.request_count(), 0u) << state;
  }
  run("UPDATE accounts SET state = 'active'");
  EXPECT_TRUE(fetch_message_part(engine(), MESSAGE, "p1"));
}

TEST_F(PartDoorTest, UnknownMessagesAndFailingPartsAreCodedFailures) {
  struct Case {
    std::string message;
    std::string part;
    std::string code;
  };
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::error(404, "not_found", "No such part."));
  // An unknown id, an empty one and one with quotes in it must come back as a plain not_found, not
  // as another kind of failure.
  for (const Case& c : std::vector<Case>{
           {"no-such-message", "p1", "not_found"},
           {"", "p1", "not_found"},
           {"x' OR '1'='1", "p1", "not_found"},
           {std::string(MESSAGE), "missing", "not_found"},  // the service's answer
       }) {
    auto part = fetch_message_part(engine(), c.message, c.part);
    ASSERT_FALSE(part) << c.message;
    EXPECT_EQ(part.error().code, c.code) << c.message;
  }
}

}  // namespace
}  // namespace kw::reading
