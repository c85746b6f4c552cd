// DevBridge: the real engine served to a page that runs in an ordinary browser, outside the
// shell's webview, on loopback only. Test tooling, never installed.
//
//   auto server = kw::devbridge::Server::start(kw::devbridge::engine_backend(engine),
//                                              {.origin = "http://127.0.0.1:5173"});
//
// Routes, as the page's side expects them:
//   POST /call      {"method", "args"} through the `mail` command: {"ok": result} or
//                   {"err": envelope}; a payload the command rejects gives {"err": text}
//   GET  /events    text/event-stream, one "data:" line per engine event in its core-event form
//   GET  /file/<account id>/<part id>?filename=   `file_bytes`: the bytes of the file as the
//                   files view opens it (`filesOpen`), 200 with its Content-Type, "nosniff" and
//                   "no-store"; a failure is 404 with its error envelope (without a file
//                   backend: the envelope of a missing operation)
//   GET  /part/<message id>/<part id>   a message part as the "kw-part" scheme serves it: 200
//                   with its Content-Type, "X-Content-Type-Options: nosniff" and
//                   "Cache-Control: no-store", or 404 with an empty body for a part it cannot give
//   OPTIONS *       the CORS preflight
//
// Only the page's own origin is answered: a request whose Origin header names another origin is
// refused (403), and Access-Control-Allow-Origin is sent only back to that one origin. The one
// exception is a part asked for with the opaque origin "null", as the sandboxed message frame's
// pictures are: it is served without Access-Control-Allow-Origin, so it shows but no script reads it. A request
// whose Host is not this loopback address and port is refused too, so a page of a foreign site
// whose name was made to resolve to 127.0.0.1 cannot reach the engine either.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kw_base/error.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/engine_events.hpp"
#include "mail_core/rpc.hpp"

namespace httplib {
class Server;
}

namespace kw {
class Engine;
}

namespace kw::devbridge {

// The address the page calls.
inline constexpr std::string_view HOST = "127.0.0.1";
inline constexpr int PORT = 1430;

// A message part's content type and bytes.
struct PartAnswer {
  std::string content_type;
  std::string bytes;
};

// A file of the files view, or the error envelope of its failure.
using FileAnswer = std::expected<PartAnswer, Json>;

// What the server serves: the `mail` command, the engine's event bus, message parts (none:
// every part is 404) and files of the files view (none: the envelope of a missing operation).
struct Backend {
  std::function<rpc::MailAnswer(Json payload)> mail;
  std::function<rt::Broadcast<EngineEvent>::Receiver()> subscribe;
  std::function<std::optional<PartAnswer>(const std::string& message_id, const std::string& part_id)> part;
  std::function<FileAnswer(const std::string& account_id, const std::string& part_id,
                           const std::optional<std::string>& filename)>
      file;
};

// The real engine: each call runs on the engine's worker pool, as the shell runs `mail`.
Backend engine_backend(std::shared_ptr<Engine> engine);

struct ServerOptions {
  std::string origin;  // the test page's origin, e.g. "http://127.0.0.1:5173"; required
  int port = PORT;     // 0: any free port (unit tests)
  // Called on the stream's thread once an /events stream is subscribed to the bus: events
  // emitted after it reach that stream.
  std::function<void()> on_stream_open;
  std::int64_t heartbeat_ms = 5'000;  // comment lines that find a stream whose page is gone
};

class Server {
 public:
  // Binds HOST:port and serves on a thread of its own. Fails ("devbridge_bind") when the port
  // is taken, or ("bad_argument") without an origin.
  static Result<std::unique_ptr<Server>> start(Backend backend, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Ends the open event streams and stops serving. Idempotent.
  void stop();

 private:
  Server(Backend backend, ServerOptions options);
  void install_routes();

  Backend backend_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::stop_source stopping_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kw::devbridge
