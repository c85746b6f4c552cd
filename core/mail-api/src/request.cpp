/*
 * Checks and encodes the text that goes into an HTTP request, then assembles the request step by
 * step. path_segment and form_encode escape caller text for a path and a query; fill_path and
 * QueryWriter also remember which argument had the longest encoded value, so that a URL over the
 * limit can be blamed on it. The Request methods return the request itself for chaining: bad input
 * is handed to break_with and the chain goes on. The content types of body and file_form pass
 * through header and so meet the same checks as other header values.
 */
#include "mail_api/request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "kw_base/redact.hpp"
#include "kw_base/rt.hpp"

namespace kw::api {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// The ASCII ranges are written out, so the answer does not depend on the locale as that of
// std::isalnum does.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The byte must be unsigned: a negative char would give an index outside HEX. For 0xE9 the halves
// 14 and 9 give "%E9".
void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 15]);
}

// The token characters of HTTP. Slash, semicolon, equals sign and double quote are not among them,
// so token_length stops at the separators is_mime_type looks for.
bool is_tchar(unsigned char c) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return is_alnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value may hold anything but control characters; a tab is allowed.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, the bytes of non-ASCII text are negative and would count as control
    // characters without this cast.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::size_t token_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

std::string_view method_name(Method method) {
  // Indexed by the enum value without a range check, so the order here must stay that of the
  // enumerators.
  static constexpr std::array<std::string_view, 6> names = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
  return names[static_cast<std::size_t>(method)];
}

bool is_method_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_bearer_token(std::string_view token) {
  if (token.empty() || token.size() > MAX_BEARER_TOKEN_BYTES) return false;
  // Visible ASCII without the space. Bytes from 0x80 up fail whether char is signed (below the
  // space) or unsigned (above 0x7F).
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// Escapes one id so that it stays a single segment: "a/b" becomes "a%2Fb" and adds no level to the
// path. An empty id is an error, since it would leave a hole in the path.
ServiceResult<std::string> path_segment(std::string_view id) {
  if (id.empty()) return std::unexpected(ServiceError::empty_id());
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      percent(out, c);
    }
  }
  return out;
}

// Replaces each "{name}" of the pattern with the next id, by position; the name serves only the
// error text. "/m/{id}/raw" with "a b" gives "/m/a%20b/raw". The number of ids must match the
// number of placeholders exactly, or the result is an error.
ServiceResult<std::string> fill_path(std::string_view pattern, std::initializer_list<std::string_view> ids) {
  std::string out;
  auto next = ids.begin();
  std::string_view longest;
  std::size_t longest_bytes = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A brace that is never closed is copied as plain text.
    const std::size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out.push_back(pattern[i]);
      continue;
    }
    if (next == ids.end()) return std::unexpected(ServiceError::empty_id());
    auto segment = path_segment(*next++);
    if (!segment) return segment;
    // On a tie the later placeholder is named. An empty "{}" is reported as "id".
    if (segment->size() >= longest_bytes) {
      longest_bytes = segment->size();
      longest = close == i + 1 ? std::string_view("id") : pattern.substr(i + 1, close - i - 1);
    }
    out += *segment;
    // The loop's own increment then steps past the closing brace.
    i = close;
  }
  if (next != ids.end()) return std::unexpected(ServiceError::empty_id());
  if (out.size() > MAX_URL_BYTES) return std::unexpected(ServiceError::too_long(longest));
  return out;
}

// Form encoding differs from path_segment: a space becomes a plus, "*" stays and "~" is escaped,
// so "a b~" gives "a+b%7E". The two are not interchangeable.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      percent(out, c);
    }
  }
  return out;
}

QueryWriter& QueryWriter::add(std::string_view key, std::string_view value, std::string_view argument) {
  if (!text_.empty()) text_.push_back('&');
  text_ += form_encode(key);
  text_.push_back('=');
  const std::size_t before = text_.size();
  text_ += form_encode(value);
  // Compares the encoded size of the value alone, without the key, because escaping can triple a
  // value. The argument name, if given, stands in for the key in the error text.
  if (text_.size() - before >= longest_bytes_) {
    longest_bytes_ = text_.size() - before;
    longest_argument_ = argument.empty() ? key : argument;
  }
  return *this;
}

QueryWriter& QueryWriter::add(std::string_view key, std::uint64_t value) {
  // The temporary string lives until the call ends, by which time its encoded form has been copied
  // into text_.
  return add(key, std::string_view(std::to_string(value)));
}

