// Addresses as a browser writes them back.
//
// The reading view warns about links whose text shows one site while they open another, and the
// front end recognises such a link when the user opens it by comparing the address the browser
// parsed with a key made here. The key must therefore be the browser's own form of the address:
// the serialisation of the URL Standard (WHATWG) of the address parsed as an absolute URL.
//
//   url::href("HTTPS://Example.COM:443/a/../b c")   // "https://example.com/b%20c"
//   url::href("http://0x7f.1/")                     // "http://127.0.0.1/"
//   url::href("/relative/path")                     // none: not an absolute URL
//
// What is built is the standard's parser without a base URL (so without the steps that only a
// base or a state override reach) and its serialiser: the scheme and the host lower-cased,
// special schemes' default ports dropped, "\" read as "/" in special schemes, host names through
// IDNA (UTS #46, non-transitional, as the standard sets it) to their ASCII form, IPv4 hosts in
// every form the standard reads (hex, octal, fewer than four parts) written dotted, bracketed
// IPv6 hosts compressed, "." and ".." segments resolved, the percent-encode sets of user info,
// path, query and fragment, and file URLs with their host and drive letters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kw::url {

// The serialisation of `input` parsed as an absolute URL, as `new URL(input).href` gives it in a
// browser; none when the input does not parse as one (no scheme, a bad host or port).
std::optional<std::string> href(std::string_view input);

}  // namespace kw::url
