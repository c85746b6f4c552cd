/*
 * Holds byte strings in one process-wide map until the page fetches them: keep() files them under
 * a random token, and serve() turns a request for that token into a take(), which removes the
 * entry. One mutex guards the map for calls from different threads. There is no timer; expired
 * entries go at the next keep() or take(), before the map is used.
 */
#include "window/raw_bytes.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <gio/gio.h>

#include "kw_base/rt.hpp"
#include "kw_base/time.hpp"

namespace kw::shell::raw_bytes {

namespace {

constexpr std::size_t TOKEN_BYTES = 16;

struct Kept {
  std::string bytes;
  std::int64_t until_mono_ms;
};

struct Store {
  std::mutex mu;
  // The transparent comparison lets take() search with a string_view.
  std::map<std::string, Kept, std::less<>> kept;
};

Store& store() {
  static Store* s = new Store();  // never destroyed: worker threads may still answer at exit
  return *s;
}

// The caller holds the mutex. Bytes kept at 1000 get the limit 61000: they are found at 60999 and
// dropped at 61000.
void drop_expired(Store& s, std::int64_t now) {
  std::erase_if(s.kept, [now](const auto& entry) { return entry.second.until_mono_ms <= now; });
}

void fail_request(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such bytes");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

Result<std::string> keep(std::string bytes) {
  auto token = rt::random_hex(TOKEN_BYTES);
  if (!token) return fail(std::move(token.error()));
  const std::int64_t now = time::clock().mono_ms();
  Store& s = store();
  std::lock_guard lock(s.mu);
  drop_expired(s, now);
  s.kept.insert_or_assign(*token, Kept{std::move(bytes), now + LIFETIME_MS});
  return token;
}

std::optional<std::string> take(std::string_view token) {
  const std::int64_t now = time::clock().mono_ms();
  Store& s = store();
  std::lock_guard lock(s.mu);
  drop_expired(s, now);
  auto it = s.kept.find(token);
  if (it == s.kept.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry.
  std::string bytes = std::move(it->second.bytes);
  s.kept.erase(it);
  return bytes;
}

void drop_all() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.kept.clear();
}

// True means the request has been finished, with bytes or an error, so the caller must not answer
// it again.
bool serve(WebKitURISchemeRequest* request, WebKitWebView* main_view) {
  const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path != nullptr ? raw_path : "";
  if (!path.starts_with(PATH_PREFIX)) return false;
  std::optional<std::string> bytes;
  // A request from another webview doesn't reach take(), so it doesn't use up the token.
  if (main_view != nullptr && webkit_uri_scheme_request_get_web_view(request) == main_view)
    bytes = take(path.substr(PATH_PREFIX.size()));
  if (!bytes) {
    fail_request(request);
    return true;
  }
  auto* held = new std::string(std::move(*bytes));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(held->data(), static_cast<gssize>(held->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "kw-bytes", held, [](gpointer b) { delete static_cast<std::string*>(b); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  return true;
}

}  // namespace kw::shell::raw_bytes
