/*
 * Exercises the devbridge HTTP server over real sockets: JSON calls, origin checks, file and part
 * downloads, and the event stream. Most tests plug a scripted backend into a server on a free
 * port, send requests with an httplib client, then check both the reply and what the backend was
 * asked. Event streams are read on a helper thread, because such a request returns only once
 * enough bytes have come or the stream ends. Tests that need events mostly send them from the
 * on_stream_open hook, so a subscriber exists before the first send. The last test replaces the
 * script with the real engine.
 */
#include "devbridge.hpp"

#include <httplib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "test_support.hpp"

namespace kw::devbridge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The one origin the servers here accept unless a test names another. The refused origins stay
// close to it, such as port 5174 or the host spelled localhost.
constexpr std::string_view PAGE = "http://127.0.0.1:5173";
using Bus = rt::Broadcast<EngineEvent>;

// A backend that answers from a script and records what it was asked.
struct ScriptedBackend {
  // Guards payloads, which the handler appends to on a server thread while the test thread counts
  // them.
  std::mutex mu;
  std::vector<Json> payloads;
  // Given to every call until a test replaces it, so one server can serve a whole table of
  // answers.
  rpc::MailAnswer answer{rpc::MailAnswer::Kind::Ok, Json(), "{}"};
  // Room for 8 events; the test of a stream that fell behind sends 11 to overrun it.
  Bus bus{8};

  // Both lambdas hold a pointer to this object, so it has to outlive the server; tests declare it
  // first and it is destroyed last. The file and part operations stay unset unless a test assigns
  // them, which the test of missing operations relies on.
  Backend backend() {
    return Backend{[this](const Json& payload) {
                     std::lock_guard lock(mu);
                     payloads.push_back(payload);
                     return answer;
                   },
                   [this] { return bus.subscribe(); }};
  }
  std::size_t calls() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
};

// Throws instead of asserting, because gtest's fatal assertions only work in functions returning
// void. An empty origin is replaced by PAGE, so the test of a missing origin has to call
// Server::start directly.
std::unique_ptr<Server> serve(Backend backend, ServerOptions options = {}) {
  if (options.origin.empty()) options.origin = PAGE;
  // Port 0 asks the system for a free port, so tests can run side by side; the real number is read
  // from server->port().
  options.port = 0;
  auto server = Server::start(std::move(backend), std::move(options));
  if (!server) throw std::runtime_error(server.error().message);
  return std::move(*server);
}

// An empty origin gives no header at all, which is a different request from one with an empty
// Origin value.
httplib::Headers from(std::string_view origin) {
  return origin.empty() ? httplib::Headers{} : httplib::Headers{{"Origin", std::string(origin)}};
}

// The marker tells an absent header from an empty one. The result must hold a response, so callers
// assert that before they get here.
std::string cors(const httplib::Result& res) {
  return res->has_header("Access-Control-Allow-Origin") ? res->get_header_value("Access-Control-Allow-Origin")
                                                        : "(none)";
}

