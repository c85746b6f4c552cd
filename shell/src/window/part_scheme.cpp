/*
 * Answers requests for message parts: serve_part() copies the path on the main thread, a worker
 * task looks the part up, and finish_on_main() gives the result back to WebKit. The responder
 * links the two threads: it carries the request pointer, and the reference taken at the start is
 * released only once the answer is finished. A part that can't be found or served becomes the
 * default PartResponse, a 404.
 */
#include "window/part_scheme.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "mail_core/services.hpp"
#include "window/shell.hpp"

namespace kw::shell {

namespace {

constexpr std::array<std::string_view, 4> PREFIXES = {
    "kw-part://localhost/",
    "kw-part://",
    "http://kw-part.localhost/",
    "https://kw-part.localhost/",
};

// One answer on its way to WebKit, finished on the main thread, which owns the request.
struct Finishing {
  WebKitURISchemeRequest* request;
  PartResponse response;
};

gboolean finish_on_main(gpointer data) {
  std::unique_ptr<Finishing> f(static_cast<Finishing*>(data));
  auto* bytes = new std::string(std::move(f->response.body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  // The stream reads the string's memory without copying it, so the string is tied to the stream
  // and deleted with it.
  g_object_set_data_full(G_OBJECT(stream), "kw-bytes", bytes, [](gpointer b) { delete static_cast<std::string*>(b); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(f->response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : f->response.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(f->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(f->request);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string strip_part_prefixes(std::string_view uri) {
  for (std::string_view prefix : PREFIXES) {
    while (uri.starts_with(prefix)) uri.remove_prefix(prefix.size());
  }
  return std::string(uri);
}

PartRef split_part_path(std::string_view path) {
  PartRef ref;
  int taken = 0;
  while (!path.empty() && taken < 2) {
    // For "/a//b/c" the pieces are "", "a", "" and "b": empty ones don't count, and the loop stops
    // with "c" unread.
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (piece.empty()) continue;
    (taken++ == 0 ? ref.message_id : ref.part_id) = std::string(piece);
  }
  return ref;
}

bool is_header_value(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Leaves the tab and 0x20 to 0x7e; DEL and the bytes of UTF-8 sequences, 0x80 and up, fail.
    if ((u < 0x20 && u != '\t') || u >= 0x7f) return false;
  }
  return true;
}

void serve_part_request(std::string path, const std::shared_ptr<Engine>& engine, const PartResponder& respond) {
  const PartRef ref = split_part_path(path);
  // Only the message id is required here; an empty part id does go on to the engine.
  if (ref.message_id.empty()) return respond(PartResponse{});
  auto part = services::fetch_message_part(*engine, ref.message_id, ref.part_id);
  if (!part || !is_header_value(part->content_type)) return respond(PartResponse{});
  PartResponse ok{.status = 200,
                  .headers = {{"Content-Type", std::move(part->content_type)},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Cache-Control", "no-store"}},
                  .body = std::move(part->bytes)};
  respond(std::move(ok));
}

void serve_part(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Keeps the request alive until finish_on_main(), which drops this reference.
  g_object_ref(request);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = strip_part_prefixes(uri ? uri : "");
  // Every path below answers exactly once, a request that threw included.
  auto respond = [request, answered = std::make_shared<std::atomic<bool>>(false)](PartResponse response) {
    // The flag is shared by the copies of the responder; a second answer would touch a request
    // whose reference may be gone.
    if (answered->exchange(true)) return;
    g_main_context_invoke(nullptr, finish_on_main, new Finishing{request, std::move(response)});
  };
  std::shared_ptr<Engine> engine = app->state ? app->state->engine : nullptr;
  // The window loads before the engine opens, so early requests can land here.
  if (!engine) return respond(PartResponse{});
  engine->workers().submit([path = std::move(path), engine, respond]() mutable {
    try {
      serve_part_request(std::move(path), engine, respond);
    } catch (...) {
      respond(PartResponse{});
    }
  });
}

void register_part_scheme(App& app, WebKitWebContext* context) {
  const std::string scheme(PART_SCHEME);
  // The App goes in as a bare pointer and has to outlive the requests.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_part, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kw::shell
