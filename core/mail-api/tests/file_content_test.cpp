/*
 * Tests of downloading a file's content: first the parser that takes a name from a
 * Content-Disposition header, then the whole call against the loopback fake. A successful call
 * returns the headers' values at once and leaves the body to be pulled chunk by chunk. The
 * remaining tests cover fallbacks for odd headers, the mapping of an error status, and what is
 * logged. Log capture has to begin before the request it observes.
 */
#include "mail_api/file_content.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "endpoint_test.hpp"

namespace kw::api {
namespace {

namespace fake = test::fake;

// An extended filename* wins over filename in either order, unless its charset is not UTF-8 or its
// decoded bytes are not valid UTF-8; then the plain name is used. An empty value is passed over in
// favour of the next one.
TEST(FileContent, FileNameOfContentDisposition) {
  struct Case {
    const char* header;
    std::optional<std::string> name;
  };
  // Examples: %E2%82%AC%20 decodes to the three bytes of the euro sign and a space, while the
  // malformed %zz and %4 stay as written and + is not a space. Inside quotes a semicolon belongs
  // to the name and a backslash escape is undone; outer blanks are trimmed. The first piece is the
  // disposition type, so a lone "filename=x.pdf" yields no name.
  const Case cases[] = {
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf", "\xE2\x82\xAC rates.pdf"},
      {"attachment; filename=fallback.pdf; filename*=utf-8''real.pdf", "real.pdf"},
      {"attachment; filename*=utf-8''real.pdf; filename=fallback.pdf", "real.pdf"},
      {"attachment; filename*=iso-8859-1''a.pdf; filename=b.pdf", "b.pdf"},
      {"attachment; filename*=utf-8''%FF.pdf; filename=b.pdf", "b.pdf"},
      {"attachment; filename*=a%20b.pdf", "a b.pdf"},
      {"attachment; filename*=utf-8''%zz+%4.pdf", "%zz+%4.pdf"},
      {"attachment; filename*=; filename*=utf-8''second.pdf", "second.pdf"},
      {"attachment; filename=\"a;b.pdf\"", "a;b.pdf"},
      {"attachment; filename=\"say \\\"hi\\\".pdf\"", "say \"hi\".pdf"},
      {"attachment; filename=\"  padded.pdf  \"", "padded.pdf"},
      {"attachment; filename=  \"quoted.pdf\" trailing; x=1", "quoted.pdf"},
      {"attachment; filename=\"open.pdf", "open.pdf"},
      {"attachment; filename=a\"b=c.pdf", "a\"b=c.pdf"},
      {"attachment; FILENAME=x.pdf", "x.pdf"},
      {"attachment; \"filename\"=x.pdf", std::nullopt},
      {"filename=x.pdf", std::nullopt},
      {"attachment; filename=; filename=y.pdf", "y.pdf"},
      {"attachment; filename", std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename=caf\xE9.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disposition_filename(c.header), c.name) << c.header;
  }
}

class FileContentTest : public EndpointTest {};

// The id "a/b" must travel as one segment, a%2Fb. The content type is handed over exactly as
// received, with its capitals and charset parameter.
TEST_F(FileContentTest, SuccessHandsOverTheStreamAndTheHeaders) {
  fake_.on("GET", "/v1/mailbox/files/:id/content",
           fake::status(200, "hello", "Text/Plain; charset=utf-8")
               .header("Content-Disposition", "inline; filename*=UTF-8''h%C3%A9.txt"));
  auto download = file_content(*client_, "tok", "a/b");
  ASSERT_TRUE(download) << download.error().message;
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/files/a%2Fb/content");
  EXPECT_EQ(fake_.last().header("authorization"), "Bearer tok");
  EXPECT_EQ(download->content_type, "Text/Plain; charset=utf-8");
  EXPECT_EQ(download->filename, "h\xC3\xA9.txt");
  EXPECT_EQ(download->content_length, 5u);
  std::string body;
  // Each next() has three outcomes: an error, an empty optional at the end of the stream, or a
  // chunk. Hence the two dereferences when appending, and the break before the second.
  for (;;) {
    auto chunk = download->body.next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    body += **chunk;
  }
  EXPECT_EQ(body, "hello");
}

// The byte E9 in the type makes the whole value unusable, so the generic binary type replaces it.
// A chunked answer announces no length, which must show as none and not as 0. The file name is
// still read.
TEST_F(FileContentTest, TypeOutsideVisibleAsciiAndChunkedBodies) {
  fake_.on("GET", "/v1/mailbox/files/:id/content",
           fake::chunked({"ab", "cd"}, "image/p\xE9ng").header("Content-Disposition", "attachment; filename=x.png"));
  auto download = file_content(*client_, "tok", "f1");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->content_type, "application/octet-stream");
  EXPECT_EQ(download->content_length, std::nullopt);
  EXPECT_EQ(download->filename, "x.png");
}

TEST_F(FileContentTest, ErrorStatusWithRetryAfterAfterOneRequestLine) {
  // Debug level, so that a request line logged at a low level is captured too.
  test::CapturedLog log(log::Level::Debug);
  // Retry-After counts in seconds and the error in milliseconds, so "2" must come back as 2000.
  fake_.on("GET", "/v1/mailbox/files/:id/content", fake::status(404).retry_after("2"));
  auto download = file_content(*client_, "tok", "secret-id");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().code, "not_found");
  EXPECT_EQ(download.error().retry_after_ms, 2000u);
  int lines = 0;
  for (const auto& line : log.lines()) {
    // Other log lines are ignored; only those naming both the request and the module are examined.
    if (line.find("request") == std::string::npos || line.find("mail_api") == std::string::npos) continue;
    ++lines;
    // The line shows the route pattern in place of the real path, which keeps the file id out of
    // the log. The id was chosen so that a leak would be easy to find.
    EXPECT_NE(line.find("path=/mailbox/files/:id/content"), std::string::npos) << line;
    EXPECT_NE(line.find("status=404"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-id"), std::string::npos) << line;
    EXPECT_EQ(line.find("method"), std::string::npos) << line;
  }
  // Without this count the test would pass even if no line had been logged, since the loop would
  // check nothing.
  EXPECT_EQ(lines, 1);
}

TEST_F(FileContentTest, NoAnswerIsANetworkErrorWithoutALogLine) {
  test::CapturedLog log(log::Level::Debug);
  // A client of its own, aimed at a loopback port where the test relies on nothing listening. The
  // fixture's fake is not used.
  auto made = ApiClient::create("http://127.0.0.1:9/v1");
  ASSERT_TRUE(made);
  auto download = file_content(**made, "tok", "f1");
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().code, "network");
  // Other lines may be logged, but none may mention the route. An empty log passes as well.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("mailbox/files"), std::string::npos) << line;
}

}  // namespace
}  // namespace kw::api