// Reads an event stream on its own thread until `bytes` arrived (or the stream ends).
class StreamReader {
 public:
  StreamReader(int port, std::size_t bytes, std::string origin = std::string(PAGE)) {
    // Started in the constructor's body, when every member is already initialised. Port, byte
    // count and origin are captured by value because the thread outlives the parameters.
    thread_ = std::thread([this, port, bytes, origin] {
      httplib::Client client(std::string(HOST), port);
      // A stream that stays silent for 10 seconds fails the read, which ends the request and lets
      // the join in the destructor return.
      client.set_read_timeout(10, 0);
      client.Get(
          "/events", from(origin),
          [&](const httplib::Response& head) {
            std::lock_guard lock(mu_);
            content_type_ = head.get_header_value("Content-Type");
            return true;
          },
          [&](const char* data, std::size_t size) {
            std::lock_guard lock(mu_);
            text_.append(data, size);
            // Returning false makes httplib drop the connection, which is how a reader hangs up.
            // The check comes after a whole chunk is appended, so the text may be longer than
            // `bytes`.
            return text_.size() < bytes;
          });
      // Reached however the request ended: enough bytes, a refusal, a timeout or a stopped server.
      // finished() therefore says nothing about success, and tests check the text as well.
      ended_.set_value();
    });
  }
  // Blocks until the request returns, also when a failed assertion leaves the test early.
  ~StreamReader() { thread_.join(); }
  // Waits (real time: this is socket input, not an engine timer) for the reader to finish.
  bool finished(int seconds = 10) {
    return ended_future_.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::string content_type() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::string content_type_;
  std::promise<void> ended_;
  // Must stay below ended_: members are initialised in declaration order, and this one takes its
  // future from that promise.
  std::future<void> ended_future_ = ended_.get_future();
  std::thread thread_;
};

TEST(DevBridgeCall, AnswersEachKindOfMailAnswerInTheShapeThePageReads) {
  struct Case {
    rpc::MailAnswer answer;
    Json body;
  };
  const Json envelope = error::envelope(rpc::unknown_method("nope"));
  // An Ok answer carries JSON as text, which lands in the body as a value and not as a quoted
  // string: "null" becomes {"ok":null}. Err passes its envelope through, while Rejected turns its
  // text into a plain string under the same "err" key.
  const std::vector<Case> cases = {
      {{rpc::MailAnswer::Kind::Ok, Json(), R"({"theme":"dark"})"}, Json{{"ok", {{"theme", "dark"}}}}},
      {{rpc::MailAnswer::Kind::Ok, Json(), "null"}, Json{{"ok", nullptr}}},
      {{rpc::MailAnswer::Kind::Err, envelope, {}}, Json{{"err", envelope}}},
      {{rpc::MailAnswer::Kind::Rejected, Json(), "missing args"}, Json{{"err", "missing args"}}},
  };
  ScriptedBackend scripted;
  auto server = serve(scripted.backend());
  httplib::Client client(std::string(HOST), server->port());
  for (const auto& c : cases) {
    scripted.answer = c.answer;
    auto res = client.Post("/call", from(PAGE), R"({"method":"settings","args":{"a":[1,2]}})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(res->body), c.body);
    EXPECT_EQ(cors(res), PAGE);
  }
  // The payload reaches the `mail` command as the page sent it.
  EXPECT_EQ(scripted.payloads.back(), (Json{{"method", "settings"}, {"args", {{"a", {1, 2}}}}}));
}

// The body breaks off after the colon, so parsing fails before there is a payload to hand on; the
// zero call count proves it.
TEST(DevBridgeCall, ABodyThatIsNotJsonIsRejectedWithoutACall) {
  ScriptedBackend scripted;
  auto server = serve(scripted.backend());
  httplib::Client client(std::string(HOST), server->port());
  auto res = client.Post("/call", from(PAGE), "{\"method\":", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(Json::parse(res->body)["err"].is_string());
  EXPECT_EQ(scripted.calls(), 0u);
}

// Which requests the page's origin rule lets through, and what they carry back.
TEST(DevBridgeOrigin, OnlyThePagesOwnOriginIsAnsweredAndNamed) {
  struct Case {
    std::string name;
    std::string origin;  // empty: no Origin header (a tool, or a same-origin GET)
    std::string host;    // empty: the server's own address
    int status;
    std::string allow_origin;
  };
  // The Origin is compared as spelled, so localhost:5173 is refused although PAGE has the same
  // port. The last two rows send no Origin, which leaves the Host header to decide.
  const std::vector<Case> cases = {
      {"the page", std::string(PAGE), "", 200, std::string(PAGE)},
      {"no origin", "", "", 200, "(none)"},
      {"another port", "http://127.0.0.1:5174", "", 403, "(none)"},
      {"another site", "https://example.org", "", 403, "(none)"},
      {"the page's origin, differently spelled", "http://localhost:5173", "", 403, "(none)"},
      {"opaque origin", "null", "", 403, "(none)"},
      {"a foreign host name resolved to loopback", "", "rebound.example:1430", 403, "(none)"},
      {"localhost with our port", "", "localhost:<port>", 200, "(none)"},
  };
  ScriptedBackend scripted;
  auto server = serve(scripted.backend());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client(std::string(HOST), server->port());
    auto headers = from(c.origin);
    if (!c.host.empty()) {
      std::string host = c.host;
      // The port is known only once the server runs, so the six characters of the placeholder are
      // swapped for it here.
      if (auto at = host.find("<port>"); at != std::string::npos) host.replace(at, 6, std::to_string(server->port()));
      headers.emplace("Host", host);
    }
    // The script is shared by all rows, so the difference is checked: one more call after a 200,
    // none after a 403.
    const std::size_t before = scripted.calls();
    auto res = client.Post("/call", headers, R"({"method":"settings","args":{}})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(cors(res), c.allow_origin);
    EXPECT_EQ(scripted.calls() - before, c.status == 200 ? 1u : 0u);
  }
}

// A browser sends this OPTIONS request before a cross-origin POST of JSON, and sends the POST only
// if the reply allows the origin, method and header.
TEST(DevBridgeOrigin, PreflightIsAnsweredForThePageOnly) {
  ScriptedBackend scripted;
  auto server = serve(scripted.backend());
  httplib::Client client(std::string(HOST), server->port());
  httplib::Headers ask = from(PAGE);
  ask.emplace("Access-Control-Request-Method", "POST");
  ask.emplace("Access-Control-Request-Headers", "content-type");
  auto ok = client.Options("/call", ask);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(cors(ok), PAGE);
  EXPECT_THAT(ok->get_header_value("Access-Control-Allow-Methods"), HasSubstr("POST"));
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "content-type");

  httplib::Headers foreign = from("https://example.org");
  foreign.emplace("Access-Control-Request-Method", "POST");
  auto refused = client.Options("/call", foreign);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(cors(refused), "(none)");
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Methods"));
}

TEST(DevBridgeFiles, MissingOperationsAnswerAsThePageExpects) {
  ScriptedBackend scripted;
  auto server = serve(scripted.backend());
  httplib::Client client(std::string(HOST), server->port());
  auto file = client.Get("/file/a%201/p1?filename=x.pdf", from(PAGE));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 404);
  EXPECT_EQ(cors(file), PAGE);  // so the page can read the envelope
  // The envelope names the missing operation, file_bytes, and not the requested path.
  EXPECT_EQ(Json::parse(file->body), error::envelope(rpc::unknown_method("file_bytes")));

  auto part = client.Get("/part/m1/p2", from(PAGE));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 404);
  // A part has no envelope to offer: its refusals are an empty body with the status alone.
  EXPECT_EQ(part->body, "");

