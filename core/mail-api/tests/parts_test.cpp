/*
 * Checks fetching one part of a message as raw bytes, either whole through part or piece by piece
 * through part_download. Each test registers an answer on the fixture's fake_, makes the call
 * through client_ and compares the content type, bytes or error, and where it matters the request
 * that arrived. Both calls take the same byte limit and must agree on it: a body of exactly that
 * size is delivered, and a larger one ends in the same error. The last test has no fake service,
 * since it needs a connection that fails.
 */
#include "mail_api/parts.hpp"

#include <gtest/gtest.h>

#include "endpoint_test.hpp"
#include "fake_service.hpp"

namespace kw::api {
namespace {

namespace fake = test::fake;

using PartRequests = EndpointTest;

// 1,048,576 bytes, the 1 MiB that the answer-too-large message names below; changing it changes
// that expected text.
constexpr std::uint64_t LIMIT = 1 << 20;

TEST_F(PartRequests, ContentTypeAndBytesAsTheAnswerGivesThem) {
  struct Case {
    const char* name;
    test::FakeAnswer answer;
    std::string content_type;
    std::string bytes;
  };
  // The length is given because the text contains a zero byte: built from the pointer alone, the
  // string would stop there and hold 8 bytes instead of 10.
  const std::string binary("\x89PNG\r\n\x1a\n\0\xff", 10);
  // A usable content type is passed on exactly, parameters included. One with a byte outside plain
  // ASCII, or none at all as with the 204, becomes application/octet-stream, and the bytes are
  // still delivered. An empty body is a valid part and not an error.
  const std::vector<Case> cases = {
      {"image/png", fake::status(200, binary, "image/png"), "image/png", binary},
      {"parameters kept", fake::status(200, "a,b\n", "text/csv; charset=utf-8; name=\"w.csv\""),
       "text/csv; charset=utf-8; name=\"w.csv\"", "a,b\n"},
      {"a byte above 126", fake::status(200, "x", "image/p\xc3\xa4ng"), "application/octet-stream", "x"},
      {"empty body", fake::status(200, "", "application/pdf"), "application/pdf", ""},
      {"204", fake::status(204), "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", c.answer);
    auto got = part(*client_, "tok", "m1", "p1", LIMIT);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->content_type, c.content_type) << c.name;
    EXPECT_EQ(got->bytes, c.bytes) << c.name;
  }
  // Only the request of the last case is looked at, which is enough because each case makes the
  // same call.
  const auto req = fake_.last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/mailbox/messages/m1/parts/p1");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(req.header("idempotency-key"), std::nullopt);
}

TEST_F(PartRequests, IdsAreOneSegmentEachAndErrorsComeFromTheStatus) {
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::status(200, "x"));
  // Unescaped, the slashes and ".." would lead to another path, "?" would start a query and "#"
  // would cut the rest off. Only the dots may stay as they are, being harmless once the slash
  // after them is escaped.
  ASSERT_TRUE(part(*client_, "tok", "a/b?c", "../p#1", LIMIT));
  EXPECT_EQ(fake_.last().path, "/v1/mailbox/messages/a%2Fb%3Fc/parts/..%2Fp%231");

  // Emptied so that the check below counts only the two calls with an empty id, neither of which
  // may reach the service.
  fake_.clear_log();
  EXPECT_EQ(part(*client_, "tok", "", "p1", LIMIT).error().code, "empty_id");
  EXPECT_EQ(part(*client_, "tok", "m1", "", LIMIT).error().code, "empty_id");
  EXPECT_TRUE(fake_.requests().empty());

  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::error(404, "not_found", "No such part."));
  auto missing = part(*client_, "tok", "m1", "p1", LIMIT);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "No such part.");

  // Retry-After is not read for a part: only the error body could give a delay.
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part",
           fake::error(429, "rate_limited", "Slow down.").retry_after("5"));
  auto limited = part(*client_, "tok", "m1", "p1", LIMIT);
  ASSERT_FALSE(limited);
  // The kind is still set for a 429; it is only the delay of 5 from the header that does not
  // appear.
  EXPECT_EQ(limited.error().kind, ErrorKind::RateLimited);
  EXPECT_EQ(limited.error().retry_after_ms, std::nullopt);

  // A success is never parsed, whatever it looks like.
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::status(200, "{\"error\":", "application/json"));
  // The body is broken JSON with a JSON content type, so any attempt to parse it would fail the
  // call.
  EXPECT_EQ(part(*client_, "tok", "m1", "p1", LIMIT)->bytes, "{\"error\":");
}