// Walks "type/subtype" and then any parameters, cutting each accepted part off the front. For
// "text/plain; charset=utf-8" the tokens have 4, 5, 7 and 5 characters, and the empty rest means
// success. A trailing semicolon or blanks around the equals sign are refused.
bool is_mime_type(std::string_view s) {
  skip_ows(s);
  const std::size_t type = token_length(s);
  if (type == 0 || type >= s.size() || s[type] != '/') return false;
  s.remove_prefix(type + 1);
  const std::size_t subtype = token_length(s);
  if (subtype == 0) return false;
  s.remove_prefix(subtype);
  while (true) {
    skip_ows(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_ows(s);
    const std::size_t name = token_length(s);
    if (name == 0 || name >= s.size() || s[name] != '=') return false;
    s.remove_prefix(name + 1);
    if (!s.empty() && s.front() == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      // That step can pass the end of the text, hence the test with >= below.
      std::size_t i = 1;
      while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
      if (i >= s.size()) return false;
      s.remove_prefix(i + 1);
    } else {
      const std::size_t value = token_length(s);
      if (value == 0) return false;
      s.remove_prefix(value);
    }
  }
}

std::string new_idempotency_key() {
  std::array<std::uint8_t, 16> uuid{};
  // A key someone could guess would let them replay or block a request: without a secure source
  // there is no request.
  if (!rt::random_uuid_v4(uuid)) rt::stop_without_randomness("idempotency key");
  std::string key = rt::uuid_text(uuid);
  // Registered before it is returned, so no caller holds a key the registry has not been given.
  RedactionRegistry::register_text(key, RedactionKind::Key);
  return key;
}

Request::Request(Channel channel, Method method, std::string url)
    : channel_(channel), method_(method_name(method)), url_(std::move(url)) {}

void Request::bound(std::size_t bytes, std::size_t limit, std::string_view argument) {
  if (bytes > limit) break_with(ServiceError::too_long(argument));
}

Request& Request::header(std::string_view name, std::string_view value, std::string_view argument) {
  if (!is_method_token(name)) {
    break_with(ServiceError::network("invalid header name"));
  } else if (!is_header_value(value)) {
    break_with(ServiceError::network("invalid header value"));
  } else {
    // The two extra bytes are the colon and the space between name and value. A line over the
    // limit is reported and also left out of the headers.
    const std::size_t line = name.size() + 2 + value.size();
    bound(line, MAX_HEADER_LINE_BYTES, argument.empty() ? name : argument);
    if (line <= MAX_HEADER_LINE_BYTES) headers_.emplace_back(name, value);
  }
  return *this;
}

Request& Request::json_body(const nlohmann::json& body) {
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8 instead of altering the text, and the exception
    // becomes a request error.
    text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    break_with(ServiceError::network("body is not valid UTF-8"));
    return *this;
  }
  return this->body(std::move(text), "application/json");
}

Request& Request::body(std::string bytes, std::optional<std::string_view> content_type) {
  // The header is appended, not replaced, while the bytes below replace an earlier body.
  if (content_type) header("Content-Type", *content_type);
  body_ = std::move(bytes);
  return *this;
}

Request& Request::file_form(std::string_view field, std::string_view filename, std::string_view content_type,
                            std::string_view bytes) {
  // Both checks are needed: is_mime_type lets any byte through inside a quoted parameter, and a
  // line break there would end the part header early.
  if (!is_mime_type(content_type) || !is_header_value(content_type)) {
    break_with(ServiceError::network("invalid content type"));
    return *this;
  }
  std::string quoted;
  // CR and LF travel percent-encoded: a backslash before them would still end the part header.
  for (const char c : filename) {
    if (c == '\r') {
      quoted.append("%0D");
      continue;
    }
    if (c == '\n') {
      quoted.append("%0A");
      continue;
    }
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  // A fresh random boundary makes it practically impossible for the file's own bytes to contain
  // the line that ends the part.
  std::array<std::uint8_t, 16> nonce{};
  if (!rt::secure_random(nonce)) rt::stop_without_randomness("multipart boundary");
  const std::string boundary = "kw-" + rt::hex(nonce);
  std::string out;
  out.reserve(bytes.size() + 256);
  out.append("--").append(boundary).append("\r\n");
  out.append("Content-Disposition: form-data; name=\"").append(field).append("\"; filename=\"").append(quoted);
  out.append("\"\r\nContent-Type: ").append(content_type).append("\r\n\r\n");
  out.append(bytes).append("\r\n--").append(boundary).append("--\r\n");
  return body(std::move(out), "multipart/form-data; boundary=" + boundary);
}

Request& Request::query(const QueryWriter& query) {
  if (query.empty()) return *this;
  // A URL that already has a query is extended with "&", so this can be called more than once. The
  // limit applies to the whole URL.
  url_.push_back(url_.find('?') == std::string::npos ? '?' : '&');
  url_ += query.text();
  bound(url_.size(), MAX_URL_BYTES, query.longest_argument());
  return *this;
}

Request& Request::method_text(std::string_view method) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A refused name leaves the earlier method in place. Only ASCII letters were raised: "report"
  // becomes "REPORT".
  if (!is_method_token(upper)) {
    break_with(ServiceError::network("bad method"));
  } else {
    method_ = std::move(upper);
  }
  return *this;
}

}  // namespace kw::api