  auto other = client.Get("/nothing", from(PAGE));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(scripted.calls(), 0u);
}

TEST(DevBridgeFiles, FilesAnswerTheirBytesOrTheEnvelope) {
  ScriptedBackend scripted;
  Backend backend = scripted.backend();
  // What the file operation received, kept whole so that the order and decoding of all requests
  // can be compared in one step.
  struct Asked {
    std::string account;
    std::string part;
    std::optional<std::string> filename;
    bool operator==(const Asked&) const = default;
  };
  std::vector<Asked> asked;
  backend.file = [&](const std::string& account, const std::string& part,
                     const std::optional<std::string>& filename) -> FileAnswer {
    asked.push_back({account, part, filename});
    // The unexpected value becomes the body of the 404 unchanged.
    if (part == "gone") return std::unexpected(Json{{"code", "file_not_found"}});
    return PartAnswer{"text/csv", "a;b\n"};
  };
  auto server = serve(std::move(backend));
  httplib::Client client(std::string(HOST), server->port());
  auto ok = client.Get("/file/a%201/p1?filename=r%C3%A9sum%C3%A9.csv", from(PAGE));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "a;b\n");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/csv");
  EXPECT_EQ(ok->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(cors(ok), PAGE);
  auto gone = client.Get("/file/acc/gone", from(PAGE));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(Json::parse(gone->body), (Json{{"code", "file_not_found"}}));
  // Path and query arrive percent-decoded: a%201 is "a 1" and %C3%A9 is the two bytes of one UTF-8
  // letter. Without a query the filename is nullopt, not an empty string.
  EXPECT_EQ(asked, (std::vector<Asked>{{"a 1", "p1", "r\xC3\xA9sum\xC3\xA9.csv"}, {"acc", "gone", std::nullopt}}));
}

TEST(DevBridgeFiles, PartsAnswerAsThePartScheme) {
  ScriptedBackend scripted;
  Backend backend = scripted.backend();
  std::vector<std::pair<std::string, std::string>> asked;
  backend.part = [&](const std::string& message, const std::string& part) -> std::optional<PartAnswer> {
    asked.emplace_back(message, part);
    // The line break in this type would start a second header in the reply, so the expected answer
    // is an empty 404.
    if (part == "bad") return PartAnswer{"image/png\r\nSet-Cookie: a=b", "x"};
    if (part == "none") return std::nullopt;
    // The length is explicit because the last of the five bytes is a NUL, which a plain C string
    // would lose.
    return PartAnswer{"image/png", std::string("\x89PNG\0", 5)};
  };
  auto server = serve(std::move(backend));
  httplib::Client client(std::string(HOST), server->port());
  // Empty segments are skipped and whatever follows the second name is ignored, so this path asks
  // for part p1 of m1.
  auto ok = client.Get("/part//m1//p1/extra", from(PAGE));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string("\x89PNG\0", 5));
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(ok->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");
  for (const char* path : {"/part/m1/bad", "/part/m1/none", "/part/", "/part///"}) {
    auto refused = client.Get(path, from(PAGE));
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 404) << path;
    EXPECT_EQ(refused->body, "") << path;
  }
  // Five requests leave three entries: "/part/" and "/part///" name no message or part and are
  // refused without asking the backend.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"m1", "p1"}, {"m1", "bad"}, {"m1", "none"}}));
}

