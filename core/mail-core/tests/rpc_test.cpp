#include "mail_core/rpc.hpp"

#include <set>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "rpc/rpc_args.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw {
namespace {

TEST(MailMethods, AllowListIsExactAndHasNoDuplicates) {
  const std::set<std::string_view> unique(rpc::MAIL_METHODS.begin(), rpc::MAIL_METHODS.end());
  EXPECT_EQ(unique.size(), rpc::MAIL_METHODS.size());
  for (std::string_view name : rpc::MAIL_METHODS) EXPECT_TRUE(rpc::is_mail_method(name)) << name;
  EXPECT_TRUE(rpc::is_mail_method("list"));
  for (const char* refused : {"List", "list ", " list", "", "lis", "listx", "constructor", "__proto__"}) {
    EXPECT_FALSE(rpc::is_mail_method(refused)) << refused;
  }
}

TEST(MailMethods, UnknownMethodEnvelope) {
  EXPECT_EQ(
      error::envelope(rpc::unknown_method("list ")).dump(),
      R"({"code":"unknown_method","detail":null,"fields":[],"kind":"Refused","message":"No such call: list ","retryAfterMs":null})");
  EXPECT_EQ(rpc::unknown_method("").message, "No such call: ");
}

TEST(MailRequest, PlainTextRejectionsOfTheFramework) {
  struct Case {
    const char* payload;
    const char* expected;  // "" = accepted
  };
  const Case cases[] = {
      {R"({"method":"list","args":{"x":1}})", ""},
      {R"({"method":"list","args":null})", ""},
      {R"({"method":"list","args":[1,2]})", ""},
      {R"({"args":{}})", "invalid args `method` for command `mail`: command mail missing required key method"},
      {R"({"method":5,"args":{}})",
       "invalid args `method` for command `mail`: invalid type: found an integer, expected a string"},
      {R"({"method":"list"})", "invalid args `args` for command `mail`: command mail missing required key args"},
      {R"([1])", "invalid args `method` for command `mail`: command mail missing required key method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = rpc::read_mail_request(Json::parse(c.payload));
    if (*c.expected == 0) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->method, "list");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

// The attachBytes step: strict standard base64 with padding, its refusal the decoder's text.
TEST(Base64, StrictDecodingWithTheDecodersTexts) {
  struct Case {
    const char* text;
    const char* expected;  // "ok:<bytes>" or the refusal message
  };
  const Case cases[] = {
      {"aGk=", "ok:hi"},
      {"", "ok:"},
      {"aGVsbG8=", "ok:hello"},
      {"aGVsbG8h", "ok:hello!"},
      {"aGVsbA==", "ok:hell"},
      {"aGk", "Invalid padding"},
      {"aG k", "Invalid symbol 32, offset 2."},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aGk==", "Invalid padding"},
      {"a", "Invalid input length: 1"},
      {"aGk=aGk=", "Invalid symbol 61, offset 3."},
      {"aG\nk=", "Invalid symbol 10, offset 2."},
      {"aGVsbA=", "Invalid padding"},
      {"a===", "Invalid symbol 61, offset 1."},
      {"aA==", "ok:h"},
      {"aG==", "Invalid last symbol 71, offset 1."},
      {"aGk=a", "Invalid symbol 97, offset 4."},
      {"aGVsbG8-", "Invalid symbol 45, offset 7."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = rpc::decode_attach_bytes(c.text);
    if (std::string_view(c.expected).starts_with("ok:")) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ("ok:" + *r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, "bad_argument");
      EXPECT_EQ(r.error().message, c.expected);
    }
  }
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

TEST(Dispatcher, ArmsAreExactlyAllowListedNames) {
  for (const auto& arm : rpc::arms()) {
    EXPECT_TRUE(rpc::is_mail_method(arm.name)) << arm.name;
    EXPECT_NE(arm.run, nullptr) << arm.name;
  }
}

// The allow-list and the dispatcher's table name the same methods.
TEST(Dispatcher, EveryAllowListedNameHasAnArm) {
  for (std::string_view name : rpc::MAIL_METHODS) {
    bool served = false;
    for (const auto& arm : rpc::arms()) served = served || arm.name == name;
    EXPECT_TRUE(served) << name;
  }
}

// An allow-listed name whose operation is not served answers "unknown_method" through the door,
// as a name off the list does.
TEST(Dispatcher, AllowListedNamesWithoutAnArmAnswerUnknownMethod) {
  test::EngineFixture fx;
  for (std::string_view name : rpc::MAIL_METHODS) {
    bool served = false;
    for (const auto& arm : rpc::arms()) served = served || arm.name == name;
    if (served) continue;
    SCOPED_TRACE(name);
    auto answer = rpc::mail(fx.engine(), Json{{"method", std::string(name)}, {"args", Json::object()}});
    ASSERT_EQ(answer.kind, rpc::MailAnswer::Kind::Err);
    EXPECT_EQ(answer.value, error::envelope(rpc::unknown_method(name)));
  }
}

TEST(Dispatcher, WholeMillisecondsAreTruncated) {
  using namespace std::chrono;
  EXPECT_EQ(rpc::whole_ms(nanoseconds(1'999'900)), 1u);
  EXPECT_EQ(rpc::whole_ms(nanoseconds(999'999)), 0u);
  EXPECT_EQ(rpc::whole_ms(milliseconds(3)), 3u);
  EXPECT_EQ(rpc::whole_ms(nanoseconds(-5)), 0u);
}

}  // namespace
}  // namespace kw
