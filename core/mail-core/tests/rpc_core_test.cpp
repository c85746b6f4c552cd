// The mail command and the arms of the engine core, on a real engine.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "diagnostics/diagnostics_internal.hpp"
#include "engine_fixture.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/rpc.hpp"
#include "rpc/rpc_arms.hpp"

namespace kw {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class RpcCore : public ::testing::Test {
 protected:
  test::EngineFixture fx;
  rpc::MailAnswer mail(const char* payload) { return rpc::mail(fx.engine(), Json::parse(payload)); }
  // A result as the page reads it.
  static Json result(const rpc::MailAnswer& answer) { return Json::parse(answer.text); }
};

TEST_F(RpcCore, NamesOffTheListAreRefusedWithoutALogLine) {
  test::CapturedLog log(log::Level::Trace);
  for (const char* name : {"List", "list "}) {
    auto out = rpc::mail(fx.engine(), Json{{"method", name}, {"args", Json::object()}});
    ASSERT_EQ(out.kind, rpc::MailAnswer::Kind::Err);
    EXPECT_EQ(out.value.dump(), Json({{"code", "unknown_method"},
                                      {"detail", nullptr},
                                      {"fields", Json::array()},
                                      {"kind", "Refused"},
                                      {"message", std::string("No such call: ") + name},
                                      {"retryAfterMs", nullptr}})
                                    .dump());
  }
  EXPECT_TRUE(log.lines().empty());
  // On the list: its arm's refusal is logged as a refused call.
  auto refused = mail(R"({"method":"filesList","args":{}})");
  ASSERT_EQ(refused.kind, rpc::MailAnswer::Kind::Err);
  EXPECT_EQ(refused.value["code"], "bad_argument");
  EXPECT_TRUE(log.contains("INFO  mail_core::rpc: call refused method=filesList"));
}

TEST_F(RpcCore, CallsAreTimedAndLoggedByOutcome) {
  test::CapturedLog log(log::Level::Debug);
  ASSERT_EQ(mail(R"({"method":"settings","args":{}})").kind, rpc::MailAnswer::Kind::Ok);
  EXPECT_THAT(log.lines().back(), ContainsRegex(R"(DEBUG mail_core::rpc: call method=settings ms=[0-9]+$)"));
  ASSERT_EQ(mail(R"({"method":"setSetting","args":{"key":"k"}})").kind, rpc::MailAnswer::Kind::Err);
  EXPECT_THAT(log.lines().back(), HasSubstr(R"(INFO  mail_core::rpc: call refused method=setSetting ms=)"));
  EXPECT_THAT(log.lines().back(),
              HasSubstr(R"(code=bad_argument reason="value: invalid type: found null, expected a string")"));

  test::CapturedLog quiet;  // info: a successful call writes nothing
  ASSERT_EQ(mail(R"({"method":"settings","args":{}})").kind, rpc::MailAnswer::Kind::Ok);
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(RpcGuard, AnExceptionEndsOnlyItsOwnCallWithTheInternalEnvelope) {
  // In a child, each call on a thread of its own as the shell's workers run them: an exception
  // that escaped a call there would end the whole process.
  const bool passed = test::run_in_child([] {
    test::EngineFixture fx;
    test::CapturedLog log;
    test::TempDir out;
    std::filesystem::create_symlink("loop", out / "loop");
    const std::string unexaminable = (out / "loop" / "x" / "logs.txt").string();
    grants::allow_write(unexaminable);
    const Json calls[] = {
        // A token that is no UTF-8 cannot be written as JSON: the library throws.
        {{"method", "setPushToken"}, {"args", {{"platform", "fcm"}, {"token", "tok-\xff-123456"}}}},
        // A granted path whose parent cannot be examined.
        {{"method", "saveLogs"}, {"args", {{"path", unexaminable}}}},
        {{"method", "settings"}, {"args", Json::object()}},
    };
    std::vector<rpc::MailAnswer> answers;
    for (const auto& payload : calls) {
      std::thread([&] { answers.push_back(rpc::mail(fx.engine(), payload)); }).join();
    }
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_EQ(answers[0].kind, rpc::MailAnswer::Kind::Err);
    EXPECT_EQ(answers[0].value, error::envelope(error::internal()));
    EXPECT_THAT(log.lines(),
                Contains(AllOf(HasSubstr("ERROR mail_core: ended by an exception door=rpc where=setPushToken "
                                         "exception=nlohmann::"),
                               HasSubstr("type_error"))));
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("UTF-8"))));
    ASSERT_EQ(answers[1].kind, rpc::MailAnswer::Kind::Err);
    EXPECT_EQ(answers[1].value["code"], "file");
    EXPECT_EQ(answers[1].value["message"],
              "A file on this device could not be used (Too many levels of symbolic links).");
    EXPECT_EQ(answers[2].kind, rpc::MailAnswer::Kind::Ok);
  });
  EXPECT_TRUE(passed);
}

