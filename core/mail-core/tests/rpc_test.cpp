#include "mail_core/rpc.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

namespace kw {
namespace {

TEST(MailMethods, AllowListIsExactAndHasNoDuplicates) {
  const std::set<std::string_view> unique(shell::MAIL_METHODS.begin(), shell::MAIL_METHODS.end());
  EXPECT_EQ(unique.size(), 87u);
  EXPECT_EQ(shell::MAIL_METHODS.front(), "accounts");
  EXPECT_EQ(shell::MAIL_METHODS.back(), "downloadAppUpdate");
  EXPECT_TRUE(rpc::is_mail_method("list"));
  for (const char* refused : {"List", "list ", " list", "", "lis", "listx", "constructor", "__proto__"}) {
    EXPECT_FALSE(rpc::is_mail_method(refused)) << refused;
  }
}

TEST(MailMethods, UnknownMethodEnvelope) {
  EXPECT_EQ(error::envelope(rpc::unknown_method("list ")).dump(),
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

TEST(Rfc3339, FractionOnlyAsLongAsNeeded) {
  const std::int64_t t = 1740823200;  // 2025-03-01T10:00:00Z
  EXPECT_EQ(rpc::rfc3339_text(t, 0), "2025-03-01T10:00:00Z");
  EXPECT_EQ(rpc::rfc3339_text(t, 120'000'000), "2025-03-01T10:00:00.120Z");
  EXPECT_EQ(rpc::rfc3339_text(t, 5'000), "2025-03-01T10:00:00.000005Z");
  EXPECT_EQ(rpc::rfc3339_text(t, 1), "2025-03-01T10:00:00.000000001Z");
  EXPECT_EQ(rpc::rfc3339_text(0, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rpc::rfc3339_text(-1, 0), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rpc::rfc3339_text(951782400, 0), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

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

TEST(Base64, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len < 10; ++len) {
    const std::string part = all.substr(0, len);
    auto back = rpc::base64_decode(rpc::base64_encode(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, part);
  }
  EXPECT_EQ(rpc::base64_encode("hi"), "aGk=");
  EXPECT_EQ(*rpc::base64_decode(rpc::base64_encode(all)), all);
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

// The allow-listed names the dispatcher does not serve yet; they answer "unknown_method" until
// their operations land. This list shrinks to nothing.
TEST(Dispatcher, AllowListedNamesWithoutAnArm) {
  std::vector<std::string_view> missing;
  for (std::string_view name : shell::MAIL_METHODS) {
    bool served = false;
    for (const auto& arm : rpc::arms()) served = served || arm.name == name;
    if (!served) missing.push_back(name);
  }
  std::string listed;
  for (auto name : missing) listed += std::string(name) + " ";
  std::cout << "[ unserved ] " << missing.size() << " of 87: " << listed << "\n";
  EXPECT_EQ(missing.size() + rpc::arms().size(), 87u);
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