// The sandboxed message frame asks for its pictures with the opaque origin: a part is shown to it,
// unreadable by script, and nothing else is answered to that origin.
TEST(DevBridgeFiles, TheMessageFramesOpaqueOriginGetsPartsAlone) {
  ScriptedBackend scripted;
  Backend backend = scripted.backend();
  backend.part = [](const std::string&, const std::string&) -> std::optional<PartAnswer> {
    return PartAnswer{"image/png", "png"};
  };
  auto server = serve(std::move(backend));
  httplib::Client client(std::string(HOST), server->port());
  auto picture = client.Get("/part/m1/p1", from("null"));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200);
  EXPECT_EQ(picture->body, "png");
  EXPECT_EQ(cors(picture), "(none)");
  // The unknown path answers 403 here, not the 404 it gives to the page, so the origin is judged
  // before the route.
  for (const char* path : {"/file/a/p1", "/events", "/nothing"}) {
    auto refused = client.Get(path, from("null"));
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 403) << path;
  }
  // The exception covers reading only: a POST to the same part path is refused.
  auto posted = client.Post("/part/m1/p1", from("null"), "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 403);
}

TEST(DevBridgeEvents, StreamsEachEventAsOneDataMessageInCoreEventForm) {
  ScriptedBackend scripted;
  // The notice holds a line break on purpose. It has to stay escaped in the JSON, since a raw one
  // would end the data line early.
  const std::vector<EngineEvent> sent = {
      events::SyncStatus{"a1", true, false, 1760000000000},
      events::MessagesChanged{std::nullopt},
      events::Notice{"draft_conflict", "Line\nbreak"},
  };
  std::string expected;
  for (const auto& e : sent) expected += "data: " + core_event_payload(e).dump() + "\n\n";
  ServerOptions options;
  // Sent as soon as the stream is subscribed: nothing is lost between the page's connect and
  // the first event.
  options.on_stream_open = [&] {
    for (const auto& e : sent) scripted.bus.send(e);
  };
  auto server = serve(scripted.backend(), options);
  StreamReader reader(server->port(), expected.size());
  ASSERT_TRUE(reader.finished());
  EXPECT_EQ(reader.content_type(), "text/event-stream");
  EXPECT_EQ(reader.text(), expected);
  // The expected text comes from the same function the server's form is compared with, so this
  // literal pins the field names and their order independently.
  EXPECT_THAT(reader.text(), StartsWith(R"(data: {"type":"syncStatus","accountId":"a1","ok":true,"offline":false,)"));
}

TEST(DevBridgeEvents, AStreamThatFellBehindSaysHowManyItMissedAndGoesOn) {
  ScriptedBackend scripted;  // the bus keeps 8
  ServerOptions options;
  // Eleven events, d0 to d10, go into a bus that keeps 8 before the stream reads any: d0, d1 and
  // d2 are lost and d3 is the oldest left.
  options.on_stream_open = [&] {
    for (int i = 0; i < 11; ++i) scripted.bus.send(events::DraftReplaced{"d" + std::to_string(i)});
  };
  auto server = serve(scripted.backend(), options);
  const std::string last = "data: " + core_event_payload(events::DraftReplaced{"d10"}).dump() + "\n\n";
  const std::string first_kept = "data: " + core_event_payload(events::DraftReplaced{"d3"}).dump() + "\n\n";
  // A line starting with a colon is a comment in an event stream, so the page's event handlers do
  // not see this note.
  std::size_t total = std::string(": missed 3 events\n\n").size();
  // The 8 counts the framing of each message: six characters of "data: " and two newlines.
  for (int i = 3; i <= 10; ++i)
    total += core_event_payload(events::DraftReplaced{"d" + std::to_string(i)}).dump().size() + 8;
  StreamReader reader(server->port(), total);
  ASSERT_TRUE(reader.finished());
  EXPECT_THAT(reader.text(), StartsWith(": missed 3 events\n\n" + first_kept));
  EXPECT_TRUE(reader.text().ends_with(last));
}