TEST(CallLog, LevelFollowsTheKindOfFailure) {
  test::CapturedLog log(log::Level::Debug);
  auto failed = [](ErrorKind kind) {
    ApiError e = ApiError::new_("network", "Can't reach Kestrelwing.");
    e.kind = kind;
    return Result<Json>(fail(e));
  };
  rpc::log_call("list", 3, Json());
  rpc::log_call("refresh", 12, failed(ErrorKind::Network));
  rpc::log_call("refresh", 13, failed(ErrorKind::Server));
  for (ErrorKind kind : {ErrorKind::Auth, ErrorKind::RateLimited, ErrorKind::Validation, ErrorKind::Refused}) {
    rpc::log_call("signIn", 1, failed(kind));
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], testing::EndsWith("DEBUG mail_core::rpc: call method=list ms=3"));
  EXPECT_THAT(lines[1], HasSubstr("WARN  mail_core::rpc: call failed method=refresh ms=12 code=network reason="));
  EXPECT_THAT(lines[2], HasSubstr("WARN  mail_core::rpc: call failed method=refresh ms=13"));
  for (int i = 3; i < 7; ++i) EXPECT_THAT(lines[i], HasSubstr("INFO  mail_core::rpc: call refused method=signIn ms=1"));
}

TEST_F(RpcCore, TheFiveCoreArms) {
  auto settings = mail(R"({"method":"settings","args":null})");
  ASSERT_EQ(settings.kind, rpc::MailAnswer::Kind::Ok);
  EXPECT_EQ(result(settings), Json::object());

  auto missing = mail(R"({"method":"setSetting","args":{"key":"theme"}})");
  ASSERT_EQ(missing.kind, rpc::MailAnswer::Kind::Err);
  EXPECT_THAT(missing.value["message"].get<std::string>(), testing::StartsWith("value: "));
  auto set = mail(R"({"method":"setSetting","args":{"key":"theme","value":"dark"}})");
  ASSERT_EQ(set.kind, rpc::MailAnswer::Kind::Ok);
  EXPECT_TRUE(result(set).is_null());
  EXPECT_EQ(result(mail(R"({"method":"settings","args":{}})")), Json({{"theme", "dark"}}));

  auto info = mail(R"({"method":"diagnostics","args":{}})");
  ASSERT_EQ(info.kind, rpc::MailAnswer::Kind::Ok);
  EXPECT_EQ(result(info)["engineVersion"], "0.1.0");
  EXPECT_EQ(result(info).size(), 6u);

  auto saved = mail(R"({"method":"saveLogs","args":{"path":null}})");
  ASSERT_EQ(saved.kind, rpc::MailAnswer::Kind::Ok);
  EXPECT_TRUE(std::filesystem::exists(result(saved)["path"].get<std::string>()));
  EXPECT_EQ(result(saved).size(), 2u);
  auto ungranted = mail(R"({"method":"saveLogs","args":{"path":"/tmp/kw-not-chosen.txt"}})");
  ASSERT_EQ(ungranted.kind, rpc::MailAnswer::Kind::Err);
  EXPECT_EQ(ungranted.value["code"], "file");

  auto reported = mail(R"({"method":"reportError","args":{"message":"boom"}})");
  ASSERT_EQ(reported.kind, rpc::MailAnswer::Kind::Ok);
  auto records = diagnostics::list_crash_records(diagnostics::logs_dir_of(fx.data_dir()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second.source, "ui");
  EXPECT_EQ(records[0].second.backtrace, "");
  auto no_message = mail(R"({"method":"reportError","args":{"source":"javascript"}})");
  ASSERT_EQ(no_message.kind, rpc::MailAnswer::Kind::Err);
  EXPECT_THAT(no_message.value["message"].get<std::string>(), testing::StartsWith("message: "));
}

TEST_F(RpcCore, PlainTextRejectionsComeBeforeTheAllowList) {
  auto out = mail(R"({"method":"settings"})");
  ASSERT_EQ(out.kind, rpc::MailAnswer::Kind::Rejected);
  EXPECT_EQ(out.text, "invalid args `args` for command `mail`: command mail missing required key args");
}

}  // namespace
}  // namespace kw
