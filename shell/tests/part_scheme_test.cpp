// The "kw-part" scheme without a window: the URL forms, and the answers of the task body against
// the real store, the engine's worker pool and a fake service.
#include "window/part_scheme.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "captured_log.hpp"
#include "signed_in_test.hpp"
#include "store/store.hpp"
#include "stored_parts.hpp"
#include "test_support.hpp"

namespace kw::shell {
namespace {

namespace fake = test::fake;

TEST(PartUrl, PrefixesAreStrippedAndThePathSplit) {
  struct Case {
    std::string uri;
    std::string path;
    PartRef ref;
  };
  const std::vector<Case> cases = {
      {"kw-part://m1/p1", "m1/p1", {"m1", "p1"}},
      {"kw-part://localhost/m1/p1", "m1/p1", {"m1", "p1"}},
      {"http://kw-part.localhost/m1/p1", "m1/p1", {"m1", "p1"}},
      {"https://kw-part.localhost/m1/p1", "m1/p1", {"m1", "p1"}},
      // Each prefix as often as it repeats, in the fixed order (a later one does not bring back
      // an earlier one).
      {"kw-part://localhost/kw-part://localhost/m1/p1", "m1/p1", {"m1", "p1"}},
      {"kw-part://kw-part://localhost/m1/p1", "localhost/m1/p1", {"localhost", "m1"}},
      {"https://kw-part.localhost/kw-part://m1/p1", "kw-part://m1/p1", {"kw-part:", "m1"}},
      {"http://kw-part.localhost/https://kw-part.localhost/m1/p1", "m1/p1", {"m1", "p1"}},
      // Doubled slashes and extra pieces.
      {"kw-part:////m1//p1", "//m1//p1", {"m1", "p1"}},
      {"kw-part://m1/p1/extra/more", "m1/p1/extra/more", {"m1", "p1"}},
      // Missing pieces are empty.
      {"kw-part://", "", {"", ""}},
      {"kw-part://m1", "m1", {"m1", ""}},
      {"kw-part://m1/", "m1/", {"m1", ""}},
      // A query stays in the piece it follows; nothing is percent-decoded.
      {"kw-part://m1/p1?size=2", "m1/p1?size=2", {"m1", "p1?size=2"}},
      {"kw-part://m%2F1/p%201", "m%2F1/p%201", {"m%2F1", "p%201"}},
      // Other schemes are left as they are.
      {"file:///etc/passwd", "file:///etc/passwd", {"file:", "etc"}},
  };
  for (const Case& c : cases) {
    const std::string path = strip_part_prefixes(c.uri);
    EXPECT_EQ(path, c.path) << c.uri;
    EXPECT_EQ(split_part_path(path), c.ref) << c.uri;
  }
}

// The engine on the fake service with one stored message of an active account.
class PartServing : public test::SignedInTest {
 public:
  void SetUp() override {
    serve_mail();
    boxes_.add(ann());
    open_signed_in();
    engine_ = fx_->shared();
    const std::string id = mail_->deliver("mb1", {.id = std::string(MESSAGE), .from = "bo@y.test", .subject = "Hi"});
    auto row = api::MessageRow::deserialize(mail_->row_json("mb1", *mail_->message("mb1", id)));
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(store::apply_message_rows(engine_->store(), "mb1", std::span(&*row, 1)));
  }

  void run(const std::string& sql) {
    auto db = engine_->db();
    ASSERT_TRUE(db.exec(sql)) << sql;
  }
  void cache(const std::string& part, const std::string& type, const std::string& bytes) {
    test::store_cached_part(*engine_, MESSAGE, part, type, bytes);
  }
  // The answers of one request, as the recording responder saw them.
  std::vector<PartResponse> serve(const std::string& uri) {
    std::vector<PartResponse> answers;
    serve_part_request(strip_part_prefixes(uri), engine_, [&](PartResponse r) { answers.push_back(std::move(r)); });
    return answers;
  }