// A part's answer is read to its bound and no further: an endless body (or one whose stated
// length is past it) ends the call with the client's answer-too-large error, read whole or as a
// stream, and the transfer is dropped rather than read to its end.
TEST_F(PartRequests, AnAnswerPastItsBoundIsDroppedAsItArrives) {
  const std::string chunk(64 << 10, 'x');
  constexpr std::uint64_t ENDLESS = std::uint64_t{1} << 14;  // 1 GiB of 64 KiB chunks
  // With a stated length the excess is known from the head; in chunks it shows only as the bytes
  // arrive. Both have to end in the same error.
  for (const bool stated : {false, true}) {
    SCOPED_TRACE(stated ? "stated length" : "chunked");
    fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::repeated(chunk, ENDLESS, stated, "image/png"));
    auto whole = part(*client_, "tok", "m1", "p1", LIMIT);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().code, "unexpected_response");
    EXPECT_EQ(whole.error().message,
              "Kestrelwing answered in a way this app does not understand (an answer larger than 1 MiB).");

    // Counts what the stream handed over before it failed; the failure may come from opening the
    // download or from reading it, and ended takes it from either.
    std::uint64_t streamed = 0;
    std::optional<ServiceError> ended;
    auto download = part_download(*client_, "tok", "m1", "p1", LIMIT);
    if (download) {
      EXPECT_EQ(download->content_type, "image/png");
      // Each next() has three outcomes: an error, a chunk, or an empty value at the regular end. A
      // regular end leaves ended unset, so a body that was silently cut short fails the assertion
      // after the loop.
      for (;;) {
        auto next = download->body.next();
        if (!next) {
          ended = next.error();
          break;
        }
        if (!*next) break;
        streamed += (*next)->size();
      }
    } else {
      ended = download.error();  // a stated length past the bound fails at the head
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->message, whole.error().message);
    // The bytes already given out may reach the limit but not exceed it, even though the stream
    // ends in an error.
    EXPECT_LE(streamed, LIMIT);
  }
  // The margin of 64 MiB allows for data already in buffers when a transfer is dropped, yet is a
  // sixteenth of the 1 GiB that one full answer would take.
  EXPECT_LT(fake_.repeated_bytes(), std::uint64_t{64} << 20) << "the fake was read far past the bound";

  // Within the bound both give the bytes.
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::repeated(chunk, 16, false, "image/png"));
  // 16 chunks of 64 KiB are exactly LIMIT bytes, so this also shows that the bound is inclusive.
  EXPECT_EQ(part(*client_, "tok", "m1", "p1", LIMIT)->bytes.size(), LIMIT);
  auto download = part_download(*client_, "tok", "m1", "p1", LIMIT);
  ASSERT_TRUE(download);
  std::string bytes;
  // An error ends the loop without a word here; the comparison of all the bytes below is what
  // would reveal it.
  while (auto next = download->body.next()) {
    if (!*next) break;
    bytes += **next;
  }
  EXPECT_EQ(bytes, std::string(LIMIT, 'x'));

  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part", fake::error(404, "not_found", "No such part."));
  // An error status is reported when the download is opened, with the service's message, before
  // there is any stream to read.
  EXPECT_EQ(part_download(*client_, "tok", "m1", "p1", LIMIT).error().message, "No such part.");
}

TEST(PartRequestsOffline, NoAnswerIsANetworkError) {
  // Nothing is expected to listen on this local port, so the connection is refused. Creating the
  // client still succeeds, as it does not connect until a call is made.
  auto client = ApiClient::create("http://127.0.0.1:9/v1");
  ASSERT_TRUE(client);
  // The first dereference takes the client's pointer out of the result, the second the client
  // itself.
  auto got = part(**client, "tok", "m1", "p1", LIMIT);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Network);
  EXPECT_EQ(got.error().code, "network");
}

}  // namespace
}  // namespace kw::api
