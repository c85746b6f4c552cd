/*
 * Runs ApiClient against a fake service on the local machine and checks both ends of an exchange:
 * what the caller gets and what the fake received. The fixture also installs a log capture, so
 * tests can check which lines a call writes. Three ways of sending are covered: `send` parses JSON
 * and turns error statuses into errors, `fetch` returns the whole body at any status, and `open`
 * hands the body over in chunks. The request log grows over a whole test, so checks on a count
 * clear it first where earlier calls have reached the fake.
 */
#include "mail_api/client.hpp"

#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "kw_base/log.hpp"
#include "kw_base/time.hpp"

namespace kw::api {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeRequest;
using test::FakeService;
namespace fake = test::fake;

// Captures the service client's log lines with their fields written out.
class LogCapture : public log::Subscriber {
 public:
  // Owns its text. An event's text values are string views, so a line kept after write_event
  // returns needs copies of them.
  struct Line {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  // Only the `mail_api` target is captured. Tests compare the exact number of lines, which lines
  // from other parts of the program would upset.
  bool callsite_interest(log::Level, std::string_view target) override { return target == "mail_api"; }
  bool enabled(log::Level, std::string_view target) override { return target == "mail_api"; }
  // May run on several threads at once. The line is built before the lock is taken, so the mutex
  // covers only the append.
  void write_event(const log::Event& e) override {
    Line line{e.callsite.level, std::string(e.message), {}};
    for (const auto& f : e.fields) line.fields[std::string(f.name)] = text(f.value);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so a test can go through the lines while another thread
  // still logs.
  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Writes a field's value as text, so a status of 200 is compared as "200". A type not listed
  // here gives "?" and does not stop the build.
  static std::string text(const log::Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            return std::string(x);
          } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                               std::is_same_v<T, bool> || std::is_same_v<T, double>) {
            return fmt::format("{}", x);
          } else {
            return "?";
          }
        },
        v.storage());
  }
  // Mutable so that the const lines() can lock it.
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Gives each test its own fake service, client and log capture.
class ClientTest : public ::testing::Test {
 protected:
  // The capture is installed before the client exists, so nothing the client logs can be missed.
  // If the client can't be made, the fatal assertion keeps the test body from running with a null
  // client_.
  void SetUp() override {
    log::set_default_subscriber(capture_);
    auto made = ApiClient::create(fake_.url("/v1/"));
    ASSERT_TRUE(made) << made.error().message;
    client_ = *made;
  }
  // The default subscriber is shared by the whole process. Left in place, it would go on
  // collecting lines from later tests.
  void TearDown() override { log::set_default_subscriber(nullptr); }

  std::vector<LogCapture::Line> log_lines() const { return capture_->lines(); }

  // Declared before client_, so it is destroyed after it: the service outlives the client that
  // holds connections to it.
  FakeService fake_;
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
  std::shared_ptr<ApiClient> client_;
};

// A small strict reader that gives the `id` as text and refuses everything else, null included.
// The presence check has to come first, since indexing a const json with an absent key is not
// allowed.
Decoded<std::string> decode_id(const json& value) {
  if (!value.is_object() || !value.contains("id") || !value["id"].is_string())
    return std::unexpected("missing member id");
  return value["id"].get<std::string>();
}

TEST_F(ClientTest, JoinsBaseAndPathWithOneSlashAndSendsTheClientHeaders) {
  fake_.on("GET", "/v1/mailbox/addresses", fake::json({{"ok", true}}));
  // A base given with no, one or several slashes at its end must come to the same base URL, so
  // that joining it with "/mailbox/addresses" gives one slash and not two.
  for (const std::string suffix : {"/v1", "/v1/", "/v1///"}) {
    auto client = ApiClient::create(fake_.url(suffix)).value();
    EXPECT_EQ(client->base_url(), fake_.url("/v1"));
    auto answer = client->send(client->request(Method::Get, "/mailbox/addresses", "tok-1"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, json({{"ok", true}}));
    const FakeRequest r = fake_.last();
    EXPECT_EQ(r.path, "/v1/mailbox/addresses");
    EXPECT_EQ(r.header("user-agent"), "KestrelwingMail/0.1.0");
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    // A GET without a body states no Content-Type.
    EXPECT_EQ(r.header("content-type"), std::nullopt);
  }
}

// Tells connections apart by the client's port as the fake sees it: the same port on two requests
// means that the connection was used again.
TEST_F(ClientTest, EachClientKeepsItsOwnConnections) {
  fake_.on("GET", "/v1/ping", fake::json({{"ok", true}}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client_->send(client_->request(Method::Get, "/ping", "t")));
    // The calls alternate, so in the log entries 0 and 2 come from request() and entries 1 and 3
    // from stream_request().
    ASSERT_TRUE(client_->fetch(client_->stream_request(Method::Get, "/ping", "t")));
  }
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].client_port, log[2].client_port);  // reused by the request client
  EXPECT_EQ(log[1].client_port, log[3].client_port);  // reused by the stream client
  EXPECT_NE(log[0].client_port, log[1].client_port);  // never shared between them
}

