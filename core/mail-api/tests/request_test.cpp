/*
 * Checks the pieces a request is built from before anything is sent: path and query encoding, size
 * bounds, idempotency keys, method and MIME syntax, and the multipart body. Helpers that return a
 * value report a bad argument directly. A Request instead keeps the error inside itself, to be
 * seen through broken() and error(), so its building calls can be chained.
 */
#include "mail_api/request.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "mail_api/client.hpp"

namespace kw::api {
namespace {

// Encoding works on bytes, so a two-byte UTF-8 letter becomes two escapes. The string with a NUL
// is built with an explicit length of 5, because a plain literal would end at the NUL and the case
// would test only "nul".
TEST(PathSegment, EncodesEverythingButUnreservedBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab-12._~Z", "ab-12._~Z"}, {"a/b", "a%2Fb"},       {"what?x#y", "what%3Fx%23y"},          {"..", ".."},
      {"a b+c%", "a%20b%2Bc%25"}, {"\xC3\xA9", "%C3%A9"}, {std::string("nul\0x", 5), "nul%00x"},
  };
  for (const auto& [id, encoded] : cases) {
    auto out = path_segment(id);
    ASSERT_TRUE(out) << id;
    EXPECT_EQ(*out, encoded);
  }
  // An empty id would leave an empty segment, and the path would no longer name one item.
  const auto empty = path_segment("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ServiceError::empty_id());
}

// Values are encoded before they go in, so the slash in "m/1" becomes %2F and cannot add a
// segment. The number of values has to match the number of placeholders; too few and too many both
// fail.
TEST(FillPath, FillsPlaceholdersInOrderAndRefusesEmptyIds) {
  EXPECT_EQ(fill_path("/mailbox/messages/{}/parts/{}", {"m/1", "p 2"}).value(), "/mailbox/messages/m%2F1/parts/p%202");
  EXPECT_EQ(fill_path("/mailbox/addresses", {}).value(), "/mailbox/addresses");
  EXPECT_EQ(fill_path("/mailbox/messages/{}/parts/{}", {"m1", ""}).error().code, "empty_id");
  EXPECT_FALSE(fill_path("/a/{}", {}));
  EXPECT_FALSE(fill_path("/a/{}", {"x", "y"}));
}

// What would pass the client's bound is refused while the request is built, naming the argument
// that made it long; just within the bound goes on.
TEST(RequestBound, ThePathTheQueryAndEachHeaderNameTheirLongestArgument) {
  // The client only builds requests in this test, so nothing has to listen at this address.
  auto client = ApiClient::create("http://127.0.0.1:9/v1").value();
  // As long as the whole URL may be, so any path around it goes over the bound.
  const std::string long_id(MAX_URL_BYTES, 'm');
  const auto too_long = [](std::string_view argument) { return ServiceError::too_long(argument); };

  EXPECT_EQ(fill_path("/mailbox/messages/{messageId}/parts/{partId}", {"m1", "p 2"}).value(),
            "/mailbox/messages/m1/parts/p%202");
  EXPECT_EQ(fill_path("/mailbox/messages/{messageId}/parts/{partId}", {"m1", long_id}).error(), too_long("partId"));
  // A placeholder without a name is reported as "id".
  EXPECT_EQ(fill_path("/companies/{}", {long_id}).error(), too_long("id"));
  // Each slash grows to three bytes, so a third of the bound fills it up to at most two bytes
  // short, and the 11 bytes of "/companies/" push it over. Counted before encoding, it would have
  // fitted.
  EXPECT_EQ(fill_path("/companies/{}", {std::string(MAX_URL_BYTES / 3, '/')}).error(), too_long("id"))
      << "counted as encoded";
  EXPECT_EQ(client->request(Method::Get, std::string("/x/") + std::string(MAX_URL_BYTES, 'p'), "t").error(),
            too_long("path"));

  QueryWriter query;
  // The third argument of add_if is the name to use in an error, so the caller's "text" is
  // reported and not the query key "search".
  query.add("folder", "inbox")
      .add_if("search", std::string(MAX_URL_BYTES, 's'), "text")
      .add("limit", std::uint64_t{50});
  auto searched = client->request(Method::Get, "/mailbox/messages", "t");
  searched.query(query);
  EXPECT_EQ(searched.error(), too_long("text"));
  QueryWriter fits;
  // The base address, "/c" and "?q=" take 26 bytes, well within the 100 left free.
  fits.add("q", std::string(MAX_URL_BYTES - 100, 'q'));
  auto fitting = client->request(Method::Get, "/c", "t");
  fitting.query(fits);
  EXPECT_FALSE(fitting.broken());

  auto headed = client->request(Method::Get, "/x", "t");
  headed.header("Accept", std::string(MAX_HEADER_LINE_BYTES - 8, 'a'));
  EXPECT_FALSE(headed.broken()) << "\"Accept: \" and the value make exactly the bound";
  // The same request goes from fitting to broken, which shows the bound is tested at each added
  // header.
  headed.header("Accept", std::string(MAX_HEADER_LINE_BYTES, 'a'), "accept");
  EXPECT_EQ(headed.error(), too_long("accept"));
  auto unnamed = client->request(Method::Get, "/x", "t");
  // Without a name for the argument, the header's own name is reported.
  unnamed.header("X-Long", std::string(MAX_HEADER_LINE_BYTES, 'a'));
  EXPECT_EQ(unnamed.error(), too_long("X-Long"));
  EXPECT_EQ(too_long("accept").code, "bad_argument");
  EXPECT_EQ(too_long("accept").kind, ErrorKind::Refused);
}

// An absent optional is skipped, but one holding empty text is written as "cursor=", so the two
// stay distinct for the service.
TEST(QueryWriter, WritesFormEncodedPairsInOrder) {
  QueryWriter q;
  q.add("folder", "inbox")
      .add_if("search", std::optional<std::string>("a b&c=d"))
      .add_if("label", std::optional<std::string>())
      .add_if("cursor", std::optional<std::string>(""))
      .add("limit", std::uint64_t{50})
      .add_if("page", std::optional<std::uint64_t>());
  EXPECT_EQ(q.text(), "folder=inbox&search=a+b%26c%3Dd&cursor=&limit=50");

  // Form encoding differs from path_segment: a space becomes a plus sign and the tilde is escaped,
  // while the asterisk stays.
  EXPECT_EQ(form_encode("AZaz09*-._~ ,/\xE2\x82\xAC"), "AZaz09*-._%7E+%2C%2F%E2%82%AC");
  EXPECT_TRUE(QueryWriter().empty());
}

TEST(IdempotencyKey, IsAFreshLowerCaseVersion4Uuid) {
  // The fixed 4 is the UUID version, and the 8, 9, a or b opening the fourth group holds the
  // variant bits.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string key = new_idempotency_key();
    EXPECT_TRUE(std::regex_match(key, shape)) << key;
    seen.insert(key);
  }
  // The set drops duplicates, so 64 entries mean that no key came twice.
  EXPECT_EQ(seen.size(), 64u);
}

// A space or line break would end the method early in the request line, so such text is refused,
// as is empty text.
TEST(MethodToken, AcceptsTokensOnly) {
  EXPECT_TRUE(is_method_token("PATCH"));
  EXPECT_TRUE(is_method_token("M-SEARCH"));
  EXPECT_FALSE(is_method_token(""));
  EXPECT_FALSE(is_method_token("GET /x"));
  EXPECT_FALSE(is_method_token("G\r\nET"));
}

TEST(FileForm, QuotesTheFileNameAndFramesTheBytes) {
  Request r = ApiClient::create("http://127.0.0.1:9").value()->request(Method::Post, "/mailbox/attachments", "t");
  // In the file name the quote and the backslash get a backslash before them, and the line break
  // becomes %0D%0A, so the name cannot end its quoted value or its header line.
  r.file_form("file", "a\"b\\c\r\nd.pdf", "text/plain; charset=utf-8", "bytes");
  ASSERT_FALSE(r.broken());
  std::string type;
  // The boundary is chosen while the form is built, so the test reads it back from the header to
  // work out the expected body.
  for (const auto& [name, value] : r.headers()) {
    if (name == "Content-Type") type = value;
  }
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(*r.body_bytes(),
            "--" + boundary + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c%0D%0Ad.pdf\"\r\n" +
                "Content-Type: text/plain; charset=utf-8\r\n\r\nbytes\r\n--" + boundary + "--\r\n");
}

// Outer spaces are allowed, and a semicolon inside quotes belongs to the value. A semicolon must
// be followed by a complete name=value pair, and an opened quote must be closed.
TEST(MimeType, AcceptsTypesWithParametersOnly) {
  for (const char* ok : {"image/png", "text/plain; charset=utf-8", "application/vnd.ms-excel",
                         "text/plain;charset=\"a;b\"", " text/csv "}) {
    EXPECT_TRUE(is_mime_type(ok)) << ok;
  }
  for (const char* bad : {"", "png", "image/", "/png", "image/png;", "image/png; charset", "text/plain; a=\"open",
                          "image/png extra", "im age/png"}) {
    EXPECT_FALSE(is_mime_type(bad)) << bad;
  }
}

}  // namespace
}  // namespace kw::api
