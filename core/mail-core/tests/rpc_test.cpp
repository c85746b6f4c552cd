#include "mail_core/rpc.hpp"

#include <algorithm>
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

// Each row's keys are the ones its readers read: an argument left out (or null) is refused
// exactly when the row calls it required, and every refusal of a wrongly typed value names the
// row's key. Only arguments of any JSON value accept all of them.
TEST(MethodTable, RowsDeclareTheKeysTheirReadersRead) {
  const Json wrong[] = {Json(7), Json(true), Json::array(), Json::object()};
  for (const auto& arm : rpc::arms()) {
    for (const auto& spec : arm.args()) {
      SCOPED_TRACE(std::string(arm.name) + " " + std::string(spec.key));
      const std::string prefix = std::string(spec.key) + ": ";
      for (const Json& left_out : {Json::object(), Json{{spec.key, nullptr}}}) {
        auto read = spec.check(left_out, spec.key);
        EXPECT_EQ(!read.has_value(), spec.required);
        if (!read) {
          EXPECT_TRUE(read.error().message.starts_with(prefix)) << read.error().message;
        }
      }
      bool refused = false;
      for (const Json& value : wrong) {
        auto read = spec.check(Json{{spec.key, value}}, spec.key);
        if (read) continue;
        refused = true;
        EXPECT_EQ(read.error().code, "bad_argument");
        EXPECT_TRUE(read.error().message.starts_with(prefix)) << read.error().message;
      }
      EXPECT_EQ(refused, spec.type != "JSON" && spec.type != "data");
    }
  }
}

// The lookup finds every row, and a call without arguments is refused for the row's first required
// argument (none of these reach an operation).
TEST(MethodTable, ACallWithoutArgumentsNamesItsFirstRequiredKey) {
  test::EngineFixture fx;
  std::size_t checked = 0;
  for (const auto& arm : rpc::arms()) {
    const auto specs = arm.args();
    const auto first = std::find_if(specs.begin(), specs.end(), [](const rpc::ArgSpec& s) { return s.required; });
    if (first == specs.end()) continue;
    SCOPED_TRACE(arm.name);
    ++checked;
    for (const Json& args : {Json::object(), Json(), Json::array({1})}) {
      auto r = rpc::dispatch(fx.engine(), arm.name, args);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, "bad_argument");
      EXPECT_TRUE(r.error().message.starts_with(std::string(first->key) + ": ")) << r.error().message;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(MethodTable, DescribesEachMethodWithItsArgumentsInReadingOrder) {
  const Json described = rpc::describe_methods();
  ASSERT_EQ(described.size(), rpc::MAIL_METHODS.size());
  for (std::size_t i = 0; i < described.size(); ++i) EXPECT_EQ(described[i]["name"], rpc::MAIL_METHODS[i]);
  EXPECT_EQ(described[0], Json::parse(R"({"name":"accounts","args":[]})"));
  EXPECT_EQ(described[2], Json::parse(R"({"name":"signInAny","args":[
      {"name":"email","type":"text?","required":false},{"name":"password","type":"text?","required":false},
      {"name":"code","type":"text?","required":false},{"name":"askPassword","type":"bool?","required":false}]})"));
  EXPECT_EQ(described[46], Json::parse(R"({"name":"removeAttachment","args":[
      {"name":"draftId","type":"text","required":true},{"name":"index","type":"index","required":true}]})"));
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
