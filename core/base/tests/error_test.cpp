/*
 * Pins the texts and shapes in which failures leave the core. ApiError values are built by their
 * constructors or by error::guard, then checked field by field or as the JSON that error::envelope
 * makes of them. The guard test also reads the captured log, since an escaped exception has to
 * leave its type there and its text nowhere.
 */
#include "kw_base/error.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "captured_log.hpp"

namespace kw {
namespace {

// The page tells failures apart by the envelope's kind.
TEST(ErrorKind, EachKindReachesThePageByItsName) {
  // Each kind is checked through both envelope() and kind_name(), so the two cannot drift apart. A
  // new kind needs its own row here, since nothing walks the enum.
  const std::pair<ErrorKind, const char*> kinds[] = {
      {ErrorKind::Network, "Network"},       {ErrorKind::Auth, "Auth"},       {ErrorKind::RateLimited, "RateLimited"},
      {ErrorKind::Validation, "Validation"}, {ErrorKind::Refused, "Refused"}, {ErrorKind::Server, "Server"}};
  for (const auto& [kind, name] : kinds) {
    ApiError e = ApiError::new_("x", "y");
    e.kind = kind;
    EXPECT_EQ(error::envelope(e)["kind"], name);
    EXPECT_EQ(kind_name(kind), name);
  }
}

TEST(ApiError, ConstructorsGiveExactTexts) {
  struct Case {
    ApiError error;
    ErrorKind kind;
    const char* code;
    const char* message;
  };
  // The cause goes in parentheses inside the message, and detail stays empty. Apart from new_,
  // whose code and message come from the caller, each constructor fixes its own code.
  const Case cases[] = {
      {ApiError::new_("not_found", "That message is gone."), ErrorKind::Refused, "not_found", "That message is gone."},
      {ApiError::file(std::make_error_code(std::errc::no_such_file_or_directory)), ErrorKind::Refused, "file",
       "A file on this device could not be used (No such file or directory)."},
      {ApiError::storage("file is not a database"), ErrorKind::Refused, "storage",
       "The mail database on this device could not be read (file is not a database)."},
      {ApiError::data("expected value at line 1 column 1"), ErrorKind::Refused, "data",
       "Stored data could not be read (expected value at line 1 column 1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_TRUE(c.error.fields.empty());
    EXPECT_FALSE(c.error.detail.has_value());
    EXPECT_FALSE(c.error.retry_after_ms.has_value());
  }
}

TEST(ApiError, ValidationTakesFirstMessageAndKeepsAllFields) {
  // An empty list must not be read for its first element: the message is then empty, but the kind
  // and code stay the same.
  const auto empty = error::validation({});
  EXPECT_EQ(empty.kind, ErrorKind::Validation);
  EXPECT_EQ(empty.code, "validation");
  EXPECT_EQ(empty.message, "");
  EXPECT_TRUE(empty.fields.empty());

  const auto two = error::validation({"Enter an address.", "Enter a password."});
  EXPECT_EQ(two.kind, ErrorKind::Validation);
  EXPECT_EQ(two.message, "Enter an address.");
  EXPECT_EQ(two.fields, (std::vector<std::string>{"Enter an address.", "Enter a password."}));
  EXPECT_FALSE(two.detail.has_value());
  EXPECT_FALSE(two.retry_after_ms.has_value());
}

TEST(ErrorEnvelope, SixKeysInByteOrderWithNulls) {
  const auto env = error::envelope(ApiError::storage("disk I/O error"));
  // The whole dump is compared, so a renamed key, a changed order or a null left out fails the
  // test. Absent detail and retryAfterMs are written as null, and empty fields as [].
  EXPECT_EQ(env.dump(),
            R"({"code":"storage","detail":null,"fields":[],"kind":"Refused",)"
            R"("message":"The mail database on this device could not be read (disk I/O error).","retryAfterMs":null})");

  // new_ gives the kind Refused, so the rate limit has to be set by hand before the envelope is
  // made.
  ApiError limited = ApiError::new_("rate_limited", "Slow down.");
  limited.kind = ErrorKind::RateLimited;
  limited.retry_after_ms = 2500;
  limited.detail = nlohmann::json{{"retryAfterMs", 2500}};
  const auto env2 = error::envelope(limited);
  EXPECT_EQ(env2["kind"], "RateLimited");
  EXPECT_EQ(env2["retryAfterMs"], 2500);
  EXPECT_EQ(env2["detail"]["retryAfterMs"], 2500);
}

TEST(ErrorGuard, AnEscapedExceptionBecomesTheInternalErrorAndLogsOnlyItsType) {
  test::CapturedLog log;
  // The thrown types differ on purpose: a standard exception, one from the JSON library, one whose
  // text also carries a path or error code, and an int that has no what() at all.
  struct Case {
    const char* type;  // as the line names it, up to the library's inline namespaces
    std::function<void()> raise;
  };
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("pw-in-the-text"); }},
      {"detail::type_error", [] { (void)nlohmann::json(1).get<std::string>(); }},
      {"filesystem_error",
       [] { throw std::filesystem::filesystem_error("pw-in-the-text", std::make_error_code(std::errc::io_error)); }},
      {"int", [] { throw 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Result<int> r = error::guard("test", "the place", [&]() -> Result<int> {
      c.raise();
      return 1;
    });
    ASSERT_FALSE(r);
    // The caller gets the same internal error whatever was thrown, so nothing of the cause reaches
    // the page.
    EXPECT_EQ(r.error(), error::internal());
    // Each case reads the newest line, so the guard must log before it returns.
    const std::string line = log.lines().back();
    EXPECT_NE(line.find("ERROR mail_core: ended by an exception door=test where=\"the place\" exception="),
              std::string::npos)
        << line;
    // Only the end of the line is compared, because the library may put a version namespace inside
    // the full type name. It also proves that no exception text follows the type.
    EXPECT_TRUE(line.ends_with(c.type)) << line;
  }
  EXPECT_FALSE(log.contains("pw-in-the-text"));
  EXPECT_EQ(error::envelope(error::internal()).dump(),
            R"({"code":"internal","detail":null,"fields":[],"kind":"Server",)"
            R"("message":"Something went wrong in Kestrelwing Mail. Try again.","retryAfterMs":null})");
  // A body that does not throw has its result passed through unchanged.
  EXPECT_EQ(error::guard("test", "fine", [] { return Result<int>(3); }), Result<int>(3));
}

}  // namespace
}  // namespace kw
