// Pieces of the diagnostics module shared by its normal paths and its crash handlers. Everything
// here is async-signal-safe: no allocation, no locks, no locale.
#pragma once

#include <sys/random.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "kw_base/utf8.hpp"

namespace kw::diagnostics {
class LogFile;
}

namespace kw::diagnostics::detail {

// The members of a crash record, borrowed.
struct RecordView {
  std::string_view id;
  std::string_view kind;
  std::optional<std::string_view> source;
  std::int64_t at = 0;
  std::string_view app_version;
  std::string_view engine_version;
  std::string_view os;
  std::string_view arch;
  std::optional<std::string_view> thread;
  std::string_view message;
  std::optional<std::string_view> location;
  std::string_view backtrace;
  bool consent = false;
  bool sent = false;
};

// Decimal digits of `v` into `buf` (at least 20 bytes); gives the length.
inline std::size_t decimal(std::int64_t v, char* buf) {
  char tmp[24];
  std::size_t n = 0;
  const bool negative = v < 0;
  auto u = negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  std::size_t len = 0;
  if (negative) buf[len++] = '-';
  while (n > 0) buf[len++] = tmp[--n];
  return len;
}

// A JSON string as the record files hold it: quotes, backslashes and control characters escaped,
// ill-formed UTF-8 replaced by U+FFFD.
template <class Sink>
void json_string(Sink& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out("\"");
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t to) {
    if (to > plain_from) out(s.substr(plain_from, to - plain_from));
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = utf8::next(s, i);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc == nullptr && c >= 0x20 && c != utf8::INVALID) continue;
    flush(at);
    plain_from = i;
    if (esc != nullptr) {
      out(esc);
    } else if (c == utf8::INVALID) {
      out("\xEF\xBF\xBD");
    } else {
      const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
      out(std::string_view(u, sizeof u));
    }
  }
  flush(s.size());
  out("\"");
}

// The record file's text: two spaces of indentation, members in the record's order, absent
// optional members left out, no line feed after the closing brace.
template <class Sink>
void write_record_json(Sink& out, const RecordView& r) {
  bool first = true;
  auto key = [&](std::string_view name) {
    out(first ? "{\n  \"" : ",\n  \"");
    first = false;
    out(name);
    out("\": ");
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    json_string(out, value);
  };
  auto optional_text = [&](std::string_view name, const std::optional<std::string_view>& value) {
    if (value) text(name, *value);
  };
  auto flag = [&](std::string_view name, bool value) {
    key(name);
    out(value ? "true" : "false");
  };
  text("id", r.id);
  text("kind", r.kind);
  optional_text("source", r.source);
  key("at");
  char digits[24];
  out(std::string_view(digits, decimal(r.at, digits)));
  text("appVersion", r.app_version);
  text("engineVersion", r.engine_version);
  text("os", r.os);
  text("arch", r.arch);
  optional_text("thread", r.thread);
  text("message", r.message);
  optional_text("location", r.location);
  text("backtrace", r.backtrace);
  flag("consent", r.consent);
  flag("sent", r.sent);
  out("\n}");
}

// 32 lower-case hexadecimal digits of a random version-4 UUID, from the kernel's random source.
inline void random_uuid_hex(char out[32]) {
  static constexpr char HEX[] = "0123456789abcdef";
  unsigned char b[16] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = HEX[b[i] >> 4];
    out[2 * i + 1] = HEX[b[i] & 15];
  }
}

// "crash-<first 8 of id>-<at>.json" into `out` (at least 48 bytes); gives the length.
inline std::size_t crash_file_name(std::string_view id, std::int64_t at, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) out[n++] = c;
  };
  put("crash-");
  put(id.substr(0, 8));
  put("-");
  n += decimal(at, out + n);
  put(".json");
  return n;
}

// Installs the terminate handler and the fatal-signal handlers (once), writing records into
// `logs_dir` and lines into `log_file`, which lives for the rest of the process.
void install_crash_handlers(std::string_view logs_dir, LogFile* log_file);
// True while the calling thread holds the diagnostics state's lock.
bool state_held_on_this_thread();

// Keeps the version that the fatal-signal handler writes into its record.
void publish_app_version(std::string_view version);
// The last published version ("0.1.0" before any).
std::string_view published_app_version();

}  // namespace kw::diagnostics::detail
