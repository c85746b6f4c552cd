#include "devbridge.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "kw_base/json.hpp"
#include "listen_queue.hpp"
#include "mail_core/engine.hpp"
#include "mail_core/services.hpp"

namespace kw::devbridge {
namespace {

// attachBytes carries whole attachments as base64 text.
constexpr std::size_t MAX_CALL_BYTES = 128u << 20;
// How long one wait of an event stream lasts before it looks at the server and its page again.
constexpr std::int64_t STREAM_POLL_MS = 250;

void text_answer(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void json_answer(httplib::Response& res, int status, const Json& body) { text_answer(res, status, body.dump()); }

// The browser names the site it fetched from in Host; only our own loopback names are ours.
bool host_is_ours(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == std::string(HOST) + suffix || host == "localhost" + suffix;
}

std::string sse_data(const EngineEvent& event) { return "data: " + core_event_payload(event).dump() + "\n\n"; }

// The path's pieces after `prefix`, empty ones dropped, as many as `count` (missing ones empty).
std::vector<std::string> path_pieces(std::string_view path, std::size_t prefix, std::size_t count) {
  std::vector<std::string> pieces;
  std::string_view rest = path.substr(prefix);
  while (!rest.empty() && pieces.size() < count) {
    const std::size_t slash = rest.find('/');
    if (slash != 0) pieces.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  pieces.resize(count);
  return pieces;
}

void bytes_answer(httplib::Response& res, const PartAnswer& answer) {
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_content(answer.bytes, answer.content_type);
}

bool is_header_value(std::string_view text) {
  return !text.empty() && text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The bytes of the file at `path`, or the envelope of the failure to read it.
FileAnswer read_opened(const Json& opened) {
  const std::string path = opened.value("path", "");
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::unexpected(error::envelope(ApiError::file("the cached file cannot be read")));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string type = opened.value("contentType", "");
  if (!is_header_value(type)) type = "application/octet-stream";
  return PartAnswer{std::move(type), std::move(bytes)};
}

}  // namespace

Backend engine_backend(std::shared_ptr<Engine> engine) {
  Backend backend;
  backend.mail = [engine](Json payload) {
    auto done = std::make_shared<std::promise<rpc::MailAnswer>>();
    auto answer = done->get_future();
    engine->workers().submit([engine, payload = std::move(payload), done]() mutable {
      done->set_value(rpc::mail(*engine, std::move(payload)));
    });
    return answer.get();
  };
  backend.subscribe = [engine] { return engine->subscribe(); };
  backend.file = [mail = backend.mail](const std::string& account_id, const std::string& part_id,
                                       const std::optional<std::string>& filename) -> FileAnswer {
    Json args{{"accountId", account_id}, {"partId", part_id}};
    if (filename) args["filename"] = *filename;
    auto opened = mail(Json{{"method", "filesOpen"}, {"args", std::move(args)}});
    if (opened.kind == rpc::MailAnswer::Kind::Ok) {
      auto value = json::parse(opened.text);
      if (!value) return std::unexpected(error::envelope(ApiError::file("the cached file cannot be read")));
      return read_opened(*value);
    }
    if (opened.kind == rpc::MailAnswer::Kind::Err) return std::unexpected(std::move(opened.value));
    return std::unexpected(error::envelope(ApiError::new_("bad_argument", opened.text)));
  };
  backend.part = [engine](const std::string& message_id, const std::string& part_id) -> std::optional<PartAnswer> {
    auto part = services::fetch_message_part(*engine, message_id, part_id);
    if (!part) return std::nullopt;
    return PartAnswer{std::move(part->content_type), std::move(part->bytes)};
  };
  return backend;
}

Server::Server(Backend backend, ServerOptions options)
    : backend_(std::move(backend)), options_(std::move(options)), http_(std::make_unique<httplib::Server>()) {}

Result<std::unique_ptr<Server>> Server::start(Backend backend, ServerOptions options) {
  if (options.origin.empty()) return fail(ApiError::new_("bad_argument", "DevBridge needs the page's origin."));
  std::unique_ptr<Server> server(new Server(std::move(backend), std::move(options)));
  // Every open event stream holds one worker for as long as its page stays.
  server->http_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server->http_->set_payload_max_length(MAX_CALL_BYTES);
  // httplib's default also sets SO_REUSEPORT, with which a second server (a test left running)
  // would share the port and the kernel would hand pages to either engine.
  server->http_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->install_routes();
  const std::string host(HOST);
  if (server->options_.port == 0) {
    server->port_ = server->http_->bind_to_any_port(host);
  } else if (server->http_->bind_to_port(host, server->options_.port)) {
    server->port_ = server->options_.port;
  }
  if (server->port_ <= 0) {
    return fail(ApiError::new_(
        "devbridge_bind", "DevBridge could not listen on " + host + ":" + std::to_string(server->options_.port) + "."));
  }
  kw::test::widen_listen_queue(server->port_);
  Server* self = server.get();
  server->thread_ = std::thread([self] { self->http_->listen_after_bind(); });
  // A stop before the server runs would be lost, and its thread would never end.
  while (!server->http_->is_running()) std::this_thread::yield();
  return server;
}

Server::~Server() { stop(); }

std::string Server::url() const { return "http://" + std::string(HOST) + ":" + std::to_string(port_); }

void Server::stop() {
  stopping_.request_stop();
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::install_routes() {
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Vary", "Origin");
    const std::string origin = req.get_header_value("Origin");
    // The message frame is sandboxed, so its pictures ask with the opaque origin "null": they may
    // be shown (a part, never anything else), though no script can read them.
    const bool frame_picture = origin == "null" && req.method == "GET" && req.path.starts_with("/part/");
    if (!host_is_ours(req.get_header_value("Host"), port_) ||
        (!origin.empty() && origin != options_.origin && !frame_picture)) {
      res.status = 403;
      res.set_content("Refused: DevBridge answers only its test page.", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!origin.empty() && !frame_picture) res.set_header("Access-Control-Allow-Origin", origin);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Options(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
    res.set_header("Access-Control-Allow-Headers", "content-type");
    res.set_header("Access-Control-Max-Age", "600");
  });

  http_->Post("/call", [this](const httplib::Request& req, httplib::Response& res) {
    auto payload = json::parse(req.body);
    if (!payload) {
      json_answer(res, 400, {{"err", "The request body is not JSON."}});
      return;
    }
    rpc::MailAnswer answer = backend_.mail(std::move(*payload));
    switch (answer.kind) {
      case rpc::MailAnswer::Kind::Ok: text_answer(res, 200, fmt::format(R"({{"ok":{}}})", answer.text)); break;
      case rpc::MailAnswer::Kind::Err: json_answer(res, 200, {{"err", std::move(answer.value)}}); break;
      case rpc::MailAnswer::Kind::Rejected: json_answer(res, 200, {{"err", std::move(answer.text)}}); break;
    }
  });

  http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto receiver = std::make_shared<rt::Broadcast<EngineEvent>::Receiver>(backend_.subscribe());
    if (options_.on_stream_open) options_.on_stream_open();
    auto quiet_ms = std::make_shared<std::int64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [this, receiver, quiet_ms](std::size_t, httplib::DataSink& sink) {
          const std::stop_token stop = stopping_.get_token();
          auto item = receiver->recv_for(STREAM_POLL_MS, stop);
          if (stop.stop_requested()) return false;
          std::string out;
          if (!item) {
            *quiet_ms += STREAM_POLL_MS;
            if (*quiet_ms < options_.heartbeat_ms) return true;
            out = ":\n\n";
          } else if (const auto* event = std::get_if<EngineEvent>(&*item)) {
            out = sse_data(*event);
          } else if (const auto* lagged = std::get_if<rt::Broadcast<EngineEvent>::Lagged>(&*item)) {
            out = ": missed " + std::to_string(lagged->missed) + " events\n\n";
          } else {
            sink.done();  // the engine closed its bus
            return true;
          }
          *quiet_ms = 0;
          return sink.write(out.data(), out.size());
        });
  });

  // `file_bytes`: a file of the files view as `filesOpen` brings it into the cache.
  http_->Get("/file/.*", [this](const httplib::Request& req, httplib::Response& res) {
    if (!backend_.file) {
      json_answer(res, 404, error::envelope(rpc::unknown_method("file_bytes")));
      return;
    }
    const auto pieces = path_pieces(req.path, 6, 2);
    std::optional<std::string> filename;
    if (req.has_param("filename")) filename = req.get_param_value("filename");
    auto file = backend_.file(pieces[0], pieces[1], filename);
    if (!file) {
      json_answer(res, 404, file.error());
      return;
    }
    bytes_answer(res, *file);
  });
  // Message parts: the part scheme's answer for a part it cannot give (a broken image).
  http_->Get("/part/.*", [this](const httplib::Request& req, httplib::Response& res) {
    // As the part scheme: the path's pieces after "/part/", empty ones dropped.
    const auto pieces = path_pieces(req.path, 6, 2);
    std::optional<PartAnswer> part;
    if (backend_.part && !pieces[0].empty()) part = backend_.part(pieces[0], pieces[1]);
    if (!part || !is_header_value(part->content_type)) {
      res.status = 404;
      return;
    }
    bytes_answer(res, *part);
  });
}

}  // namespace kw::devbridge