// Covers what the request builder puts on the wire: idempotency key, JSON body, query, replaced
// method and encoded path.
TEST_F(ClientTest, SendsBodiesQueriesKeysAndMethodsAsBuilt) {
  fake_.on("POST", "/v1/mailbox/send", fake::json({{"id", "m1"}}));
  fake_.on("PATCH", "/v1/mailbox/messages/:id", fake::status(204));
  fake_.on("POST", "/v1/mailbox/recurring-sends/:id/run", fake::json({{"id", "r1"}}));
  fake_.on("DELETE", "/v1/mailbox/devices/:id", fake::status(204));

  const std::string key = new_idempotency_key();
  auto sent = client_->send(
      client_->request(Method::Post, "/mailbox/send", "t").idempotency_key(key).json_body({{"b", 1}, {"a", "x"}}),
      decode_id);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, "m1");
  FakeRequest r = fake_.last();
  EXPECT_EQ(r.header("idempotency-key"), key);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"a":"x","b":1})");

  QueryWriter query;
  // An optional that holds empty text is still added and gives `cursor=`. Whether the optional has
  // a value decides, not whether the text is empty.
  query.add("folder", "in box").add_if("cursor", std::optional<std::string>(""));
  // The method given as text replaces the GET the request was made with, and its lower case is
  // raised: "patch" arrives as PATCH.
  auto patched = client_->send(client_->request(Method::Get, fill_path("/mailbox/messages/{}", {"a/b?c"}), "t")
                                   .method_text("patch")
                                   .query(query)
                                   .json_body({{"unread", false}}));
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ(*patched, json(nullptr));
  r = fake_.last();
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.path, "/v1/mailbox/messages/a%2Fb%3Fc");
  // The fake decodes the segment again, which shows that the id survives the trip with its slash
  // and question mark.
  EXPECT_EQ(r.params["id"], "a/b?c");
  EXPECT_EQ(r.query, "folder=in+box&cursor=");

  // A POST without a body carries no Content-Type.
  ASSERT_TRUE(client_->send(client_->request(Method::Post, "/mailbox/recurring-sends/r1/run", "t")));
  r = fake_.last();
  EXPECT_EQ(r.header("content-type"), std::nullopt);
  EXPECT_EQ(r.body, "");

  ASSERT_TRUE(client_->send(client_->request(Method::Delete, fill_path("/mailbox/devices/{}", {"d1"}), "t")));
  EXPECT_EQ(fake_.last().method, "DELETE");
}

