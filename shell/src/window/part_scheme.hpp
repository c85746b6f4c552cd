// The "kw-part" scheme: message parts (inline images, previews) served to the main webview like a
// small local web server, from the engine's part cache or the service.
//
//   kw-part://<message id>/<part id>             kw-part://localhost/<message id>/<part id>
//   http://kw-part.localhost/<message id>/<part id>   https://kw-part.localhost/<message id>/<part id>
//
// Every request runs as a task of its own on the engine's worker pool, so a message with many
// images loads them in parallel; the main thread only hands the answer to WebKit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "mail_core/engine.hpp"

namespace kw::shell {

struct App;

inline constexpr std::string_view PART_SCHEME = "kw-part";

// What a part request is answered with: 200 with the three headers and the bytes, or 404 with no
// header and an empty body.
struct PartResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Answers one request, exactly once, from any thread.
using PartResponder = std::function<void(PartResponse)>;

// The request's URI with the scheme's prefixes removed, in this order, each as often as it
// repeats at the start: "kw-part://localhost/", "kw-part://", "http://kw-part.localhost/",
// "https://kw-part.localhost/".
std::string strip_part_prefixes(std::string_view uri);

// The message id and the part id: the path split at every "/", empty pieces dropped, the first
// two pieces (a missing one is empty), the rest ignored. Nothing is percent-decoded, and a query
// stays in the piece it follows.
struct PartRef {
  std::string message_id;
  std::string part_id;
  bool operator==(const PartRef&) const = default;
};
PartRef split_part_path(std::string_view path);

// Whether a content type may stand in a header: not empty, visible ASCII, blanks and tabs only
// (a stored type with a line break would split the answer's head).
bool is_header_value(std::string_view value);

// The task body: finds the part through the engine and answers `respond` once: 200 with
// "Content-Type", "X-Content-Type-Options: nosniff" and "Cache-Control: no-store" in that order,
// or 404. Why a request failed is neither logged nor shown: the page sees a broken image.
void serve_part_request(std::string path, const std::shared_ptr<Engine>& engine, const PartResponder& respond);

// The scheme's entry, which WebKit calls on the main thread for each request: it starts the task
// on the engine's worker pool and returns; the answer is handed to WebKit on the main thread.
void serve_part(WebKitURISchemeRequest* request, gpointer app);

// Registers the scheme, as secure, on the main webview's context (no other context has it).
void register_part_scheme(App& app, WebKitWebContext* context);

}  // namespace kw::shell
