// Raw bytes for the page. A script-message reply carries JSON-like values only (an ArrayBuffer
// arrives as an empty object), so a command's bytes take a second hop: the shell keeps them under
// a one-time token, the reply names the token, and the bridge script fetches them from the app's
// own scheme under a reserved path. Each token is served once and forgotten; one not fetched in
// time, or by the time the main webview starts another load, is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "kw_base/error.hpp"

namespace kw::shell::raw_bytes {

// The reserved path of the app's scheme: "/__bytes/<token>".
inline constexpr std::string_view PATH_PREFIX = "/__bytes/";
// How long a token waits for its fetch, on the process clock.
inline constexpr std::int64_t LIFETIME_MS = 60'000;

// Keeps `bytes` under a new token (128 random bits as hexadecimal) and gives the token;
// "random_unavailable" when the random source gives none. Tokens past their lifetime go first.
Result<std::string> keep(std::string bytes);
// The bytes of `token`, once; none for a token unknown, already taken or past its lifetime.
std::optional<std::string> take(std::string_view token);
// Forgets every token (the main webview starts another load).
void drop_all();

// Answers a request of the app's scheme under the reserved path: the token's bytes as
// application/octet-stream with "Cache-Control: no-store", or a failed load when the token is
// not there or the request comes from another webview than `main_view`. False, and nothing
// done, for any other path.
bool serve(WebKitURISchemeRequest* request, WebKitWebView* main_view);

}  // namespace kw::shell::raw_bytes