TEST_F(ClientTest, UploadsAFileAsAOnePartForm) {
  fake_.on("POST", "/v1/mailbox/attachments", fake::json({{"id", "att-1"}}));
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end: 2 + 24 = 26 bytes. The literal is split because the `b` of "binary" would otherwise be
  // read as another digit of the `\x01` escape. The line break and dashes imitate a form boundary,
  // which must not cut the part short.
  const std::string bytes(
      "\x00\x01"
      "binary\r\n--not-a-boundary",
      26);
  QueryWriter attached;
  attached.add("attached", "a1,a2");
  auto sent = client_->send(client_->request(Method::Post, "/mailbox/attachments", "t")
                                .query(attached)
                                .file_form("file", "report.pdf", "application/pdf", bytes),
                            decode_id);
  ASSERT_TRUE(sent) << sent.error().message;
  const FakeRequest r = fake_.last();
  EXPECT_EQ(r.query, "attached=a1%2Ca2");
  // The boundary differs from request to request, so only the start of the header is compared.
  EXPECT_TRUE(r.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(r.form.size(), 1u);
  EXPECT_EQ(r.form[0].name, "file");
  EXPECT_EQ(r.form[0].filename, "report.pdf");
  EXPECT_EQ(r.form[0].content_type, "application/pdf");
  EXPECT_EQ(r.form[0].content, bytes);

  fake_.clear_log();
  // The content type here is `pdf`, without the slash of a full media type. The call fails with
  // the `network` code and the log, cleared just before, stays empty.
  auto refused =
      client_->send(client_->request(Method::Post, "/mailbox/attachments", "t").file_form("file", "a", "pdf", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Building a request reports no error by itself. The builder accepts the bad part, and the error
// comes out when the request is sent, the same from `send` as from `fetch`.
TEST_F(ClientTest, BrokenRequestsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    Request request;
    std::string code;
    std::string message_part;
  };
  std::vector<Case> cases;
  // Let through, the line break would end the Authorization header and turn the rest of the text
  // into a header of its own.
  cases.push_back({"line break in token", client_->request(Method::Get, "/mailbox/addresses", "tok\r\nX-Evil: 1"),
                   "network", "(invalid header value)"});
  cases.push_back({"bad header name", client_->request(Method::Get, "/x", "t").header("Bad Name", "v"), "network",
                   "(invalid header name)"});
  cases.push_back({"empty id", client_->request(Method::Get, fill_path("/mailbox/messages/{}", {""}), "t"), "empty_id",
                   "An empty id cannot be sent to the service."});
  cases.push_back({"bad method", client_->stream_request(Method::Get, "/contacts", "t").method_text(""), "network",
                   "(bad method)"});
  cases.push_back(
      {"URL does not parse", client_->request(Method::Get, "/a b", "t"), "network", "(URL does not parse)"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `send` takes the request over, so a copy is kept for the `fetch` below.
    const Request copy = c.request;
    auto sent = client_->send(std::move(c.request));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, c.code);
    EXPECT_NE(sent.error().message.find(c.message_part), std::string::npos) << sent.error().message;
    // The error may say which rule the header broke but must not quote its value, which is the
    // bearer token.
    EXPECT_EQ(sent.error().message.find("tok"), std::string::npos);
    auto fetched = client_->fetch(copy);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().code, c.code);
  }
  EXPECT_EQ(fake_.request_count(), 0u);
  // Log lines belong to requests that went out, so these leave none.
  EXPECT_TRUE(log_lines().empty());
}

// Checks the `__replayed` member that the client adds to an answer marked as replayed, and that an
// empty body is read as null.
TEST_F(ClientTest, MarksReplaysAndReadsEmptyAnswersAsNull) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    json expected;
  };
  // The client's own mark wins: a body that says `__replayed` is "no" comes back with true. The
  // header values "True" and "1" do not count as a mark. An array has no place for the member and
  // is returned unchanged, and an empty answer stays null even when it is replayed.
  const std::vector<Case> cases = {
      {"replayed object",
       fake::json({{"id", "x"}, {"__replayed", "no"}}).replayed(),
       {{"id", "x"}, {"__replayed", true}}},
      {"capital True", fake::json({{"id", "x"}}).header("idempotency-replayed", "True"), {{"id", "x"}}},
      {"one", fake::json({{"id", "x"}}).header("idempotency-replayed", "1"), {{"id", "x"}}},
      {"replayed array", fake::json({1, 2}).replayed(), {1, 2}},
      {"204", fake::status(204), nullptr},
      {"200 empty", fake::status(200), nullptr},
      {"replayed empty", fake::status(200).replayed(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("POST", "/v1/x", c.answer);
    auto answer = client_->send(client_->request(Method::Post, "/x", "t"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, c.expected);
  }
  // A record that cannot be null refuses the empty answer.
  fake_.on("GET", "/v1/y", fake::status(204));
  // An empty answer is not an error in itself. It goes to the decoder as null, and the decoder
  // decides, here by refusing it.
  auto decoded = client_->send(client_->request(Method::Get, "/y", "t"), decode_id);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code, "unexpected_response");
  EXPECT_EQ(decoded.error().message, "Kestrelwing answered in a way this app does not understand (missing member id).");
  // The detail is the body that was received, so an empty body gives empty text and not an absent
  // detail.
  EXPECT_EQ(decoded.error().detail, json(""));
}

// Without a decoder the caller gets plain JSON, and with one the decoder can also ask which
// members were repeated. The values must be the same either way.
TEST_F(ClientTest, RepeatedKeysKeepTheLastValueAndOnlyDecodersSeeThemNoted) {
  fake_.on("POST", "/v1/r",
           fake::status(200, R"({"id":"a","id":"b","m":{"k":1,"k":2}})", "application/json").replayed());
  auto generic = client_->send(client_->request(Method::Post, "/r", "t"));
  ASSERT_TRUE(generic) << generic.error().message;
  EXPECT_EQ(generic->dump(), R"({"__replayed":true,"id":"b","m":{"k":2}})");

  // Returns five answers from inside the decoder, where the notes can be asked for: `id` repeated,
  // the nested `k` repeated, `m` not repeated, the last `id` kept, and the replay mark present.
  auto noted =
      client_->send(client_->request(Method::Post, "/r", "t"), [](const json& v) -> Decoded<std::vector<bool>> {
        return std::vector<bool>{kw::json::repeated(v, "id"), kw::json::repeated(v["m"], "k"),
                                 kw::json::repeated(v, "m"), v["id"] == "b", v["__replayed"] == true};
      });
  ASSERT_TRUE(noted) << noted.error().message;
  EXPECT_EQ(*noted, (std::vector<bool>{true, true, false, true, true}));

  // Both parses word a broken answer alike.
  fake_.on("GET", "/v1/html", fake::status(200, "<html>", "text/html"));
  const std::string reason =
      "Kestrelwing answered in a way this app does not understand (parse error at line 1, "
      "column 1: syntax error while parsing value - invalid literal; last read: '<').";
  // The first call goes without a decoder and the second with one, so both ways of parsing are
  // compared with the same sentence.
  EXPECT_EQ(client_->send(client_->request(Method::Get, "/html", "t")).error().message, reason);
  EXPECT_EQ(client_->send(client_->request(Method::Get, "/html", "t"), decode_id).error().message, reason);
}

// Checks kind, code, status and delay together for each error status.
TEST_F(ClientTest, MapsErrorAnswersWithTheirDelays) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    ErrorKind kind;
    std::string code;
    std::optional<std::uint64_t> retry;
  };
  // Retry-After is in seconds and the error keeps milliseconds: "0.25" gives 250. A negative value
  // becomes 0, and a very large one is cut to 3,600,000, which is one hour. A date is not read as
  // a delay, so `retryAfterMs` from the body is used. A code in the body, such as `message_gone`,
  // takes the place of the one derived from the status.
  const std::vector<Case> cases = {
      {"503 Retry-After 2", fake::status(503).retry_after("2"), ErrorKind::Server, "server_error", 2000},
      {"429 Retry-After 0.25", fake::status(429).retry_after("0.25"), ErrorKind::RateLimited, "rate_limited", 250},
      {"429 Retry-After -3", fake::status(429).retry_after("-3"), ErrorKind::RateLimited, "rate_limited", 0},
      {"429 Retry-After 120", fake::status(429).retry_after("120"), ErrorKind::RateLimited, "rate_limited", 120000},
      {"429 date falls back to the body",
       fake::json({{"error", {{"detail", {{"retryAfterMs", 700}}}}}}, 429).retry_after("Wed, 21 Oct 2015 07:28:00 GMT"),
       ErrorKind::RateLimited, "rate_limited", 700},
      {"429 huge delay clamped", fake::status(429).retry_after("99999999"), ErrorKind::RateLimited, "rate_limited",
       3'600'000},
      {"401", fake::status(401), ErrorKind::Auth, "unauthorized", std::nullopt},
      {"404 coded", fake::error(404, "message_gone", "Gone."), ErrorKind::Refused, "message_gone", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("GET", "/v1/e", c.answer);
    auto answer = client_->send(client_->request(Method::Get, "/e", "t"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().code, c.code);
    // Also compares rows without a delay, where the error must have no value at all and not 0.
    EXPECT_EQ(answer.error().retry_after_ms, c.retry);
    EXPECT_EQ(answer.error().status, static_cast<std::uint16_t>(c.answer.status));
  }
}

TEST_F(ClientTest, UndecodableAnswersKeepTheirBodyUnlessTheyCarryTokens) {
  // 413 bytes long, so the cut to 300 bytes shows in the detail.
  const std::string html = "<html>" + std::string(400, 'x') + "</html>";
  fake_.on("POST", "/v1/mailbox-auth/login", fake::status(200, html, "text/html"));
  fake_.on("POST", "/v1/mailbox-auth/refresh", fake::json({{"token", "secret-token-123"}, {"expiresIn", "soon"}}));

  auto plain = client_->send(client_->unauthenticated(Method::Post, "/mailbox-auth/login"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ErrorKind::Server);
  EXPECT_EQ(plain.error().code, "unexpected_response");
  EXPECT_EQ(plain.error().detail, json(html.substr(0, 300)));
  EXPECT_NE(plain.error().message.find("syntax error"), std::string::npos) << plain.error().message;

  // Sends the same request as above except for the mark, so the loss of the detail and of the
  // quoted `<` is due to carries_tokens() alone.
  auto marked = client_->send(client_->unauthenticated(Method::Post, "/mailbox-auth/login").carries_tokens());
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().code, "unexpected_response");
  EXPECT_EQ(marked.error().detail, std::nullopt);
  EXPECT_EQ(marked.error().message.find("<"), std::string::npos) << marked.error().message;

  // The decoder's text may quote the body; a marked request drops it.
  auto leaky = [](const json& v) -> Decoded<int> {
    return std::unexpected("bad token " + v["token"].get<std::string>());
  };
  auto refresh = client_->send(client_->unauthenticated(Method::Post, "/mailbox-auth/refresh").carries_tokens(), leaky);
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().message.find("secret-token-123"), std::string::npos);
  EXPECT_EQ(refresh.error().detail, std::nullopt);
  // The counterpart without the mark: the reader's text does reach the message, which shows that
  // the check above would have found a token.
  auto unmarked = client_->send(client_->unauthenticated(Method::Post, "/mailbox-auth/refresh"), leaky);
  ASSERT_FALSE(unmarked);
  EXPECT_NE(unmarked.error().message.find("bad token"), std::string::npos);
}

TEST_F(ClientTest, LogsOneRequestLinePerAnswerWithThePathWithoutQuery) {
  fake_.on("GET", "/v1/mailbox/messages", fake::json({{"items", json::array()}}));
  fake_.on("GET", "/v1/mailbox/changes", fake::status(500));
  // The query is given in two ways, through a QueryWriter and inside the path text. Neither may
  // appear in the logged path.
  QueryWriter q;
  q.add("folder", "inbox");
  ASSERT_TRUE(client_->send(client_->request(Method::Get, "/mailbox/messages", "t").query(q)));
  ASSERT_FALSE(client_->send(client_->request(Method::Get, "/mailbox/changes?limit=200", "t")));

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // An answer with status 500 is logged like any other, at Debug and with the same message. The
  // time varies from run to run, so only its presence is checked.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].level, log::Level::Debug);
    EXPECT_EQ(lines[i].message, "request");
    EXPECT_EQ(lines[i].fields.at("method"), "GET");
    EXPECT_TRUE(lines[i].fields.contains("ms"));
  }
  EXPECT_EQ(lines[0].fields.at("path"), "/v1/mailbox/messages");
  EXPECT_EQ(lines[0].fields.at("status"), "200");
  EXPECT_EQ(lines[1].fields.at("path"), "/v1/mailbox/changes");
  EXPECT_EQ(lines[1].fields.at("status"), "500");
}

