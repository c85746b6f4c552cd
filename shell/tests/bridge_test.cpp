// The bridge's door without a window: reading posted messages (the nonce, hostile JSON, the
// shapes of a call), the user script it injects, and the last guard that turns an escaped
// exception into the "internal" rejection.
#include "window/bridge.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "kw_base/json.hpp"

namespace {

using kw::Json;
using namespace kw::shell;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string NONCE(64, 'a');

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadMessage, OnlyTextsWithThisLoadsNonceAreAnswered) {
  const std::string call = R"({"cmd":"api_origin","args":{}})";
  std::string near = NONCE;
  near.back() = 'b';
  const struct {
    std::string text;
    std::string nonce;
  } unanswered[] = {
      {call, NONCE},                        // a frame that knows the format but not the nonce
      {near + call, NONCE},                 // one character off
      {NONCE.substr(0, 63) + call, NONCE},  // a shorter prefix
      {"", NONCE},                          // nothing, or a value that is not text
      {NONCE + call, ""},                   // no randomness: no nonce, so nothing is answered
      {call, ""},
  };
  for (const auto& c : unanswered)
    EXPECT_TRUE(std::holds_alternative<Unanswered>(read_message(c.text, c.nonce))) << c.text;

  PageMessage read = read_message(NONCE + call, NONCE);
  ASSERT_TRUE(std::holds_alternative<Invocation>(read));
  const auto& invocation = std::get<Invocation>(read);
  EXPECT_EQ(invocation.name, "api_origin");
  EXPECT_EQ(invocation.args, Json::object());
  EXPECT_EQ(invocation.window_label, "main");
  EXPECT_TRUE(invocation.local_origin);
}

TEST(ReadMessage, ShapesOfACall) {
  const struct {
    std::string body;
    std::optional<Json> args;  // none: refused with "invalid command message"
  } cases[] = {
      {R"({"cmd":"mail","args":{"method":"settings","args":[1,{"a":null}]}})",
       Json{{"method", "settings"}, {"args", Json::array({1, Json{{"a", nullptr}}})}}},
      {R"({"cmd":"mail"})", Json::object()},  // absent args read as {}
      {R"({"cmd":"mail","args":null})", Json(nullptr)},
      {R"({"cmd":"mail","args":"text"})", Json("text")},
      {R"({"args":{}})", std::nullopt},
      {R"({"cmd":5,"args":{}})", std::nullopt},
      {R"(["mail",{}])", std::nullopt},
      {R"("mail")", std::nullopt},
  };
  for (const auto& c : cases) {
    PageMessage read = read_message(NONCE + c.body, NONCE);
    if (c.args) {
      ASSERT_TRUE(std::holds_alternative<Invocation>(read)) << c.body;
      EXPECT_EQ(std::get<Invocation>(read).args, *c.args) << c.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<Answer>(read)) << c.body;
      EXPECT_FALSE(std::get<Answer>(read).ok);
      EXPECT_EQ(std::get<Answer>(read).value, "invalid command message") << c.body;
    }
  }
}

void expect_bad_argument(const PageMessage& read, const std::string& what) {
  ASSERT_TRUE(std::holds_alternative<Answer>(read)) << what;
  const Answer& answer = std::get<Answer>(read);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "bad_argument") << what;
  EXPECT_EQ(answer.value["kind"], "Refused") << what;
  EXPECT_TRUE(answer.value["message"].get<std::string>().starts_with("args: ")) << answer.value;
}

TEST(ReadMessage, TextTheJsonEntryRefusesIsABadArgument) {
  // What the page's script cannot send but a hand-made post can: broken JSON, a lone surrogate
  // (which no UTF-8 text can carry), a value cut short. None of the text comes back.
  for (std::string body : {std::string("{\"cmd\":\"mail\",\"args\":"), std::string(R"({"cmd":"mail","args":"\ud800"})"),
                           std::string("{not json secret-42}"), std::string()}) {
    PageMessage read = read_message(NONCE + body, NONCE);
    expect_bad_argument(read, body);
    if (std::holds_alternative<Answer>(read)) {
      EXPECT_THAT(std::get<Answer>(read).value.dump(), Not(HasSubstr("secret-42")));
    }
  }
}

TEST(ReadMessage, ArgumentsNestedTooDeeplyAreRefusedWithoutCrashing) {
  for (int depth : {300, 100'000}) {
    const std::string body = R"({"cmd":"mail","args":{"method":"settings","args":)" + nested(depth) + "}}";
    expect_bad_argument(read_message(NONCE + body, NONCE), std::to_string(depth) + " deep");
  }
  // Just inside the limit the call goes on, its arguments moved, not copied.
  const std::string body = R"({"cmd":"mail","args":)" + nested(200) + "}";
  EXPECT_TRUE(std::holds_alternative<Invocation>(read_message(NONCE + body, NONCE)));
}

TEST(BridgeScript, CarriesTheNonceOnlyInItsClosure) {
  const std::string script = bridge_script(NONCE);
  EXPECT_THAT(script, Not(HasSubstr("@KW_NONCE@")));
  EXPECT_THAT(script, HasSubstr("const nonce = \"" + NONCE + "\";"));
  EXPECT_THAT(script, HasSubstr("window.top !== window"));  // the top frame only
  EXPECT_THAT(script, Not(HasSubstr("document.")));         // never written into the DOM
}

TEST(Guard, AnEscapedExceptionBecomesTheInternalRejection) {
  kw::test::CapturedLog log;
  std::vector<Answer> answers;
  Responder respond = [&](Answer a) { answers.push_back(std::move(a)); };

  guarded("plugin:dialog|open", respond, [] { throw std::runtime_error("secret-text-1234 in a library message"); });
  guarded("mail", respond, [] { throw 42; });
  guarded("api_origin", respond, [&] { respond(Answer::resolve("fine")); });  // nothing escapes: one answer

  ASSERT_EQ(answers.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_FALSE(answers[i].ok);
    EXPECT_EQ(answers[i].value, Json({{"code", "internal"},
                                      {"detail", nullptr},
                                      {"fields", Json::array()},
                                      {"kind", "Server"},
                                      {"message", "Something went wrong in Kestrelwing Mail. Try again."},
                                      {"retryAfterMs", nullptr}}));
  }
  EXPECT_EQ(answers[2].value, "fine");
  EXPECT_TRUE(log.contains("std::runtime_error"));
  EXPECT_TRUE(log.contains("plugin:dialog|open"));
  EXPECT_TRUE(log.contains("exception=int"));
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("secret-text-1234")));
}

TEST(Guard, AResponderThatThrowsToo) {
  // The guard's own answer fails as well: the call is given up, the program goes on.
  Responder broken = [](Answer) { throw std::bad_alloc(); };
  guarded("mail", broken, [] { throw std::runtime_error("first"); });
  SUCCEED();
}

}  // namespace