  static constexpr std::string_view MESSAGE = "0b9a3c1e-5a6f-4f0e-9a51-2d8f7d2c4b10";
  std::shared_ptr<Engine> engine_;
};

void expect_not_found(const std::vector<PartResponse>& answers, const std::string& what) {
  ASSERT_EQ(answers.size(), 1u) << what;
  EXPECT_EQ(answers[0].status, 404) << what;
  EXPECT_TRUE(answers[0].headers.empty()) << what;
  EXPECT_TRUE(answers[0].body.empty()) << what;
}

TEST_F(PartServing, EveryFormServesTheSameBytesWithExactlyThreeHeaders) {
  cache("p1", "image/png", std::string("\x89PNG\r\n\x1a\n\0bytes", 14));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "image/png"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  const std::string m(MESSAGE);
  for (const std::string& uri : {"kw-part://" + m + "/p1", "kw-part://localhost/" + m + "/p1",
                                 "http://kw-part.localhost/" + m + "/p1", "https://kw-part.localhost/" + m + "/p1"}) {
    auto answers = serve(uri);
    ASSERT_EQ(answers.size(), 1u) << uri;
    EXPECT_EQ(answers[0].status, 200) << uri;
    EXPECT_EQ(answers[0].headers, headers) << uri;
    EXPECT_EQ(answers[0].body, std::string("\x89PNG\r\n\x1a\n\0bytes", 14)) << uri;
  }
}

TEST_F(PartServing, FailuresAreAnEmpty404ThatNothingLogs) {
  cache("p1", "image/png", "png");
  cache("bad", "image/png\r\nSet-Cookie: a=b", "png");
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::error(500, "server", "Broken."));
  const std::string m(MESSAGE);
  test::CapturedLog log(log::Level::Debug);
  expect_not_found(serve("kw-part://no-such-message/p1"), "unknown message");
  expect_not_found(serve("kw-part://"), "no message id");
  expect_not_found(serve("kw-part://" + m + "/not-cached"), "service failure");
  // A stored type that cannot stand in a header is refused, and serving goes on.
  expect_not_found(serve("kw-part://" + m + "/bad"), "line break in the type");
  EXPECT_EQ(serve("kw-part://" + m + "/p1").at(0).status, 200);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("kestrelwing_mail_lib"), std::string::npos) << line;
    EXPECT_EQ(line.find("mail_core::reading"), std::string::npos) << line;
  }

  // A locked account shows nothing, even from the cache; unlocked, the part is served again.
  run("UPDATE accounts SET state = 'locked'");
  expect_not_found(serve("kw-part://" + m + "/p1"), "locked");
  run("UPDATE accounts SET state = 'active'");
  EXPECT_EQ(serve("kw-part://" + m + "/p1").at(0).status, 200);
}

TEST_F(PartServing, TwelveRequestsOfOneMessageRunAtOnce) {
  // The service answers none of them until all twelve are open: with any queue in between, no
  // request would be answered at all (the guard only ends a broken run).
  constexpr int PARALLEL = 12;
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", [&](const test::FakeRequest& r) {
    std::unique_lock lock(mu);
    ++open;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return open >= PARALLEL; })) {
      return fake::status(503);
    }
    return fake::status(200, "part " + r.params.at("part"), "image/jpeg");
  });
  std::mutex answers_mu;
  std::condition_variable answered;
  std::map<std::string, PartResponse> answers;
  for (int i = 0; i < PARALLEL; ++i) {
    const std::string part = "p" + std::to_string(i);
    engine_->workers().submit([&, part] {
      serve_part_request(std::string(MESSAGE) + "/" + part, engine_, [&, part](PartResponse r) {
        std::lock_guard lock(answers_mu);
        answers[part] = std::move(r);
        answered.notify_all();
      });
    });
  }
  std::unique_lock lock(answers_mu);
  ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(90), [&] { return answers.size() == PARALLEL; }));
  for (int i = 0; i < PARALLEL; ++i) {
    const std::string part = "p" + std::to_string(i);
    EXPECT_EQ(answers[part].status, 200) << part;
    EXPECT_EQ(answers[part].body, "part " + part);
  }
}

}  // namespace
}  // namespace kw::shell