// Six calls share one client. Each thread checks that it got its own answer, and the log must then
// hold six different paths.
TEST_F(ClientTest, ConcurrentCallsEachLogTheirOwnLine) {
  // The delay keeps the calls open long enough to overlap.
  fake_.on("GET", "/v1/slow/:n", [](const FakeRequest& r) { return fake::json({{"n", r.params.at("n")}}).slow(20); });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([this, i] {
      auto answer = client_->send(client_->request(Method::Get, "/slow/" + std::to_string(i), "t"));
      EXPECT_TRUE(answer && (*answer)["n"] == std::to_string(i));
    });
  }
  // Destroying a jthread joins it, so all the calls are over before the log is read. Reading it
  // earlier could miss lines.
  threads.clear();
  // A set drops equal paths, so a line that carried another call's path would leave fewer than
  // six.
  std::set<std::string> paths;
  for (const auto& line : log_lines()) paths.insert(line.fields.at("path"));
  EXPECT_EQ(paths.size(), 6u);
}

// Does without the fixture, since no service may be running here, and so installs and removes the
// log capture itself.
TEST(ClientTransport, AClosedPortIsANetworkErrorWithTheNoAnswerLine) {
  auto capture = std::make_shared<LogCapture>();
  log::set_default_subscriber(capture);
  int port = 0;
  {
    // The probe only finds a free port. It is gone at the end of this block, after which nothing
    // should be listening there.
    FakeService probe;
    port = probe.port();
  }
  auto client = ApiClient::create(fmt::format("http://127.0.0.1:{}/v1", port)).value();
  const auto started = std::chrono::steady_clock::now();
  auto answer = client->send(client->request(Method::Get, "/mailbox/addresses?x=1", "t"));
  // A refused connection is known at once, so the call must not wait for a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Network);
  EXPECT_EQ(answer.error().code, "network");
  EXPECT_EQ(answer.error().status, std::nullopt);
  EXPECT_TRUE(answer.error().message.starts_with("Can't reach Kestrelwing. Check your connection and try again. ("));
  // The sentence is shown to the user, so the request's path must not be part of it.
  EXPECT_EQ(answer.error().message.find("/v1/mailbox"), std::string::npos) << answer.error().message;
  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "request failed: no answer");
  EXPECT_EQ(lines[0].fields.at("method"), "GET");
  EXPECT_EQ(lines[0].fields.at("path"), "/v1/mailbox/addresses");
  EXPECT_TRUE(lines[0].fields.contains("ms"));
  // No answer means no status: the field is left out and not logged as 0.
  EXPECT_FALSE(lines[0].fields.contains("status"));
  log::set_default_subscriber(nullptr);
}