TEST(DevBridgeEvents, AForeignPageGetsNoStream) {
  ScriptedBackend scripted;
  auto server = serve(scripted.backend());
  httplib::Client client(std::string(HOST), server->port());
  auto res = client.Get("/events", from("https://example.org"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // No receiver means the refusal came before the bus was subscribed.
  EXPECT_EQ(scripted.bus.receiver_count(), 0u);
}

TEST(DevBridgeEvents, StreamsOfPagesThatLeftGiveBackTheirWorkers) {
  ScriptedBackend scripted;
  ServerOptions options;
  options.heartbeat_ms = 1;  // a comment on every poll finds the closed connection
  // Each new stream gets an event at once, and its reader hangs up after those first bytes.
  options.on_stream_open = [&] { scripted.bus.send(events::AccountsChanged{}); };
  auto server = serve(scripted.backend(), options);
  // More pages come and go than the server has workers.
  for (int i = 0; i < 20; ++i) {
    // One byte is enough to hang up. The destructor joins at the end of each round, so the
    // connection is given up before the next reader starts.
    StreamReader reader(server->port(), 1);
    ASSERT_TRUE(reader.finished()) << "stream " << i;
  }
  // An ordinary call shows that a worker is free; if the departed streams still held them all, it
  // would run into the timeout.
  httplib::Client client(std::string(HOST), server->port());
  client.set_read_timeout(10, 0);
  auto res = client.Post("/call", from(PAGE), R"({"method":"settings","args":{}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(DevBridgeServer, StopEndsOpenStreamsAndAPortInUseIsAnError) {
  ScriptedBackend scripted;
  auto server = serve(scripted.backend());
  // Asks for the port the first server is already listening on, bypassing serve(), which would put
  // 0 in its place.
  auto second = Server::start(scripted.backend(), ServerOptions{std::string(PAGE), server->port()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "devbridge_bind");
  EXPECT_FALSE(Server::start(scripted.backend(), ServerOptions{"", 0}));

  // No event is sent, so the byte count is out of reach and stop() has to end the stream. The loop
  // below waits for the subscription first; otherwise stop() might run before there is a stream to
  // end.
  StreamReader reader(server->port(), 1'000'000);
  while (scripted.bus.receiver_count() == 0) std::this_thread::yield();
  server->stop();
  EXPECT_TRUE(reader.finished());
  server->stop();  // again: nothing left to do
}

// A page opens several connections at once; none waits a second for the client's retry because
// the listening queue had no room for it.
TEST(DevBridgeServer, ABurstOfConnectionsIsTakenWithoutARetry) {
  ScriptedBackend scripted;
  auto server = serve(scripted.backend());
  EXPECT_EQ(kw::test::connections_taken_at_once(server->port(), 200), 200);
}

// The real engine behind the server: its `mail` command and its event bus.
TEST(DevBridgeEngine, ServesTheEnginesMailCommandAndEvents) {
  kw::test::EngineFixture fx;
  auto engine = fx.shared();
  ServerOptions options;
  // Goes through the engine's own bus, so the stream is tested from emit to socket. The hook
  // refers to the local engine pointer, which is declared before the server and so outlives it.
  options.on_stream_open = [&] { engine->emit(events::AccountsChanged{}); };
  auto server = serve(engine_backend(engine), options);
  httplib::Client client(std::string(HOST), server->port());
  auto post = [&](const std::string& body) {
    auto res = client.Post("/call", from(PAGE), body, "application/json");
    // A failed request gives a null value, so the comparisons below fail instead of reading a
    // response that is not there.
    return res ? Json::parse(res->body) : Json();
  };
  EXPECT_EQ(post(R"({"method":"noSuchCall","args":{}})"),
            (Json{{"err", error::envelope(rpc::unknown_method("noSuchCall"))}}));
  EXPECT_TRUE(post(R"({"method":"settings"})")["err"].is_string());  // no "args": the command's own refusal
  // A setting written through one call is read back through the next.
  EXPECT_EQ(post(R"({"method":"setSetting","args":{"key":"theme","value":"dark"}})"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(post(R"({"method":"settings","args":{}})")["ok"]["theme"], "dark");
  EXPECT_TRUE(post(R"({"method":"diagnostics","args":{}})")["ok"].is_object());
  // A file of the files view is opened through the engine's files cache.
  auto file = client.Get("/file/nobody/ab12?filename=x.pdf", from(PAGE));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 404);
  // engine_backend supplies a file operation, so the 404 carries the engine's own code and not the
  // unknown-method envelope of the scripted test.
  EXPECT_EQ(Json::parse(file->body)["code"], "account_not_found");

  const std::string expected = "data: {\"type\":\"accountsChanged\"}\n\n";
  StreamReader reader(server->port(), expected.size());
  ASSERT_TRUE(reader.finished());
  EXPECT_EQ(reader.text(), expected);
}

}  // namespace
}  // namespace kw::devbridge