// Checks when a redirect is followed. A request with a body or a bearer token follows none, and a
// plain GET follows only within its own origin.
TEST_F(ClientTest, RedirectsAreFollowedOnlyWithinTheOriginAndNeverWithABodyOrCredentials) {
  // A second service on the same machine has another port and therefore counts as another origin.
  // Its routes would answer, so a request count of 0 shows that no redirect reached it.
  FakeService other;
  other.on("POST", "/v1/auth/sign-in", fake::json({{"id", "leaked"}}));
  other.on("GET", "/v1/mailbox/ping", fake::json({{"id", "left"}}));
  // A 307 asks for the same method and body to be sent again, so following it would hand the
  // password to the other service.
  fake_.on("POST", "/v1/auth/sign-in", fake::status(307).header("Location", other.url("/v1/auth/sign-in")));
  fake_.on("POST", "/v1/auth/here", fake::status(307).header("Location", "/v1/auth/elsewhere"));
  fake_.on("POST", "/v1/auth/elsewhere", fake::json({{"id", "followed"}}));
  fake_.on("GET", "/v1/mailbox/addresses", fake::status(302).header("Location", "/v1/mailbox/elsewhere"));
  fake_.on("GET", "/v1/mailbox/elsewhere", fake::json({{"id", "moved"}}));
  fake_.on("GET", "/v1/away", fake::status(302).header("Location", other.url("/v1/mailbox/ping")));
  // The relative address resolves against /v1/loop and so leads back to itself.
  fake_.on("GET", "/v1/loop", fake::status(302).header("Location", "loop"));

  // A sign-in sent to another host by a 307: not followed, the password stays here.
  auto sign_in = client_->send(
      client_->unauthenticated(Method::Post, "/auth/sign-in").json_body({{"password", "pw-secret"}}).carries_tokens(),
      decode_id);
  ASSERT_FALSE(sign_in);
  // A redirect that is not followed comes back as an error with its own status, under the code
  // `refused`.
  EXPECT_EQ(sign_in.error().status, 307);
  EXPECT_EQ(sign_in.error().code, "refused");
  EXPECT_EQ(other.request_count(), 0u);
  // Nor to its own origin: a request with a body follows nothing.
  auto posted = client_->send(client_->unauthenticated(Method::Post, "/auth/here").json_body({{"e", 1}}), decode_id);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().status, 307);
  // Nor with the bearer token.
  fake_.clear_log();
  auto kept = client_->send(client_->request(Method::Get, "/mailbox/addresses", "secret"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().status, 302);
  EXPECT_EQ(kept.error().code, "refused");
  // Only the first request arrived. A followed redirect would have made it two.
  EXPECT_EQ(fake_.request_count(), 1u);

  // A plain GET follows within the origin, by every way of sending, and never leaves it.
  auto followed = client_->send(client_->unauthenticated(Method::Get, "/mailbox/addresses"), decode_id);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(*followed, "moved");
  auto fetched = client_->fetch(client_->unauthenticated(Method::Get, "/mailbox/addresses"));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(json::parse(fetched->body)["id"], "moved");
  // `open` returns once the headers are in, so the status 200 already belongs to the redirect's
  // target.
  auto opened = client_->open(client_->unauthenticated(Method::Get, "/mailbox/addresses"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->head.status, 200);
  auto away = client_->send(client_->unauthenticated(Method::Get, "/away"), decode_id);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().status, 302);
  EXPECT_EQ(other.request_count(), 0u);

  // A redirect loop ends after ten.
  fake_.clear_log();
  auto loop = client_->send(client_->unauthenticated(Method::Get, "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code, "network");
  EXPECT_NE(loop.error().message.find("Maximum (10) redirects followed"), std::string::npos) << loop.error().message;
  // The first request and the ten redirects that are followed make 11.
  EXPECT_EQ(fake_.request_count(), 11u);
}

// Tests the redirect rule by itself, without a network. Scheme, host and port must all agree.
TEST(ClientRedirects, OnlyTheSameOriginIsAllowed) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // Port 443 is the default for https and host names ignore case, so the second row is the same
  // origin. The host `api.example.test.evil.test` starts with the allowed name, so comparing only
  // the beginning would let it through. Text that is not a URL gives false.
  const Case cases[] = {
      {"https://api.example.test/v1/a", "https://api.example.test/v1/b?x=1", true},
      {"https://api.example.test/v1/a", "https://API.Example.TEST:443/v2", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
      {"https://api.example.test/v1/a", "http://api.example.test/v1/a", false},  // leaves https
      {"http://api.example.test/v1/a", "https://api.example.test/v1/a", false},  // another origin
      {"https://api.example.test/v1/a", "https://evil.example.test/v1/a", false},
      {"https://api.example.test/v1/a", "https://api.example.test:8443/v1/a", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"https://api.example.test/v1/a", "https://api.example.test.evil.test/", false},
      {"https://api.example.test/v1/a", "ftp://api.example.test/v1/a", false},
      {"https://api.example.test/v1/a", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST_F(ClientTest, AnswersPastTheirLimitAreDroppedAsTheyArrive) {
  // About 600 MB, made by the fake as it sends: with and without a stated length.
  const std::string spaces(1 << 16, ' ');
  // 65,536 bytes 9,600 times are 629,145,600 bytes, far over the 64 MiB that `send` accepts.
  const std::uint64_t times = 9'600;
  fake_.on("GET", "/v1/huge-stated", fake::repeated(spaces, times, true));
  fake_.on("GET", "/v1/huge-chunked", fake::repeated(spaces, times, false));
  for (const char* path : {"/huge-stated", "/huge-chunked"}) {
    SCOPED_TRACE(path);
    auto answer = client_->send(client_->request(Method::Get, path, "t"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::Server);
    EXPECT_EQ(answer.error().code, "unexpected_response");
    EXPECT_EQ(answer.error().message,
              "Kestrelwing answered in a way this app does not understand (an answer larger than 64 MiB).");
    // The detail is left out, unlike for other unreadable answers, where it holds the start of the
    // body.
    EXPECT_EQ(answer.error().detail, std::nullopt);
  }
  // Covers both answers together. A quarter of one is 150 MiB, which leaves room for two answers
  // stopped near 64 MiB each and for data already on its way.
  EXPECT_LT(fake_.repeated_bytes(), times * spaces.size() / 4) << "the client read on past the limit";

  // A request may set a smaller limit; `send` keeps its own above it, `fetch` and `open` have
  // only the request's.
  const std::string exact = "\"" + std::string(998, 'a') + "\"";
  fake_.on("GET", "/v1/exact", fake::json(json::parse(exact)));
  fake_.on("GET", "/v1/one-more", fake::status(200, exact + " ", "application/json"));
  EXPECT_TRUE(client_->send(client_->request(Method::Get, "/exact", "t").max_answer_bytes(1000)));
  auto over = client_->send(client_->request(Method::Get, "/one-more", "t").max_answer_bytes(1000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "Kestrelwing answered in a way this app does not understand (an answer larger than 1000 bytes).");
  auto fetched = client_->fetch(client_->request(Method::Get, "/one-more", "t").max_answer_bytes(1000));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "unexpected_response");
  // Without a limit on the request, `fetch` returns all 1001 bytes.
  auto unlimited = client_->fetch(client_->request(Method::Get, "/one-more", "t"));
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->body.size(), 1001u);

  // Opening succeeds although the body is too large: the limit is counted while chunks are read,
  // so the error comes from next().
  auto stream = client_->open(client_->stream_request(Method::Get, "/huge-chunked", "t").max_answer_bytes(1 << 20));
  ASSERT_TRUE(stream) << stream.error().message;
  std::uint64_t read = 0;
  ServiceResult<std::optional<std::string>> chunk;
  while ((chunk = stream->body.next()) && *chunk) read += (*chunk)->size();
  // The loop must have ended with an error. Ending with an empty value would mean that the cut
  // body looked complete.
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message,
            "Kestrelwing answered in a way this app does not understand (an answer larger than 1 MiB).");
  // The chunks handed out never add up to more than the limit, so a caller that stores them as
  // they come stays within 1 MiB.
  EXPECT_LE(read, 1u << 20);
}

TEST_F(ClientTest, DeeplyNestedAnswersAreRefusedAsTheReadersUsuallyRefuse) {
  // About 120 KB nested 60,000 deep: an error body, and a success.
  const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
  fake_.on("GET", "/v1/deep-error",
           fake::status(400, R"({"error":{"code":"deep","message":"m","detail":)" + deep + "}}", "application/json"));
  fake_.on("GET", "/v1/deep", fake::status(200, R"({"id":"x","more":)" + deep + "}", "application/json"));
  auto error = client_->send(client_->request(Method::Get, "/deep-error", "t"));
  ASSERT_FALSE(error);
  // An error body that cannot be read names nothing: the status gives the error.
  EXPECT_EQ(error.error().kind, ErrorKind::Refused);
  // The body does name the code `deep`, but it stands beside the nested part and is not used.
  EXPECT_EQ(error.error().code, "refused");
  EXPECT_EQ(error.error().detail, std::nullopt);
  auto plain = client_->send(client_->request(Method::Get, "/deep", "t"));
  auto decoded = client_->send(client_->request(Method::Get, "/deep", "t"), decode_id);
  // One call had no decoder and the other had one, and both must stop at the same depth.
  for (const ServiceError* e : {&plain.error(), &decoded.error()}) {
    EXPECT_EQ(e->code, "unexpected_response");
    EXPECT_NE(e->message.find("nesting deeper than 256 levels"), std::string::npos) << e->message;
  }
}

// `fetch` leaves the reading of an answer to the caller. A 404 is a result with a status and not a
// failed call.
TEST_F(ClientTest, FetchReturnsTheWholeAnswerAtAnyStatus) {
  fake_.on("GET", "/v1/mailbox/messages/:id/parts/:part",
           fake::chunked({"abc", std::string(100000, 'z'), "end"}, "image/png").header("X-Note", "caf\xC3\xA9"));
  fake_.on("GET", "/v1/contacts", fake::error(404, "gone", "Gone."));
  auto part =
      client_->fetch(client_->request(Method::Get, fill_path("/mailbox/messages/{}/parts/{}", {"m", "p"}), "t"));
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->head.status, 200);
  EXPECT_EQ(part->body, "abc" + std::string(100000, 'z') + "end");
  EXPECT_EQ(part->head.text_header("Content-Type"), "image/png");
  EXPECT_EQ(part->head.header("x-note"), "caf\xC3\xA9");
  // header() gives the raw bytes, while text_header() gives no value for a header with bytes
  // outside ASCII. Both ignore the case of the name.
  EXPECT_EQ(part->head.text_header("x-note"), std::nullopt);

  auto missing = client_->fetch(client_->stream_request(Method::Get, "/contacts?page=2", "t").timeout_ms(600'000));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(json::parse(missing->body)["error"]["code"], "gone");
  EXPECT_EQ(fake_.last().query, "page=2");
  // Unlike `send`, `fetch` writes no request line to the log.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ClientTest, StreamsDeliverChunksAsTheyComeAndEndAtTheBodysEnd) {
  fake_.on("GET", "/v1/mailbox/files/:id/content", fake::chunked({"part one,", "part two"}));
  auto download =
      client_->open(client_->stream_request(Method::Get, "/mailbox/files/f1/content", "t").timeout_ms(900'000));
  ASSERT_TRUE(download) << download.error().message;
  EXPECT_EQ(download->head.status, 200);
  std::string body;
  while (true) {
    // There are three outcomes: an error, an empty value at the end of the body, or a chunk. The
    // result has to be checked before the value inside it.
    auto chunk = download->body.next();
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    body += **chunk;
  }
  // Only the joined text is compared, since the network may split or merge the pieces that the
  // fake sends.
  EXPECT_EQ(body, "part one,part two");

  // A large body is held back while nobody reads and arrives whole.
  const std::string big(5 << 20, 'q');
  // The 5 MiB are sent as pieces of 3 and 2 MiB.
  fake_.on("GET", "/v1/big", fake::chunked({big.substr(0, 3 << 20), big.substr(3 << 20)}));
  auto stream = client_->open(client_->stream_request(Method::Get, "/big", "t"));
  ASSERT_TRUE(stream);
  std::size_t total = 0;
  // An error ends this loop as well. The total would then fall short, and the comparison below
  // would fail.
  while (auto chunk = stream->body.next()) {
    if (!*chunk) break;
    total += (*chunk)->size();
  }
  EXPECT_EQ(total, big.size());
}

// Cancels a call that waits for its answer and then a stream that waits for its next chunk.
TEST_F(ClientTest, ACancelEndsACallAtOnceAndLogsNothing) {
  fake_.on("GET", "/v1/hold", fake::json({{"late", true}}).slow(30'000));
  std::stop_source stop;
  std::jthread canceller([&] {
    // Waits until the request has arrived, so that the cancel meets a call in progress and not one
    // that has yet to start.
    fake_.wait_for_requests(1);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = client_->send(client_->request(Method::Get, "/hold", "t"), stop.get_token());
  // The answer is held back for 30 seconds, so ending within 10 shows that the cancel ended the
  // call and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_cancelled());
  // A cancelled call has the same kind as a lost connection, so callers must ask is_cancelled() to
  // tell the two apart.
  EXPECT_EQ(answer.error().kind, ErrorKind::Network);
  EXPECT_TRUE(log_lines().empty());

  // An idle event stream: the first event arrives, then the reader waits until the cancel.
  fake_.on("GET", "/v1/mailbox/events", fake::event_stream({fake::sse("hello", "{}")}));
  auto events =
      client_->open(client_->stream_request(Method::Get, "/mailbox/events", "t").header("Accept", "text/event-stream"));
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_EQ(events->head.text_header("content-type"), "text/event-stream");
  EXPECT_EQ(fake_.last().header("accept"), "text/event-stream");
  auto first = events->body.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "event: hello\ndata: {}\n\n");
  // A new source is needed because the first one has already been stopped, and a stop cannot be
  // taken back.
  std::stop_source stop_stream;
  std::jthread later([&] {
    // Gives the read below time to start waiting before the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_stream.request_stop();
  });
  // The stop token belongs to this one read; the stream was opened without any.
  auto idle = events->body.next(stop_stream.get_token());
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().is_cancelled());
}

}  // namespace
}  // namespace kw::api
